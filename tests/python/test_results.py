"""The package lists what the console lister lists, byte for byte, on real and hostile
images; the buffer calls list what the file calls list."""

from __future__ import annotations

import itertools
import os
import subprocess

import pytest

import conftest
import zelvora

IMAGE_SETS = {
    "toolchain DLLs": conftest.toolchain_images,
    "Go's images": conftest.go_images,
    "fuzz seeds": conftest.fuzz_seeds,
}
REAL_IMAGE_SETS = ["toolchain DLLs", "Go's images"]


def console_like(paths: list[str]) -> bytes:
    """What the console writes for `paths` (standard error in between, where it falls)."""
    out = bytearray()
    for path in paths:
        out += b"Imports for " + os.fsencode(path) + b":\n"
        try:
            entries = zelvora.imports(path)
        except zelvora.ImportListError:
            out += b"GetImportList() failed\n"
        else:
            out += b"".join(entry.encode("latin-1") + b"\n" for entry in entries)
    return bytes(out)


def listed(call, argument):
    """The list, or the reason of the failure."""
    try:
        return call(argument)
    except zelvora.ImportListError as error:
        return error.reason


@pytest.mark.parametrize("image_set", IMAGE_SETS)
def test_imports_as_the_console_lists_them(console: str, image_set: str) -> None:
    paths = IMAGE_SETS[image_set]()
    run = subprocess.run([console, *paths], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    assert run.returncode == 0
    assert console_like(paths) == run.stdout


@pytest.mark.parametrize("image_set", IMAGE_SETS)
def test_buffers_list_as_files_do(image_set: str) -> None:
    for path in IMAGE_SETS[image_set]():
        with open(path, "rb") as file:
            data = file.read()
        for from_file, from_buffer in ((zelvora.imports, zelvora.imports_from_buffer),
                                       (zelvora.modules, zelvora.modules_from_buffer)):
            assert listed(from_buffer, data) == listed(from_file, path), path


@pytest.mark.parametrize("image_set", REAL_IMAGE_SETS)
def test_modules_are_those_of_the_imports(image_set: str) -> None:
    """Real images name each module once, each with functions: one module per run."""
    for path in IMAGE_SETS[image_set]():
        try:
            entries = zelvora.imports(path)
        except zelvora.ImportListError as error:
            assert error.reason is zelvora.Failure.PE32_PLUS_IMAGE, path  # Go's 64-bit image
            continue
        runs = [module for module, _ in itertools.groupby(entry.split(": ")[0] for entry in entries)]
        assert zelvora.modules(path) == runs, path
