"""Lists what 32-bit Windows PE images (PE32 executables and DLLs) import.

The image is read, never loaded: only its headers and import tables, whose bytes may be
anything (a hostile file gives ImportListError, never a crash).

    >>> import zelvora
    >>> zelvora.modules("libgcc_s_dw2-1.dll")
    ['KERNEL32.dll', 'msvcrt.dll', 'libwinpthread-1.dll']
    >>> zelvora.imports("libgcc_s_dw2-1.dll")[:2]
    ['KERNEL32.dll: DeleteCriticalSection', 'KERNEL32.dll: EnterCriticalSection']

Paths are str, bytes or os.PathLike, as open() takes them. Texts are the file's bytes, one
character per byte (Latin-1): entry.encode("latin-1") gives them back exactly.

Any thread may call at any time: a call lets go of the interpreter (the GIL) while it reads,
so threads list files on as many cores as they have. ImportListError pickles, for process
pools and Dask. Running out of memory raises MemoryError.
"""

from __future__ import annotations

import enum
import os
from typing import TYPE_CHECKING

from . import _zelvora

if TYPE_CHECKING:
    # Private names, for the checker only: they do not exist at run time.
    from _typeshed import ReadableBuffer as _ReadableBuffer
    from _typeshed import StrOrBytesPath as _StrOrBytesPath

__all__ = [
    "Failure",
    "ImportListError",
    "__version__",
    "imports",
    "imports_from_buffer",
    "modules",
    "modules_from_buffer",
]

__version__: str = _zelvora.version

_MODULES = 0
_ENTRIES = 1


class Failure(enum.Enum):
    """Why an image could not be listed, as ImportListError.reason gives it.

    NOT_OPENED           the file could not be opened: missing, no access, a directory
    NOT_MAPPED           opened, but not a non-empty regular file: empty, a FIFO, a device
    NO_DOS_SIGNATURE     shorter than two bytes, or not starting with MZ
    NO_PE_SIGNATURE      no PE signature where the DOS header points
    PE32_PLUS_IMAGE      a 64-bit (PE32+) image, which this reader does not list
    NO_IMPORT_DIRECTORY  the import directory lies in no section (also: imports nothing)
    OUTSIDE_FILE         a header, table, name or terminator would lie past the end
    CHANGED              the file changed or lost a page while it was read
    TOO_LARGE            the texts would exceed the budget of 8 bytes per byte of the
                         image plus 1 MiB
    """

    NOT_OPENED = _zelvora.NOT_OPENED
    NOT_MAPPED = _zelvora.NOT_MAPPED
    NO_DOS_SIGNATURE = _zelvora.NO_DOS_SIGNATURE
    NO_PE_SIGNATURE = _zelvora.NO_PE_SIGNATURE
    PE32_PLUS_IMAGE = _zelvora.PE32_PLUS_IMAGE
    NO_IMPORT_DIRECTORY = _zelvora.NO_IMPORT_DIRECTORY
    OUTSIDE_FILE = _zelvora.OUTSIDE_FILE
    CHANGED = _zelvora.CHANGED
    TOO_LARGE = _zelvora.TOO_LARGE


class ImportListError(Exception):
    """An image that could not be listed.

    reason  the Failure
    path    the path as given to imports() or modules(); None for a buffer

    str(e) is "PATH: " and the reason's text, or that text alone for a buffer. A path that
    would not print as it is (bytes that are no text in the file system's encoding, a
    control character such as a newline) is shown as OSError shows a file name, by its
    repr(), so that str(e) prints on a strict UTF-8 output as well. Pickles with
    both attributes, so that it passes from process to process.
    """

    reason: Failure
    path: _StrOrBytesPath | None

    def __init__(self, reason: Failure, path: _StrOrBytesPath | None = None) -> None:
        super().__init__(reason, path)
        self.reason = reason
        self.path = path

    def __str__(self) -> str:
        text = _zelvora.describe(self.reason.value)
        return text if self.path is None else f"{_shown(self.path)}: {text}"


def _shown(path: _StrOrBytesPath) -> str:
    """The path as text when it prints as it is, else as OSError shows a file name.

    os.fsdecode turns bytes that are no UTF-8 into lone surrogates, which no strict encoder
    writes; isprintable() is false for them and for control characters.
    """
    text = os.fsdecode(path)
    return text if text.isprintable() else repr(os.fspath(path))


def _listed(result: list[str] | int, path: _StrOrBytesPath | None) -> list[str]:
    if isinstance(result, int):
        raise ImportListError(Failure(result), path)
    return result


def imports(path: _StrOrBytesPath) -> list[str]:
    """The functions that the image at `path` imports, in the file's order.

    One text per function: "MODULE: FUNCTION", or "MODULE: #ORDINAL" for a function
    imported by number. Raises ImportListError (with .reason and .path) when the file
    cannot be listed, ValueError for a path holding a NUL, TypeError for a path of
    another type.
    """
    return _listed(_zelvora.list_file(path, _ENTRIES), path)


def modules(path: _StrOrBytesPath) -> list[str]:
    """The module names of the image's import descriptors, in the file's order.

    A module that two descriptors name is listed twice. Raises as imports() does.
    """
    return _listed(_zelvora.list_file(path, _MODULES), path)


def imports_from_buffer(data: _ReadableBuffer) -> list[str]:
    """imports() over an image already in memory, read in place with no copy.

    `data`: any object with the buffer protocol (bytes, bytearray, memoryview or a slice of
    one, mmap.mmap, array.array('B')), C-contiguous and of single-byte items, else
    TypeError. It must not change during the call. ImportListError's .path is None.
    """
    return _listed(_zelvora.list_buffer(data, _ENTRIES), None)


def modules_from_buffer(data: _ReadableBuffer) -> list[str]:
    """modules() over an image already in memory, as imports_from_buffer() reads it."""
    return _listed(_zelvora.list_buffer(data, _MODULES), None)
