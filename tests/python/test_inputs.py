"""What the calls take: every kind of buffer and every kind of path that open() takes; and
the texts they give back, one character per byte of the file."""

from __future__ import annotations

import array
import mmap
import os
import tempfile
from pathlib import Path

import pytest

import pe_images
import zelvora

GOOD = pe_images.good()


def mapped(data: bytes) -> mmap.mmap:
    view = mmap.mmap(-1, len(data))
    view.write(data)
    return view


def mapped_file(data: bytes) -> mmap.mmap:
    """A read-only mapping of a file holding `data`, as a program maps an image it reads."""
    with tempfile.TemporaryFile() as file:
        file.write(data)
        file.flush()
        return mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)


# Each kind of buffer holding GOOD; the slice sits inside bytes of other content.
BUFFERS = {
    "bytes": lambda: GOOD,
    "bytearray": lambda: bytearray(GOOD),
    "memoryview": lambda: memoryview(GOOD),
    "memoryview slice": lambda: memoryview(b"\xff" * 7 + GOOD + b"MZ" * 9)[7:7 + len(GOOD)],
    "mmap": lambda: mapped(GOOD),
    "mmap of a file, read-only": lambda: mapped_file(GOOD),
    "array B": lambda: array.array("B", GOOD),
    "array b": lambda: array.array("b", GOOD),
}


@pytest.mark.parametrize("kind", BUFFERS)
def test_buffer_kinds(kind: str) -> None:
    data = BUFFERS[kind]()
    assert zelvora.imports_from_buffer(data) == pe_images.GOOD_ENTRIES
    assert zelvora.modules_from_buffer(data) == pe_images.GOOD_MODULE_NAMES


def test_a_slice_is_read_only_as_far_as_it_reaches() -> None:
    whole = memoryview(GOOD)
    with pytest.raises(zelvora.ImportListError) as caught:
        zelvora.imports_from_buffer(whole[:-3])
    assert caught.value.reason is zelvora.Failure.OUTSIDE_FILE


# Objects that are no buffer of single bytes in a row.
REFUSED = {
    "every second byte": lambda: memoryview(GOOD)[::2],
    "backwards": lambda: memoryview(GOOD)[::-1],
    "two-byte items": lambda: array.array("H", GOOD[: len(GOOD) // 2 * 2]),
    "cast to four-byte items": lambda: memoryview(GOOD[: len(GOOD) // 4 * 4]).cast("I"),
    "str": lambda: GOOD.decode("latin-1"),
    "int": lambda: 7,
}


@pytest.mark.parametrize("kind", REFUSED)
def test_other_objects_are_refused(kind: str) -> None:
    for call in (zelvora.imports_from_buffer, zelvora.modules_from_buffer):
        with pytest.raises(TypeError):
            call(REFUSED[kind]())


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


# The file's name, and how the path is given.
PATHS = {
    "str": ("image.dll", str),
    "bytes": ("image.dll", os.fsencode),
    "pathlib.Path": ("image.dll", Path),
    "PathLike of bytes": ("image.dll", lambda path: BytesPath(os.fsencode(path))),
    "non-ASCII str": ("bild-\u00e4\u20ac\u6f22.dll", str),
    "non-ASCII bytes": ("bild-\u00e4\u20ac\u6f22.dll", os.fsencode),
    "bytes that are no UTF-8": ("\udcff\udcfe.dll", os.fsencode),
    "the same, as str": ("\udcff\udcfe.dll", str),
}


@pytest.mark.parametrize("kind", PATHS)
def test_paths_as_open_takes_them(tmp_path: Path, kind: str) -> None:
    name, given = PATHS[kind]
    full = os.path.join(tmp_path, name)
    with open(full, "wb") as file:  # open() takes the same path
        file.write(GOOD)
    path = given(full)
    assert zelvora.imports(path) == pe_images.GOOD_ENTRIES
    assert zelvora.modules(path) == pe_images.GOOD_MODULE_NAMES
    os.remove(full)
    with pytest.raises(FileNotFoundError) as opened:
        open(path, "rb")
    with pytest.raises(zelvora.ImportListError) as caught:
        zelvora.imports(path)
    assert caught.value.reason is zelvora.Failure.NOT_OPENED
    assert caught.value.path is path
    assert isinstance(caught.value, FileNotFoundError)
    assert (caught.value.filename, str(caught.value)) == (opened.value.filename, str(opened.value))


@pytest.mark.parametrize("path", ["image\0.dll", b"image\0.dll", Path("image\0.dll")])
def test_a_nul_in_the_path_is_a_value_error(path: object) -> None:
    for call in (open, zelvora.imports, zelvora.modules):
        with pytest.raises(ValueError):
            call(path)  # type: ignore[operator]


@pytest.mark.parametrize("path", [None, 7, 1.5, ["image.dll"]])
def test_other_paths_are_a_type_error(path: object) -> None:
    with pytest.raises(TypeError):
        zelvora.imports(path)  # type: ignore[arg-type]


def test_texts_are_the_files_bytes() -> None:
    name = bytes(range(1, 256))  # every byte but zero, control and high bytes included
    data = pe_images.pe32([(b"\xe4\xc9\x80.dll", [name, b"Plain"])])
    entries = zelvora.imports_from_buffer(data)
    assert [entry.encode("latin-1") for entry in entries] == [b"\xe4\xc9\x80.dll: " + name,
                                                              b"\xe4\xc9\x80.dll: Plain"]
    assert zelvora.modules_from_buffer(data) == ["\u00e4\u00c9\u0080.dll"]
