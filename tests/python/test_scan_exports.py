"""The scanner's exports, run as a process: --exports lines hold read_exports's records and
export hash, --exphash lines zelvora.exphash's and pefile's, every line its image's machine,
the order whatever --jobs is, and an export directory that cannot be read beside whole
imports."""

from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pefile
import pytest

import conftest
import pe_images
import zelvora
import zelvora.scan

HANG = 60  # turns a hang into a failure with a message; no test waits on a clock
WINE_KERNEL32 = {"PE32+": f"{conftest.WINE64_IMAGES_FOLDER}/kernel32.dll",
                 "PE32": f"{conftest.WINE_IMAGES_FOLDER}/kernel32.dll"}


def scan(*arguments: str) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([sys.executable, "-m", "zelvora", *arguments], capture_output=True, timeout=HANG)


def lines(output: bytes) -> list[dict]:
    return [json.loads(line) for line in output.decode("ascii").splitlines()]


def pefile_exphash(path: str) -> str:
    """pefile's export hash, its export directory alone parsed."""
    image = pefile.PE(path, fast_load=True)
    image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    return image.get_exphash()


def export_records(path: str) -> list[dict]:
    return [{"ordinal": entry.ordinal, "name": entry.name, "names": list(entry.names), "rva": entry.rva,
             "forwarder": entry.forwarder} for entry in zelvora.read_exports(path).exports]


@pytest.mark.parametrize("layout", sorted(WINE_KERNEL32))
def test_wines_kernel32_gives_the_records_of_read_exports(layout: str) -> None:
    path = WINE_KERNEL32[layout]
    exports = zelvora.read_exports(path)
    with_exports, plain = scan("--exports", path), scan(path)
    assert with_exports.returncode == plain.returncode == 0
    (record,) = lines(with_exports.stdout)
    (plain_record,) = lines(plain.stdout)
    assert len(record["exports"]) > 500
    assert record["exports"] == export_records(path)
    assert record["exphash"] == exports.exphash == pefile_exphash(path) != ""
    # Forwarders and functions by ordinal alone are there as read_exports has them.
    assert any(entry["forwarder"] for entry in record["exports"])
    # The default line's keys unchanged and first; the new ones after them, in this order.
    assert list(record) == [*plain_record, "exports", "exphash"]
    assert {key: record[key] for key in plain_record} == plain_record
    assert list(plain_record) == ["path", "layout", "imphash", "imports", "delay_imports", "machine"]
    assert (plain_record["layout"], plain_record["machine"]) == (layout, {"PE32+": "X64", "PE32": "X86"}[layout])
    # From Python: scan() gives the same record.
    assert list(zelvora.scan.scan([path], exports=True)) == [record]


# The line's machine is the COFF header's Machine by its zelvora.Machine name.
MACHINES = [(0x14C, "X86"), (0x8664, "X64"), (0xAA64, "ARM64"), (0x1C4, "ARMNT"), (0, "UNKNOWN"), (0x1234, "0x1234")]


def test_every_line_has_its_images_machine(tmp_path: Path) -> None:
    for machine, _ in MACHINES:
        (tmp_path / f"{machine:04x}.dll").write_bytes(
            pe_images.exports_image([0x1010], [("Only", 0)], machine=machine, pe32_plus=machine == 0x8664))
    run = scan("--jobs", "1", str(tmp_path))
    assert run.returncode == 0, run.stderr
    assert [(record["path"], record["machine"]) for record in lines(run.stdout)] == [
        (str(tmp_path / f"{machine:04x}.dll"), name) for machine, name in sorted(MACHINES)]
    assert [record["machine"] for record in zelvora.scan.scan([tmp_path], jobs=1)] == [
        name for _, name in sorted(MACHINES)]


@pytest.fixture(scope="module")
def folder(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Wine's DLLs of both widths that export most, an image without an export directory, one
    whose exports have no name, and a file that is no image."""
    top = tmp_path_factory.mktemp("exports")
    for width, source in (("64", conftest.WINE64_IMAGES_FOLDER), ("32", conftest.WINE_IMAGES_FOLDER)):
        for name in ("kernel32.dll", "kernelbase.dll", "ntdll.dll", "user32.dll", "msvcrt.dll", "gdi32.dll",
                     "advapi32.dll", "ucrtbase.dll", "notepad.exe"):
            shutil.copyfile(f"{source}/{name}", top / f"{width}-{name}")
    (top / "imports only.dll").write_bytes(pe_images.good())
    (top / "by ordinal.dll").write_bytes(pe_images.exports_image([0x1010, 0x1020], []))
    (top / "notes.txt").write_bytes(b"no image")
    return top


def test_exphash_lines_are_zelvora_exphash_and_pefiles(folder: Path) -> None:
    run = scan("--exphash", str(folder))
    assert run.returncode == 0, run.stderr
    assert run.stderr == b"zelvora-scan: 1 file skipped: not PE images\n"
    images = [item.path for item in zelvora.scan.walk([str(folder)]) if not item.path.endswith(".txt")]
    expected = [(zelvora.exphash(path), path) for path in images]
    assert [tuple(line.decode().split("\t")) for line in run.stdout.splitlines()] == expected
    assert [digest for digest, _ in expected] == [pefile_exphash(path) for path in images]
    hashes = [digest for digest, _ in expected]
    assert sum(digest != "" for digest in hashes) >= 16 and hashes.count("") >= 2  # programs and made images
    # --imphash is unchanged beside it.
    assert [line.split(b"\t")[0].decode() for line in scan("--imphash", str(folder)).stdout.splitlines()] == [
        zelvora.imphash(path) for path in images]


def test_an_image_without_exports_gives_empty_ones(folder: Path) -> None:
    run = scan("--exports", str(folder / "imports only.dll"))
    (record,) = lines(run.stdout)
    assert (run.returncode, record["exports"], record["exphash"]) == (0, [], "")
    assert record["imports"][0]["name"] == "ExitProcess"


@pytest.mark.parametrize("mode", [["--exports"], ["--exphash"]], ids=["exports", "exphash"])
def test_the_order_is_the_same_whatever_jobs_is(tmp_path: Path, folder: Path, mode: list[str]) -> None:
    # 200 images of their own exports besides the folder's: 14 batches, so 2 and 8 workers read.
    # Each has a function exported by ordinal alone (its last), and every third a second name
    # of its first.
    for index in range(200):
        names = [(f"Function{index}_{slot}", slot) for slot in range(index % 7)]
        if index % 3 == 0 and names:
            names.append((f"Alias{index}", 0))
        (tmp_path / f"{index:03}.dll").write_bytes(
            pe_images.exports_image([0x8000 + 16 * slot for slot in range(index % 7 + 1)], names,
                                    pe32_plus=index % 2 == 1, base=index))
    runs = {jobs: scan(*mode, "--all", "--jobs", jobs, str(folder), str(tmp_path)) for jobs in ("1", "2", "8")}
    assert runs["1"].returncode == 0, runs["1"].stderr
    for jobs, run in runs.items():
        assert run.stdout == runs["1"].stdout, f"--jobs {jobs}"
    assert len(runs["1"].stdout.splitlines()) == 200 + 18 + 3
    if mode == ["--exports"]:
        records = lines(runs["1"].stdout)
        assert list(zelvora.scan.scan([folder, tmp_path], jobs=2, exports=True)) == records
        made = [record for record in records if record["path"].startswith(str(tmp_path))]
        assert [record["exports"] for record in made] == [export_records(record["path"]) for record in made]
        assert made[3]["exports"][0]["names"] == ["Function3_0", "Alias3"]
        assert made[3]["exports"][-1] == {"ordinal": 3 + 3, "name": None, "names": [], "rva": 0x8030,
                                          "forwarder": None}


def broken_exports(pe32_plus: bool = False) -> bytes:
    """An image whose import directory is whole and whose export directory lies past the end
    of the file."""
    data = bytearray(pe_images.image([("KERNEL32.dll", ["ExitProcess", "GetLastError"])], pe32_plus=pe32_plus)[0])
    at = pe_images.NT_HEADERS + 24 + (112 if pe32_plus else 96)
    struct.pack_into("<II", data, at, 0x1000 + len(data), 40)
    return bytes(data)


@pytest.mark.parametrize("pe32_plus", [False, True], ids=["PE32", "PE32+"])
def test_a_broken_export_directory_beside_whole_imports(tmp_path: Path, pe32_plus: bool) -> None:
    path = tmp_path / "broken exports.dll"
    path.write_bytes(broken_exports(pe32_plus))
    with pytest.raises(zelvora.ImportListError) as raised:
        zelvora.read_exports(path)
    image = zelvora.read(path)
    run = scan("--exports", str(path))
    (record,) = lines(run.stdout)
    (plain,) = lines(scan(str(path)).stdout)
    assert run.returncode == 0, run.stderr
    assert record == {**plain, "exports_error": raised.value.reason.name,
                      "exports_message": str(zelvora.ImportListError(raised.value.reason))}
    assert list(record)[-2:] == ["exports_error", "exports_message"]
    assert [entry["name"] for entry in record["imports"]] == [entry.name for entry in image.imports]
    assert record["imphash"] == image.imphash != ""
    # The hash alone: "-", a failure.
    hashed = scan("--exphash", str(path))
    assert (hashed.returncode, hashed.stdout) == (1, b"-\t" + os.fsencode(path) + b"\n")
    assert list(zelvora.scan.scan([path], exports=True)) == [record]


def test_the_hash_modes_and_exports_exclude_each_other(tmp_path: Path) -> None:
    for pair in (("--exports", "--imphash"), ("--exphash", "--imphash"), ("--exports", "--exphash")):
        run = scan(*pair, str(tmp_path))
        assert run.returncode == 2
        assert b"not allowed with argument" in run.stderr
