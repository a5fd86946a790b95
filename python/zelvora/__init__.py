"""Lists what Windows PE images (executables and DLLs) import, and from which modules, and
what they export.

The image is read, never loaded: only its headers and import or export tables, whose bytes
may be anything (a hostile file gives ImportListError, never a crash).

read() gives any PE32 or PE32+ image as an Image of records, from its import directory and
its delay-load import directory, with its import hash (imphash() gives the hash alone):

    >>> import zelvora
    >>> image = zelvora.read("kernel32.dll")
    >>> image.layout, image.imphash
    (<Layout.PE32_PLUS: 'PE32+'>, '87e282870e9e7712f87b1b90cd45cebb')
    >>> image.imports[0]
    Import(module='kernelbase.dll', name='ActivateActCtx', ordinal=None, hint=9, iat_rva=310408)
    >>> image.machine, image.is_dll
    (<Machine.X64: 34404>, True)

read_exports() gives what it exports, one Export per function in ordinal order, with its
export hash (exphash() gives the hash alone):

    >>> exports = zelvora.read_exports("kernel32.dll")
    >>> exports.name, exports.ordinal_base, len(exports.exports)
    ('KERNEL32.dll', 1, 1314)
    >>> exports.exports[2]
    Export(ordinal=3, name='ActivateActCtx', names=('ActivateActCtx',), rva=48420, forwarder=None)
    >>> exports.exports[0].forwarder
    'NTDLL.RtlAcquireSRWLockExclusive'

imports() and modules() give the texts of 32-bit images (PE32) alone, as the console lister
prints them:

    >>> zelvora.modules("libgcc_s_dw2-1.dll")
    ['KERNEL32.dll', 'msvcrt.dll', 'libwinpthread-1.dll']
    >>> zelvora.imports("libgcc_s_dw2-1.dll")[:2]
    ['KERNEL32.dll: DeleteCriticalSection', 'KERNEL32.dll: EnterCriticalSection']

Each call has a twin for an image already in memory (..._from_buffer). Paths are str, bytes
or os.PathLike, as open() takes them. Texts are the file's bytes, one character per byte
(Latin-1): entry.encode("latin-1") gives them back exactly.

Any thread may call at any time: a call lets go of the interpreter (the GIL) while it reads,
so threads list files on as many cores as they have, from a stack as small as Python allows.
ImportListError pickles, for process pools and Dask. A file that cannot be opened raises what
open() raises for it, such as FileNotFoundError, which is also ImportListError
(ImportListOSError). Running out of memory raises MemoryError. Ctrl+C (SIGINT's
KeyboardInterrupt, or any signal handler that raises) stops a call of the main thread while
it builds a long list, which is then freed.
"""

from __future__ import annotations

import dataclasses
import enum
import os
import typing
from typing import TYPE_CHECKING, NoReturn, cast

from . import _zelvora

if TYPE_CHECKING:
    # Private names, for the checker only: they do not exist at run time.
    from _typeshed import ReadableBuffer as _ReadableBuffer
    from _typeshed import StrOrBytesPath as _StrOrBytesPath

__all__ = [
    "Export",
    "Exports",
    "Failure",
    "Image",
    "Import",
    "ImportListError",
    "ImportListOSError",
    "ImportListBlockingIOError",
    "ImportListBrokenPipeError",
    "ImportListChildProcessError",
    "ImportListConnectionAbortedError",
    "ImportListConnectionError",
    "ImportListConnectionRefusedError",
    "ImportListConnectionResetError",
    "ImportListFileExistsError",
    "ImportListFileNotFoundError",
    "ImportListInterruptedError",
    "ImportListIsADirectoryError",
    "ImportListNotADirectoryError",
    "ImportListPermissionError",
    "ImportListProcessLookupError",
    "ImportListTimeoutError",
    "Layout",
    "Machine",
    "__version__",
    "exphash",
    "exphash_from_buffer",
    "imphash",
    "imphash_from_buffer",
    "imports",
    "imports_from_buffer",
    "modules",
    "modules_from_buffer",
    "read",
    "read_exports",
    "read_exports_from_buffer",
    "read_from_buffer",
]

__version__: str = _zelvora.version

_MODULES = 0
_ENTRIES = 1


class Failure(enum.Enum):
    """Why an image could not be listed, as ImportListError.reason gives it; also why the
    delay-load import directory of an image that read stopped short, as
    Image.delay_imports_failure gives it (OUTSIDE_FILE or TOO_LARGE).

    NOT_OPENED           the file could not be opened: missing, no access, a directory;
                         raised as ImportListOSError, an OSError too
    NOT_MAPPED           opened, but not a non-empty regular file: empty, a FIFO, a device
    NO_DOS_SIGNATURE     shorter than two bytes, or not starting with MZ
    NO_PE_SIGNATURE      no PE signature where the DOS header points
    PE32_PLUS_IMAGE      imports() and modules(): a 64-bit (PE32+) image, which they do not
                         list (read() does)
    NO_IMPORT_DIRECTORY  imports() and modules(): the import directory lies in no section
                         (also: imports nothing; read() gives empty lists)
    OUTSIDE_FILE         a header, table, name or terminator would lie past the end
                         (read(): outside the image as the loader maps it)
    CHANGED              the file changed or lost a page while it was read
    TOO_LARGE            the texts would exceed the budget of 8 bytes per byte of the
                         image plus 1 MiB, and never more than 32 MiB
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


class ImportListOSError(ImportListError, OSError):
    """A file that could not be opened: ImportListError with reason NOT_OPENED, and OSError
    as open() raises it for the same path, so that `except ImportListError`, `except OSError`
    and `except FileNotFoundError` (or the like) all take it.

    errno, strerror, filename   as OSError's: the system's error code, its text, and
                                os.fspath() of the path
    reason, path                Failure.NOT_OPENED, and the path as given

    The class raised is ImportList + the name of the OSError subclass that Python's own
    OSError picks for the errno (ImportListFileNotFoundError for ENOENT,
    ImportListPermissionError for EACCES, ImportListIsADirectoryError for a directory, ...),
    or this class itself for an errno that OSError keeps for itself (ELOOP, ENAMETOOLONG,
    EMFILE, ...). str(e) is OSError's, "[Errno 2] No such file or directory: 'x.dll'". Pickles
    as its class, with every attribute.
    """

    def __init__(self, errno: int, strerror: str, filename: str | bytes) -> None:
        # OSError's constructor sets errno, strerror, filename and args (errno, strerror);
        # pickle calls the class with these three, then restores reason and path.
        OSError.__init__(self, errno, strerror, filename)
        self.reason = Failure.NOT_OPENED
        self.path = filename

    __str__ = OSError.__str__


class ImportListBlockingIOError(ImportListOSError, BlockingIOError):
    """ImportListOSError for the errno values that BlockingIOError stands for."""


class ImportListChildProcessError(ImportListOSError, ChildProcessError):
    """ImportListOSError for the errno values that ChildProcessError stands for."""


class ImportListConnectionError(ImportListOSError, ConnectionError):
    """ImportListOSError for the errno values that ConnectionError stands for."""


class ImportListBrokenPipeError(ImportListOSError, BrokenPipeError):
    """ImportListOSError for the errno values that BrokenPipeError stands for."""


class ImportListConnectionAbortedError(ImportListOSError, ConnectionAbortedError):
    """ImportListOSError for the errno values that ConnectionAbortedError stands for."""


class ImportListConnectionRefusedError(ImportListOSError, ConnectionRefusedError):
    """ImportListOSError for the errno values that ConnectionRefusedError stands for."""


class ImportListConnectionResetError(ImportListOSError, ConnectionResetError):
    """ImportListOSError for the errno values that ConnectionResetError stands for."""


class ImportListFileExistsError(ImportListOSError, FileExistsError):
    """ImportListOSError for the errno values that FileExistsError stands for."""


class ImportListFileNotFoundError(ImportListOSError, FileNotFoundError):
    """ImportListOSError for the errno values that FileNotFoundError stands for."""


class ImportListInterruptedError(ImportListOSError, InterruptedError):
    """ImportListOSError for the errno values that InterruptedError stands for."""


class ImportListIsADirectoryError(ImportListOSError, IsADirectoryError):
    """ImportListOSError for the errno values that IsADirectoryError stands for."""


class ImportListNotADirectoryError(ImportListOSError, NotADirectoryError):
    """ImportListOSError for the errno values that NotADirectoryError stands for."""


class ImportListPermissionError(ImportListOSError, PermissionError):
    """ImportListOSError for the errno values that PermissionError stands for."""


class ImportListProcessLookupError(ImportListOSError, ProcessLookupError):
    """ImportListOSError for the errno values that ProcessLookupError stands for."""


class ImportListTimeoutError(ImportListOSError, TimeoutError):
    """ImportListOSError for the errno values that TimeoutError stands for."""


# Each OSError subclass, by the class raised for it; a subclass that a later Python adds
# takes its nearest base's.
_OPEN_ERRORS = {
    base: error for error in ImportListOSError.__subclasses__() for base in error.__bases__[1:]
}
_OPEN_ERRORS[OSError] = ImportListOSError


def _open_error(errno: int, path: _StrOrBytesPath) -> ImportListOSError:
    """The error that open() raises for `path` failing with `errno`, as ImportListOSError."""
    kind = type(OSError(errno, ""))  # the subclass that Python's OSError maps errno to
    error_class = next(_OPEN_ERRORS[base] for base in kind.__mro__ if base in _OPEN_ERRORS)
    error = error_class(errno, os.strerror(errno), os.fspath(path))
    error.path = path
    return error


def _failed(failure: tuple[int, int], path: _StrOrBytesPath | None) -> NoReturn:
    """Raises the error of a call's (failure's number, errno of a failed open or 0)."""
    reason, errno = Failure(failure[0]), failure[1]
    if reason is Failure.NOT_OPENED and errno != 0 and path is not None:
        raise _open_error(errno, path)
    raise ImportListError(reason, path)


def _listed(result: list[str] | tuple[int, int], path: _StrOrBytesPath | None) -> list[str]:
    if isinstance(result, tuple):
        _failed(result, path)
    return result


def imports(path: _StrOrBytesPath) -> list[str]:
    """The functions that the image at `path` imports, in the file's order.

    One text per function: "MODULE: FUNCTION", or "MODULE: #ORDINAL" for a function
    imported by number. Raises ImportListError (with .reason and .path) when the file
    cannot be listed, as ImportListOSError (FileNotFoundError, PermissionError, ...) when
    it cannot be opened; ValueError for a path holding a NUL, TypeError for a path of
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


class Layout(enum.Enum):
    """The optional header's layout, as Image.layout gives it; the value is its usual name.

    PE32       32-bit thunks: every Magic but 0x20B (0x10B in the images linkers make)
    PE32_PLUS  64-bit thunks: Magic 0x20B
    """

    PE32 = "PE32"
    PE32_PLUS = "PE32+"


class Machine(enum.IntEnum):
    """The COFF header's Machine, as Image.machine and Exports.machine give it: an int, with
    a name for the usual values. A value without a name is kept as it is, a Machine all the
    same (Machine(0x1234) == 0x1234, its name "0x1234"), so that nothing the file says is lost.

    UNKNOWN   0x0     no machine named (IMAGE_FILE_MACHINE_UNKNOWN)
    X86       0x14C   32-bit x86 (i386)
    X64       0x8664  x86-64 (AMD64)
    ARM       0x1C0   32-bit ARM
    ARMNT     0x1C4   32-bit ARM, Thumb-2 (Windows on ARM's 32-bit images)
    ARM64     0xAA64  64-bit ARM
    ARM64EC   0xA641  ARM64EC: x64-compatible code for ARM64
    ARM64X    0xA64E  ARM64X: ARM64 and ARM64EC code in one image
    CHPE_X86  0x3A64  a compiled hybrid x86 image (x86 with ARM64 code inside)
    """

    UNKNOWN = 0x0
    X86 = 0x14C
    X64 = 0x8664
    ARM = 0x1C0
    ARMNT = 0x1C4
    ARM64 = 0xAA64
    ARM64EC = 0xA641
    ARM64X = 0xA64E
    CHPE_X86 = 0x3A64

    @classmethod
    def _missing_(cls, value: object) -> Machine | None:
        # Any other 16-bit value: a member of its own, made on demand, named by its number.
        if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 0xFFFF:
            return None
        member = int.__new__(cls, value)
        member._name_ = f"0x{value:04X}"
        member._value_ = value
        return member

    def __reduce_ex__(self, proto: object) -> tuple[type[Machine], tuple[int]]:
        # By value, which Machine() takes for a named value and an unnamed one alike (the
        # default, by name, finds no attribute for an unnamed one).
        return type(self), (self._value_,)


class Import(typing.NamedTuple):
    """One imported function, as read() gives it, in the file's order.

    module   the descriptor's module name, such as "KERNEL32.dll"
    name     the function's name, None for an import by ordinal
    ordinal  the ordinal (its thunk's low 16 bits) of an import by ordinal, else None
    hint     the hint before the name of an import by name, else None
    iat_rva  the RVA of the slot that the loader fills with the function's address: in the
             import address table, or for a delay-loaded import in its delay IAT

    Texts are the file's bytes, one character per byte (Latin-1), as imports() gives them.
    """

    module: str
    name: str | None
    ordinal: int | None
    hint: int | None
    iat_rva: int


@dataclasses.dataclass(frozen=True)
class Image:
    """What a PE32 or PE32+ image imports, as read() and read_from_buffer() give it.

    layout         Layout.PE32 or Layout.PE32_PLUS
    imports        list[Import]: the import directory's functions, in the file's order
    delay_imports  list[Import]: the delay-load import directory's, in the file's order
    imphash        the import hash, as pefile's get_imphash() computes it from the import
                   directory (delay-loaded imports take no part): 32 lowercase hex digits,
                   or "" when the image imports nothing (YARA's pe.imphash() differs there
                   and on some other images: docs/library.md)
    delay_imports_failure
                   None when the delay-load import directory was read to its end or is
                   absent; else the Failure that stopped it (OUTSIDE_FILE or TOO_LARGE).
                   Such an image still reads: its import directory's records and imphash
                   are whole, and delay_imports holds the records of the delay-load
                   descriptors before the broken one (none of that one's)

    machine        the COFF header's Machine, a Machine (Machine.X64, Machine.X86, ...; any
                   other value kept as a Machine of its own)
    is_dll         whether its Characteristics say IMAGE_FILE_DLL (0x2000)

    An image without an import directory, or without a delay-load one, has the list empty.
    Its attributes cannot be set; it compares equal to an Image of equal attributes, and
    pickles.
    """

    layout: Layout
    imports: list[Import]
    delay_imports: list[Import]
    imphash: str
    delay_imports_failure: Failure | None = None
    machine: Machine = Machine.UNKNOWN
    is_dll: bool = False


_LAYOUTS = (Layout.PE32, Layout.PE32_PLUS)


def _image(result: tuple[int, list[Import], list[Import], str, int, int, bool] | tuple[int, int],
           path: _StrOrBytesPath | None) -> Image:
    if len(result) == 2:  # which mypy does not narrow by
        _failed(cast("tuple[int, int]", result), path)
    layout, imports, delay_imports, import_hash, delay_failure, machine, is_dll = cast(
        "tuple[int, list[Import], list[Import], str, int, int, bool]", result)
    return Image(_LAYOUTS[layout], imports, delay_imports, import_hash,
                 None if delay_failure == 0 else Failure(delay_failure), Machine(machine), is_dll)


def _hash(result: str | tuple[int, int], path: _StrOrBytesPath | None) -> str:
    if isinstance(result, tuple):
        _failed(result, path)
    return result


def read(path: _StrOrBytesPath) -> Image:
    """The imports of the image at `path`, PE32 or PE32+, as an Image of records.

    Both directories are read: the import directory and the delay-load import directory,
    as the loader maps the image (zeros past a section's raw data or the end of the file
    end a table there). A broken delay-load directory does not fail the image: its reason
    is Image.delay_imports_failure. Raises ImportListError (with .reason and .path) when the file cannot be read (never
    PE32_PLUS_IMAGE or NO_IMPORT_DIRECTORY: an image that imports nothing gives empty
    lists), as ImportListOSError (FileNotFoundError, PermissionError, ...) when it cannot
    be opened; ValueError for a path holding a NUL, TypeError for a path of another type.
    Paths are taken as imports() takes them.
    """
    return _image(_zelvora.read_file(path, Import), path)


def read_from_buffer(data: _ReadableBuffer) -> Image:
    """read() over an image already in memory, read in place with no copy.

    `data` as imports_from_buffer() takes it; ImportListError's .path is None.
    """
    return _image(_zelvora.read_buffer(data, Import), None)


def imphash(path: _StrOrBytesPath) -> str:
    """read(path).imphash, without making the records' Python objects. Raises as read()."""
    return _hash(_zelvora.imphash_file(path), path)


def imphash_from_buffer(data: _ReadableBuffer) -> str:
    """read_from_buffer(data).imphash, without making the records' Python objects."""
    return _hash(_zelvora.imphash_buffer(data), None)


class Export(typing.NamedTuple):
    """One exported function, as read_exports() gives it, in ordinal order.

    ordinal    the export directory's Base plus the function's index in the address table
               (a hostile Base can make it exceed 2**32 - 1: it is never wrapped)
    name       its first name in the name table's order, None for a function exported by
               ordinal alone
    names      all of its names, in the name table's order: () when it has none, and
               sometimes more than one
    rva        the address table's entry: the function's RVA, or for a forwarder the RVA
               of its text
    forwarder  None, or for a function forwarded to another DLL the text there,
               "MODULE.NAME" or "MODULE.#ORDINAL"

    Texts are the file's bytes, one character per byte (Latin-1), as imports() gives them.
    """

    ordinal: int
    name: str | None
    names: tuple[str, ...]
    rva: int
    forwarder: str | None


@dataclasses.dataclass(frozen=True)
class Exports:
    """What a PE32 or PE32+ image exports, as read_exports() and read_exports_from_buffer()
    give it.

    name          the DLL's name that the export directory holds, such as "KERNEL32.dll";
                  "" when the image has no export directory, or the directory names none
    ordinal_base  the directory's ordinal Base (0 without a directory)
    machine       the COFF header's Machine, as Image.machine
    is_dll        whether its Characteristics say IMAGE_FILE_DLL (0x2000), as Image.is_dll
    exports       list[Export]: one per exported function, in ordinal order; empty when the
                  image has no export directory (most programs)
    exphash       the export hash, as pefile's get_exphash() computes it: 64 lowercase hex
                  digits of the SHA-256 of the lowercased names, or "" when no name takes
                  part (docs/exports.md gives the rules)
    layout        Layout.PE32 or Layout.PE32_PLUS

    Its attributes cannot be set; it compares equal to an Exports of equal attributes, and
    pickles.
    """

    name: str
    ordinal_base: int
    machine: Machine
    is_dll: bool
    exports: list[Export]
    exphash: str
    layout: Layout


def _exports(result: tuple[int, int, bool, str, int, list[Export], str] | tuple[int, int],
             path: _StrOrBytesPath | None) -> Exports:
    if len(result) == 2:  # which mypy does not narrow by
        _failed(cast("tuple[int, int]", result), path)
    layout, machine, is_dll, name, ordinal_base, exports, export_hash = cast(
        "tuple[int, int, bool, str, int, list[Export], str]", result)
    return Exports(name, ordinal_base, Machine(machine), is_dll, exports, export_hash, _LAYOUTS[layout])


def read_exports(path: _StrOrBytesPath) -> Exports:
    """The exports of the image at `path`, PE32 or PE32+, with its export hash.

    Raises as read() does: ImportListError (with .reason and .path) when the file cannot be
    read (never PE32_PLUS_IMAGE or NO_IMPORT_DIRECTORY: an image that exports nothing gives
    no records; OUTSIDE_FILE when a table or text of the export directory lies past the end
    of the file), ImportListOSError (FileNotFoundError, PermissionError, ...) when it cannot
    be opened; ValueError for a path holding a NUL, TypeError for a path of another type.
    """
    return _exports(_zelvora.read_exports_file(path, Export), path)


def read_exports_from_buffer(data: _ReadableBuffer) -> Exports:
    """read_exports() over an image already in memory, read in place with no copy.

    `data` as imports_from_buffer() takes it; ImportListError's .path is None.
    """
    return _exports(_zelvora.read_exports_buffer(data, Export), None)


def exphash(path: _StrOrBytesPath) -> str:
    """read_exports(path).exphash, without making the records' Python objects. Raises as
    read_exports()."""
    return _hash(_zelvora.exphash_file(path), path)


def exphash_from_buffer(data: _ReadableBuffer) -> str:
    """read_exports_from_buffer(data).exphash, without making the records' Python objects."""
    return _hash(_zelvora.exphash_buffer(data), None)
