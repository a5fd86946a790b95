"""read_exports() and exphash(): the exports and the export hash of images of both layouts,
equal to pefile's DIRECTORY_ENTRY_EXPORT.symbols and get_exphash() on real images (Wine's of
both widths, MinGW-w64's run time) and to the C++ reader's (image_exports_lister) on those
and the fuzz seeds; buffers as files; images made here for each rule; the failures; the
Exports, Export and Machine types, and the machine of read()'s Image."""

from __future__ import annotations

import dataclasses
import os
import pickle
import struct
import subprocess
from pathlib import Path

import pefile
import pytest

import conftest
import pe_images
import zelvora
from zelvora import Export, Exports, Failure, Layout, Machine

PEFILE_SETS = {
    "Wine x86_64": conftest.wine64_images,
    "Wine i386": conftest.wine_images,
    "MinGW-w64 run time": conftest.mingw_runtime_images,
}
READER_SETS = {**PEFILE_SETS, "fuzz seeds": conftest.fuzz_seeds}
EXPORT_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]

# A row as pefile lists an export: one per name, one for a function without a name.
Row = tuple[int, "str | None", int, "str | None"]


def rows(exports: Exports) -> list[Row]:
    return sorted(((export.ordinal, name, export.rva, export.forwarder)
                   for export in exports.exports for name in (export.names or (None,))),
                  key=repr)


def pefile_view(path: str | None = None, data: bytes | None = None) -> tuple[list[Row], str, int, bool]:
    """pefile's rows, export hash, machine and DLL bit, from the export directory alone."""
    image = pefile.PE(path, data=data, fast_load=True)
    try:
        image.parse_data_directories(directories=[EXPORT_DIRECTORY])
        directory = getattr(image, "DIRECTORY_ENTRY_EXPORT", None)
        found = [(symbol.ordinal, None if symbol.name is None else symbol.name.decode("latin-1"), symbol.address,
                  None if symbol.forwarder is None else symbol.forwarder.decode("latin-1"))
                 for symbol in getattr(directory, "symbols", [])]
        return sorted(found, key=repr), image.get_exphash(), image.FILE_HEADER.Machine, image.is_dll()
    finally:
        image.close()


@pytest.mark.parametrize("image_set", PEFILE_SETS)
def test_exports_and_hash_as_pefile_gives_them(image_set: str) -> None:
    paths = PEFILE_SETS[image_set]()
    differ = []
    forwarders = hashes = 0
    for path in paths:
        exports = zelvora.read_exports(path)
        found = rows(exports), exports.exphash, exports.machine, exports.is_dll
        if found != pefile_view(path):
            differ.append(path)
        forwarders += sum(export.forwarder is not None for export in exports.exports)
        hashes += exports.exphash != ""
    assert not differ, f"{len(differ)} of {len(paths)} images export otherwise than pefile reads them: {differ[:5]}"
    # What the comparison covered: forwarders and hashes where Wine has them.
    if image_set.startswith("Wine"):
        assert forwarders > 1000 and hashes > 500, (forwarders, hashes)


@pytest.mark.parametrize("width", ["x86_64", "i386"])
def test_wines_kernel32(width: str) -> None:
    folder = conftest.WINE64_IMAGES_FOLDER if width == "x86_64" else conftest.WINE_IMAGES_FOLDER
    path = os.path.join(folder, "kernel32.dll")
    exports = zelvora.read_exports(path)
    counts = {"x86_64": (1314, 99, Machine.X64, Layout.PE32_PLUS), "i386": (1483, 243, Machine.X86, Layout.PE32)}
    assert (len(exports.exports), sum(export.forwarder is not None for export in exports.exports),
            exports.machine, exports.layout) == counts[width]
    assert (exports.name, exports.ordinal_base, exports.is_dll) == ("KERNEL32.dll", 1, True)
    assert exports.exphash == zelvora.exphash(path) == pefile.PE(path).get_exphash()
    image = zelvora.read(path)
    assert (image.machine, image.is_dll) == (exports.machine, True)


def rendered(path: str) -> bytes:
    """What image_exports_lister prints for the image, from read_exports(); without its
    directory line's counts and the forwarders' parts, which Exports has not."""
    try:
        exports = zelvora.read_exports(path)
    except zelvora.ImportListError as error:
        return b"failure\t" + os.fsencode(path) + b"\t" + str(zelvora.ImportListError(error.reason)).encode() + b"\n"
    out = [b"image\t%s\t%s\t0x%04x\n" % (os.fsencode(path), b"pe32+" if exports.layout is Layout.PE32_PLUS else b"pe32",
                                          exports.machine)]
    out.append(b"exphash\t" + (exports.exphash.encode() or b"-") + b"\n")
    for export in exports.exports:
        for name in export.names or ("",):
            out.append(b"export\t%d\t0x%x\t%s\t%s\n" % (export.ordinal, export.rva, name.encode("latin-1"),
                                                          (export.forwarder or "").encode("latin-1")))
    return b"".join(out)


@pytest.mark.parametrize("image_set", READER_SETS)
def test_exports_as_the_reader_gives_them(exports_lister: str, image_set: str) -> None:
    paths = READER_SETS[image_set]()
    run = subprocess.run([exports_lister, *paths], stdout=subprocess.PIPE, check=False)
    assert run.returncode in (0, 1)
    printed = []
    for line in run.stdout.splitlines(keepends=True):
        fields = line.rstrip(b"\n").split(b"\t")
        if fields[0] == b"image":
            printed.append(b"\t".join(fields[:4]) + b"\n")
        elif fields[0] == b"export":
            printed.append(b"\t".join(fields[:5]) + b"\n")
        elif fields[0] in (b"exphash", b"failure"):
            printed.append(line)
    assert b"".join(rendered(path) for path in paths) == b"".join(printed)


@pytest.mark.parametrize("image_set", READER_SETS)
def test_buffers_read_as_files_do(image_set: str) -> None:
    for path in READER_SETS[image_set]():
        with open(path, "rb") as file:
            data = file.read()
        try:
            exports = zelvora.read_exports(path)
        except zelvora.ImportListError as error:
            for call, argument in ((zelvora.read_exports_from_buffer, data), (zelvora.exphash, path),
                                   (zelvora.exphash_from_buffer, data)):
                with pytest.raises(zelvora.ImportListError) as caught:
                    call(argument)
                assert caught.value.reason is error.reason, path
            continue
        assert zelvora.read_exports_from_buffer(data) == exports, path
        assert zelvora.exphash(path) == zelvora.exphash_from_buffer(memoryview(data)) == exports.exphash, path


# Images made for one rule each: exports_image()'s arguments, and the records they give.
MADE_IMAGES: dict[str, tuple[list[pe_images.Slot], list[tuple[bytes | str, int]], dict[str, object], list[Export]]] = {
    "two names, none, an empty slot": (
        [0x2000, 0, 0x2010, 0x2020], [("Zeta", 0), ("Alpha", 0), ("Middle", 2)], {"base": 5},
        [Export(5, "Zeta", ("Zeta", "Alpha"), 0x2000, None), Export(7, "Middle", ("Middle",), 0x2010, None),
         Export(8, None, (), 0x2020, None)]),
    "forwarders by name, by ordinal, without a dot": (
        ["NTDLL.RtlAllocateHeap", "MOD.#12", "nodot"], [("HeapAlloc", 0)], {"pe32_plus": True},
        [Export(1, "HeapAlloc", ("HeapAlloc",), -1, "NTDLL.RtlAllocateHeap"), Export(2, None, (), -1, "MOD.#12"),
         Export(3, None, (), -1, "nodot")]),
    "the file's bytes as Latin-1": (
        [0x2000], [(b"\xe4\xff\x01name", 0)], {"dll_name": b"\xc9t\xe9.dll"},
        [Export(1, "\xe4\xff\x01name", ("\xe4\xff\x01name",), 0x2000, None)]),
    "ordinals past 32 bits": ([0x2000, 0x2010], [], {"base": 0xFFFFFFFF},
                              [Export(0xFFFFFFFF, None, (), 0x2000, None), Export(0x100000000, None, (), 0x2010, None)]),
    "nothing exported": ([], [], {}, []),
}


@pytest.mark.parametrize("case", MADE_IMAGES)
def test_made_images_read_as_made(tmp_path: Path, case: str) -> None:
    slots, names, options, expected = MADE_IMAGES[case]
    data = pe_images.exports_image(slots, names, **options)  # type: ignore[arg-type]
    path = tmp_path / "exports.dll"
    path.write_bytes(data)
    exports = zelvora.read_exports(path)
    assert zelvora.read_exports_from_buffer(data) == exports
    # A forwarder's RVA is where the builder put its text: inside the directory.
    assert [export._replace(rva=-1) if export.forwarder else export for export in exports.exports] == expected
    assert all(type(export) is Export and type(export.names) is tuple for export in exports.exports)
    dll_name = options.get("dll_name", "sample.dll")
    assert exports.name == (dll_name.decode("latin-1") if isinstance(dll_name, bytes) else dll_name)
    assert exports.ordinal_base == options.get("base", 1)
    assert exports.layout is (Layout.PE32_PLUS if options.get("pe32_plus") else Layout.PE32)
    # Against pefile on the same bytes; the hash too ("" with no name).
    pe_rows, pe_hash, pe_machine, pe_dll = pefile_view(data=data)
    if case == "the file's bytes as Latin-1":
        # The difference on purpose: pefile drops a name of bytes outside its set; the
        # hash follows pefile's rule all the same (such a name ends its list: "").
        assert (pe_rows, pe_hash) == ([(1, None, 0x2000, None)], "")
    else:
        assert rows(exports) == pe_rows
        assert (exports.exphash == "") == (not names)
    assert exports.exphash == pe_hash == zelvora.exphash(path)
    assert (exports.machine, exports.is_dll) == (pe_machine, pe_dll)


@pytest.mark.parametrize("machine", [Machine.X86, Machine.X64, Machine.ARM64, Machine.ARMNT, Machine.ARM64EC,
                                     Machine.ARM64X, Machine.CHPE_X86, Machine.UNKNOWN, 0x1234, 0xFFFF])
@pytest.mark.parametrize("dll", [True, False], ids=["DLL", "program"])
def test_the_machine_and_the_dll_bit_of_exports_and_imports(machine: int, dll: bool) -> None:
    data = pe_images.exports_image([0x2000], [("F", 0)], machine=machine, dll=dll)
    for given in (zelvora.read_exports_from_buffer(data), zelvora.read_from_buffer(data)):
        assert type(given.machine) is Machine and given.machine == machine
        assert given.is_dll is dll
    kept = zelvora.read_from_buffer(data).machine
    assert kept.name == (machine.name if isinstance(machine, Machine) else f"0x{machine:04X}")
    assert pickle.loads(pickle.dumps(kept)) == kept and type(pickle.loads(pickle.dumps(kept))) is Machine


def test_machine_values() -> None:
    assert {machine.name: machine.value for machine in Machine} == {
        "UNKNOWN": 0, "X86": 0x14C, "X64": 0x8664, "ARM": 0x1C0, "ARMNT": 0x1C4, "ARM64": 0xAA64,
        "ARM64EC": 0xA641, "ARM64X": 0xA64E, "CHPE_X86": 0x3A64}
    assert Machine(0x8664) is Machine.X64 and Machine(0x14C) == 332
    assert repr(Machine(0x1C2)) == "<Machine.0x01C2: 450>"
    for refused in (-1, 0x10000, True, "0x8664", 1.0):
        with pytest.raises(ValueError):
            Machine(refused)


GOOD = pe_images.exports_image([0x2000, "NTDLL.Foo"], [("Alpha", 0), ("Beta", 1)])
NAME_FIELD = 0x200 + 12  # the export directory's Name, at the start of the section's data
# Bytes that cannot be read, and the reason, as read() gives them.
FAILURES = {
    "nothing": (b"", Failure.NO_DOS_SIGNATURE),  # as a file: NOT_MAPPED
    "one byte": (b"M", Failure.NO_DOS_SIGNATURE),
    "no MZ": (b"ZM" + GOOD[2:], Failure.NO_DOS_SIGNATURE),
    "no PE signature there": (GOOD[:pe_images.NT_HEADERS] + b"PX" + GOOD[pe_images.NT_HEADERS + 2:],
                              Failure.NO_PE_SIGNATURE),
    "the DLL's name outside the file": (GOOD[:NAME_FIELD] + struct.pack("<I", 0x7FFFF000) + GOOD[NAME_FIELD + 4:],
                                        Failure.OUTSIDE_FILE),
    "cut in a name": (GOOD[:-3], Failure.OUTSIDE_FILE),
}
PATH_CALLS = [zelvora.read_exports, zelvora.exphash]
BUFFER_CALLS = [zelvora.read_exports_from_buffer, zelvora.exphash_from_buffer]


@pytest.mark.parametrize("case", FAILURES)
@pytest.mark.parametrize("calls", [0, 1], ids=["read_exports", "exphash"])
def test_failures(tmp_path: Path, case: str, calls: int) -> None:
    data, reason = FAILURES[case]
    path = tmp_path / "image.dll"
    path.write_bytes(data)
    with pytest.raises(zelvora.ImportListError) as from_file:
        PATH_CALLS[calls](path)
    assert (from_file.value.reason, from_file.value.path) == (Failure.NOT_MAPPED if not data else reason, path)
    assert not isinstance(from_file.value, OSError)
    with pytest.raises(zelvora.ImportListError) as from_buffer:
        BUFFER_CALLS[calls](data)
    assert (from_buffer.value.reason, from_buffer.value.path) == (reason, None)


@pytest.mark.parametrize("calls", [0, 1], ids=["read_exports", "exphash"])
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
    path = tmp_path / "bild-\u00e4\udcff.dll"
    path.write_bytes(GOOD)
    expected = zelvora.read_exports_from_buffer(GOOD)
    for given in (str(path), os.fsencode(path), path):
        assert zelvora.read_exports(given) == expected
        assert zelvora.exphash(given) == expected.exphash != ""
    for buffer in (GOOD, bytearray(GOOD), memoryview(b"\xff" + GOOD)[1:]):
        assert zelvora.read_exports_from_buffer(buffer) == expected
    for refused in (memoryview(GOOD)[::2], GOOD.decode("latin-1"), 7):
        for call in BUFFER_CALLS:
            with pytest.raises(TypeError):
                call(refused)  # type: ignore[arg-type]
    for call in PATH_CALLS:
        with pytest.raises(ValueError):
            call("image\0.dll")
        with pytest.raises(TypeError):
            call(7)  # type: ignore[arg-type]


def test_exports_and_export() -> None:
    exports = zelvora.read_exports_from_buffer(GOOD)
    with pytest.raises(dataclasses.FrozenInstanceError):
        exports.exphash = "0" * 64  # type: ignore[misc]
    assert Export._fields == ("ordinal", "name", "names", "rva", "forwarder")
    assert [field.name for field in dataclasses.fields(Exports)] == \
        ["name", "ordinal_base", "machine", "is_dll", "exports", "exphash", "layout"]
    copy = pickle.loads(pickle.dumps(exports))
    assert copy == exports and type(copy.exports[0]) is Export and copy.machine is Machine.X86
    image = zelvora.read_from_buffer(GOOD)
    assert pickle.loads(pickle.dumps(image)) == image
    # An Image made without the new fields, as before they were there.
    assert zelvora.Image(Layout.PE32, [], [], "") == zelvora.Image(Layout.PE32, [], [], "", None, Machine.UNKNOWN, False)
