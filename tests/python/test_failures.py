"""Every Failure from images made for it, through the path calls and the buffer calls: the
exception's reason, path and text. CHANGED needs a file that shrinks during a call:
test_signals.py."""

from __future__ import annotations

import io
import os
import struct
from pathlib import Path

import pytest

import pe_images
import zelvora
from zelvora import Failure


def with_lfanew(value: int) -> bytes:
    image = bytearray(pe_images.good())
    struct.pack_into("<I", image, 60, value)
    return bytes(image)


GOOD = pe_images.good()
# Bytes of an image, and the reason the reader gives for them.
IMAGE_CASES = {
    "nothing": (b"", Failure.NO_DOS_SIGNATURE),  # as a file: NOT_MAPPED, below
    "one byte": (b"M", Failure.NO_DOS_SIGNATURE),
    "no MZ": (b"ZM" + GOOD[2:], Failure.NO_DOS_SIGNATURE),
    "e_lfanew past the end": (with_lfanew(0xFFFFFF00), Failure.NO_PE_SIGNATURE),
    "no PE signature there": (with_lfanew(0x20), Failure.NO_PE_SIGNATURE),
    "PE32+": (pe_images.pe32(pe_images.GOOD_MODULES, pe32_plus=True), Failure.PE32_PLUS_IMAGE),
    "imports nothing": (GOOD[:pe_images.NT_HEADERS + 128] + b"\0" * 8 + GOOD[pe_images.NT_HEADERS + 136:],
                        Failure.NO_IMPORT_DIRECTORY),
    "cut inside the last name": (GOOD[:-3], Failure.OUTSIDE_FILE),
    "texts over the budget": (pe_images.too_large(), Failure.TOO_LARGE),
}


def failure_of(call, argument) -> zelvora.ImportListError:
    with pytest.raises(zelvora.ImportListError) as caught:
        call(argument)
    return caught.value


@pytest.mark.parametrize("case", IMAGE_CASES)
@pytest.mark.parametrize("call", [zelvora.imports, zelvora.modules], ids=["imports", "modules"])
def test_file_failures(tmp_path: Path, case: str, call) -> None:
    data, reason = IMAGE_CASES[case]
    path = tmp_path / "image.dll"
    path.write_bytes(data)
    error = failure_of(call, str(path))
    expected = Failure.NOT_MAPPED if not data else reason
    assert (error.reason, error.path) == (expected, str(path))
    assert str(error) == f"{path}: {zelvora.ImportListError(expected)}"


@pytest.mark.parametrize("case", IMAGE_CASES)
@pytest.mark.parametrize("call", [zelvora.imports_from_buffer, zelvora.modules_from_buffer],
                         ids=["imports", "modules"])
def test_buffer_failures(case: str, call) -> None:
    data, reason = IMAGE_CASES[case]
    error = failure_of(call, data)
    assert (error.reason, error.path) == (reason, None)


# Paths that cannot be listed as files: the path, and the reason.
PATH_CASES = {
    "missing": ("no such file", Failure.NOT_OPENED),
    "a directory": (".", Failure.NOT_OPENED),
    "a device": (os.devnull, Failure.NOT_MAPPED),
}


@pytest.mark.parametrize("case", PATH_CASES)
def test_path_failures(tmp_path: Path, case: str) -> None:
    name, reason = PATH_CASES[case]
    path = name if os.path.isabs(name) else str(tmp_path / name)
    error = failure_of(zelvora.imports, path)
    assert (error.reason, error.path) == (reason, path)


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


# File names that do not print as they are, how the path is given, and how the error shows
# it: as OSError shows a file name, by its repr.
UNPRINTABLE_NAMES = {
    "bytes that are no UTF-8": (b"\xff\xfe.dll", bytes),
    "the same, as str": (b"\xff\xfe.dll", os.fsdecode),
    "the same, as a PathLike of bytes": (b"\xff\xfe.dll", BytesPath),
    "a newline": (b"two\nlines.dll", os.fsdecode),
    "an escape and a bell": (b"\x1b[31m\x07.dll", os.fsdecode),
}


def printed(error: Exception) -> str:
    """What print(error) writes to an output that encodes strict UTF-8."""
    output = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", errors="strict")
    print(error, file=output)
    output.flush()
    return output.buffer.getvalue().decode("utf-8")  # type: ignore[attr-defined]


@pytest.mark.parametrize("case", UNPRINTABLE_NAMES)
def test_a_path_that_does_not_print_is_shown_by_its_repr(tmp_path: Path, case: str) -> None:
    name, given = UNPRINTABLE_NAMES[case]
    full = os.path.join(os.fsencode(tmp_path), name)
    with open(full, "wb") as file:
        file.write(b"ZM" + GOOD[2:])
    error = failure_of(zelvora.imports, given(full))
    assert error.reason is Failure.NO_DOS_SIGNATURE
    assert printed(error) == f"{os.fspath(given(full))!r}: no MZ signature\n"


def test_a_path_that_prints_is_shown_as_it_is(tmp_path: Path) -> None:
    path = str(tmp_path / "bild-\u00e4\u20ac\u6f22 mit Leerzeichen.dll")
    with open(path, "wb") as file:
        file.write(b"ZM" + GOOD[2:])
    for given in (path, os.fsencode(path), Path(path)):
        assert printed(failure_of(zelvora.imports, given)) == f"{path}: no MZ signature\n"


def test_each_reason_has_a_text_of_its_own() -> None:
    texts = {str(zelvora.ImportListError(reason)) for reason in Failure}
    assert len(texts) == len(Failure) and "" not in texts


def test_the_good_image_lists() -> None:
    assert zelvora.imports_from_buffer(GOOD) == pe_images.GOOD_ENTRIES
    assert zelvora.modules_from_buffer(GOOD) == pe_images.GOOD_MODULE_NAMES
