"""read() and imphash(): the records and the import hash of images of both layouts, equal to
pefile's records and get_imphash() on real images (Wine's, MinGW-w64's, lld-link's with
delay-loaded imports) and to the C++ reader's on those, Go's and the fuzz seeds; buffers as
files; images made here for each rule; the failures; the Image and Import types."""

from __future__ import annotations

import dataclasses
import os
import pickle
import re
import struct
import subprocess
from pathlib import Path

import pefile
import pytest

import conftest
import pe_images
import zelvora
from zelvora import Failure, Import, Layout, Machine

PEFILE_SETS = {
    "Wine x86_64": conftest.wine64_images,
    "Wine i386": conftest.wine_images,
    "MinGW-w64 run time": conftest.mingw_runtime_images,
    "lld-link delay-load": conftest.delay_images,
}
READER_SETS = {**PEFILE_SETS, "Go's images": conftest.go_images, "fuzz seeds": conftest.fuzz_seeds}
DIRECTORIES = [pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
               pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]]


def pefile_image(path: str | None = None, data: bytes | None = None) -> zelvora.Image:
    """pefile's view of the image as an Image: both directories after a fast load."""
    image = pefile.PE(path, data=data, fast_load=True)
    image.parse_data_directories(directories=DIRECTORIES)
    base = image.OPTIONAL_HEADER.ImageBase

    def records(descriptors) -> list[Import]:
        return [Import(descriptor.dll.decode("latin-1"),
                       None if entry.import_by_ordinal else entry.name.decode("latin-1"),
                       entry.ordinal if entry.import_by_ordinal else None,
                       None if entry.import_by_ordinal else entry.hint,
                       (entry.address - base) & 0xFFFFFFFF)
                for descriptor in descriptors for entry in descriptor.imports]

    try:
        return zelvora.Image(Layout.PE32_PLUS if image.OPTIONAL_HEADER.Magic == 0x20B else Layout.PE32,
                             records(getattr(image, "DIRECTORY_ENTRY_IMPORT", [])),
                             records(getattr(image, "DIRECTORY_ENTRY_DELAY_IMPORT", [])), image.get_imphash(),
                             machine=Machine(image.FILE_HEADER.Machine), is_dll=image.is_dll())
    finally:
        image.close()


@pytest.mark.parametrize("image_set", PEFILE_SETS)
def test_records_and_hash_as_pefile_gives_them(image_set: str) -> None:
    paths = PEFILE_SETS[image_set]()
    differ = [path for path in paths if zelvora.read(path) != pefile_image(path)]
    assert not differ, f"{len(differ)} of {len(paths)} images read otherwise than pefile reads them: {differ[:5]}"
    images = [zelvora.read(path) for path in paths]
    # What the comparison covered: each set's layouts and machines, and in all, every kind of
    # record.
    layouts = {image.layout for image in images}
    machines = {image.machine for image in images}
    assert machines == {"Wine x86_64": {Machine.X64}, "Wine i386": {Machine.X86}}.get(image_set, machines)
    assert any(image.is_dll for image in images) and (image_set == "MinGW-w64 run time" or
                                                      any(not image.is_dll for image in images))
    assert layouts == {"Wine x86_64": {Layout.PE32_PLUS}, "Wine i386": {Layout.PE32}}.get(image_set, layouts)
    if image_set == "lld-link delay-load":
        assert layouts == {Layout.PE32, Layout.PE32_PLUS}
        assert all(image.delay_imports for image in images)
        assert all(any(record.ordinal is not None for record in image.delay_imports) for image in images)
    if image_set.startswith("Wine"):
        assert any(record.ordinal is not None for image in images for record in image.imports)
        assert any(image.imphash == "" for image in images) and any(image.imphash for image in images)


def rendered(path: str) -> bytes:
    """What image-imports (examples/image_imports.cpp) prints for the image, from read();
    a delay-load record without the module handle slot and its form, which Import has not."""
    out = b"file\t" + os.fsencode(path) + b"\n"
    try:
        image = zelvora.read(path)
    except zelvora.ImportListError as error:
        return out + b"failed\t" + str(zelvora.ImportListError(error.reason)).encode() + b"\n"
    out += b"layout\t" + (b"pe32+" if image.layout is Layout.PE32_PLUS else b"pe32") + b"\n"
    for kind, records in ((b"import", image.imports), (b"delay", image.delay_imports)):
        for record in records:
            function = (b"#%d\t-" % record.ordinal if record.name is None else
                        record.name.encode("latin-1") + b"\t%d" % record.hint)
            out += b"\t".join([kind, record.module.encode("latin-1"), function, b"0x%x" % record.iat_rva]) + b"\n"
    return out + b"imphash\t" + image.imphash.encode() + b"\n"


@pytest.mark.parametrize("image_set", READER_SETS)
def test_records_and_hash_as_the_reader_gives_them(image_lister: str, image_set: str) -> None:
    paths = READER_SETS[image_set]()
    run = subprocess.run([image_lister, *paths], stdout=subprocess.PIPE, check=False)
    assert run.returncode in (0, 1)
    printed = re.sub(rb"^(delay\t.*)\t0x[0-9a-f]+\t(?:rva|va)$", rb"\1", run.stdout, flags=re.MULTILINE)
    assert b"".join(rendered(path) for path in paths) == printed


@pytest.mark.parametrize("image_set", READER_SETS)
def test_buffers_read_as_files_do(image_set: str) -> None:
    for path in READER_SETS[image_set]():
        with open(path, "rb") as file:
            data = file.read()
        try:
            image = zelvora.read(path)
        except zelvora.ImportListError as error:
            for call, argument in ((zelvora.read_from_buffer, data), (zelvora.imphash, path),
                                   (zelvora.imphash_from_buffer, data)):
                with pytest.raises(zelvora.ImportListError) as caught:
                    call(argument)
                assert caught.value.reason is error.reason, path
            continue
        assert zelvora.read_from_buffer(data) == image, path
        assert zelvora.imphash(path) == zelvora.imphash_from_buffer(memoryview(data)) == image.imphash, path


KERNEL32 = ("KERNEL32.dll", ["ExitProcess", 7, "Sleep"])
# Images made for one rule each: image()'s arguments.
MADE_IMAGES = {
    "PE32, by name and by ordinal": ([KERNEL32, ("USER32.dll", ["MessageBoxA"])], [], {}),
    "PE32+": ([KERNEL32, ("USER32.dll", [1, 2])], [], {"pe32_plus": True}),
    "PE32 delay-loaded": ([KERNEL32], [("alpha.dll", ["AlphaOne", 3]), ("GAMMA.DLL", [9])], {}),
    "PE32+ delay-loaded": ([KERNEL32], [("alpha.dll", ["AlphaOne", 3]), ("GAMMA.DLL", [9])], {"pe32_plus": True}),
    "delay-loaded by address, PE32": ([], [("alpha.dll", ["AlphaOne", 3])], {"delay_by_address": True}),
    "delay-loaded by address, PE32+": ([], [("alpha.dll", ["AlphaOne", 3])],
                                       {"delay_by_address": True, "pe32_plus": True, "image_base": 0x140000000}),
    "delay-loaded only": ([], [("alpha.dll", ["AlphaOne"])], {}),
    "the file's bytes as Latin-1": ([(b"\xe4\xc9\x80.dll", [bytes(range(1, 256)), b"Plain"])], [], {}),
    "nothing imported": ([], [], {}),
}


@pytest.mark.parametrize("case", MADE_IMAGES)
def test_made_images_read_as_made(case: str) -> None:
    modules, delay_modules, options = MADE_IMAGES[case]
    data, imported, delayed = pe_images.image(modules, delay_modules, **options)
    image = zelvora.read_from_buffer(data)
    assert image.layout is (Layout.PE32_PLUS if options.get("pe32_plus") else Layout.PE32)
    assert (image.machine, image.is_dll) == (Machine.X64 if options.get("pe32_plus") else Machine.X86, True)
    assert (image.imports, image.delay_imports) == (imported, delayed)
    assert all(type(record) is Import for record in image.imports + image.delay_imports)
    assert image.delay_imports_failure is None
    # The hash: pefile's, from the import directory alone ("" with nothing in it).
    assert image.imphash == pefile_image(data=data).imphash
    assert (image.imphash == "") == (not imported)


GOOD = pe_images.image([KERNEL32])[0]
# Bytes that cannot be read, and the reason: as the list calls give it, but for the images
# those refuse that read() takes (a PE32+ image, one that imports nothing).
FAILURES = {
    "nothing": (b"", Failure.NO_DOS_SIGNATURE),  # as a file: NOT_MAPPED
    "one byte": (b"M", Failure.NO_DOS_SIGNATURE),
    "no MZ": (b"ZM" + GOOD[2:], Failure.NO_DOS_SIGNATURE),
    "no PE signature there": (GOOD[:pe_images.NT_HEADERS] + b"PX" + GOOD[pe_images.NT_HEADERS + 2:],
                              Failure.NO_PE_SIGNATURE),
    # The descriptor's Name (at 12 in the first descriptor, which starts the section's data at
    # 0x200) outside the image.
    "a module name outside the image": (GOOD[:0x20C] + struct.pack("<I", 0x7FFFF000) + GOOD[0x210:],
                                        Failure.OUTSIDE_FILE),
    "texts over the budget": (pe_images.too_large(), Failure.TOO_LARGE),
}
PATH_CALLS = [zelvora.read, zelvora.imphash]
BUFFER_CALLS = [zelvora.read_from_buffer, zelvora.imphash_from_buffer]


@pytest.mark.parametrize("case", FAILURES)
@pytest.mark.parametrize("calls", [0, 1], ids=["read", "imphash"])
def test_failures(tmp_path: Path, case: str, calls: int) -> None:
    data, reason = FAILURES[case]
    path = tmp_path / "image.dll"
    path.write_bytes(data)
    with pytest.raises(zelvora.ImportListError) as from_file:
        PATH_CALLS[calls](path)
    assert (from_file.value.reason, from_file.value.path) == (Failure.NOT_MAPPED if not data else reason, path)
    with pytest.raises(zelvora.ImportListError) as from_buffer:
        BUFFER_CALLS[calls](data)
    assert (from_buffer.value.reason, from_buffer.value.path) == (reason, None)


def test_zeros_past_the_end_of_the_file_end_a_text() -> None:
    # The file ends inside the section's raw data: the loader reads zeros there, which end the
    # module name ("KERNEL32.dll" cut to "KERNEL32.d").
    image = zelvora.read_from_buffer(GOOD[:-3])
    assert [record.module for record in image.imports] == ["KERNEL32.d"] * 3
    assert image.imports[0].name == "ExitProcess"


@pytest.mark.parametrize("pe32_plus", [False, True], ids=["PE32", "PE32+"])
def test_a_broken_delay_load_directory_leaves_the_imports(tmp_path: Path, pe32_plus: bool) -> None:
    data, imported, delayed = pe_images.image([KERNEL32], [("alpha.dll", ["AlphaOne", 3])], pe32_plus=pe32_plus)
    good = zelvora.read_from_buffer(data)
    assert (good.delay_imports, good.delay_imports_failure) == (delayed, None)
    broken = pe_images.with_directory(data, 13, 0x7FFFF000, pe32_plus=pe32_plus)  # past the end of the file
    path = tmp_path / "broken-delay.dll"
    path.write_bytes(broken)
    for image in (zelvora.read(path), zelvora.read_from_buffer(broken)):
        assert image.layout is (Layout.PE32_PLUS if pe32_plus else Layout.PE32)
        assert (image.imports, image.delay_imports) == (imported, [])
        assert image.delay_imports_failure is Failure.OUTSIDE_FILE
        assert image.imphash == good.imphash == pefile_image(data=broken).imphash != ""
    assert zelvora.imphash(path) == zelvora.imphash_from_buffer(broken) == good.imphash
    copy = pickle.loads(pickle.dumps(zelvora.read(path)))
    assert copy.delay_imports_failure is Failure.OUTSIDE_FILE


@pytest.mark.parametrize("calls", [0, 1], ids=["read", "imphash"])
def test_a_file_that_cannot_be_opened_is_what_open_raises(tmp_path: Path, calls: int) -> None:
    for path in (tmp_path / "missing.dll", tmp_path, os.fsencode(tmp_path / "\udcff" / "x.dll")):
        with pytest.raises(OSError) as opened:
            open(path, "rb")
        with pytest.raises(zelvora.ImportListError) as caught:
            PATH_CALLS[calls](path)
        assert isinstance(caught.value, type(opened.value))
        assert (caught.value.reason, caught.value.path) == (Failure.NOT_OPENED, path)
        assert (caught.value.errno, caught.value.filename, str(caught.value)) == \
            (opened.value.errno, opened.value.filename, str(opened.value))


def test_paths_and_buffers_of_every_kind(tmp_path: Path) -> None:
    data, imported, _ = pe_images.image([KERNEL32], pe32_plus=True)
    path = tmp_path / "bild-\u00e4\udcff.dll"
    path.write_bytes(data)
    for given in (str(path), os.fsencode(path), path):
        assert zelvora.read(given).imports == imported
        assert zelvora.imphash(given) == zelvora.read(given).imphash
    for buffer in (data, bytearray(data), memoryview(b"\xff" + data)[1:]):
        assert zelvora.read_from_buffer(buffer).imports == imported
    for refused in (memoryview(data)[::2], data.decode("latin-1"), 7):
        for call in BUFFER_CALLS:
            with pytest.raises(TypeError):
                call(refused)  # type: ignore[arg-type]
    for call in PATH_CALLS:
        with pytest.raises(ValueError):
            call("image\0.dll")
        with pytest.raises(TypeError):
            call(7)  # type: ignore[arg-type]


def test_image_and_import() -> None:
    data, imported, delayed = pe_images.image([KERNEL32], [("alpha.dll", ["AlphaOne", 3])])
    image = zelvora.read_from_buffer(data)
    with pytest.raises(dataclasses.FrozenInstanceError):
        image.imphash = "0" * 32  # type: ignore[misc]
    assert Import._fields == ("module", "name", "ordinal", "hint", "iat_rva")
    by_name, by_ordinal = image.delay_imports
    assert (by_name.name, by_name.ordinal, by_ordinal.name, by_ordinal.hint) == ("AlphaOne", None, None, None)
    assert (by_name.hint, by_ordinal.ordinal) == (12, 3)  # image() gave hints 10 and 11 to KERNEL32's
    copy = pickle.loads(pickle.dumps(image))
    assert copy == image and type(copy.imports[0]) is Import and copy.layout is Layout.PE32
    assert [layout.value for layout in Layout] == ["PE32", "PE32+"]
