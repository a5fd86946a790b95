"""The Python package against its yardsticks, side by side in one run, pinned to two CPUs.

The lists, on Wine's 32-bit DLLs and programs (wine32):
- files per second in process: zelvora from one thread and from two, and pefile
  (fast_load=True, then the import directory alone, rendered as the same entries);
- a whole process doing the console's job (python_lister.py) against the console's zelvora,
  both writing to a file;
- the resident memory of a process before and after 100,000 calls, after a warm-up;
- the scanner zelvora-scan, by bench/scan_bench.py on the same two CPUs: --jobs 1 against
  --jobs 2, and its memory over a scan of 100,000 files.
The records, on Wine's 64-bit DLLs and programs (wine64), files per second in process:
- zelvora.read() against pefile (fast_load=True, then the import and delay-load directories);
- zelvora.imphash() against pefile's get_imphash() after the same load and parse.

    python3 bench/python_bench.py [--parts lists,records] [--console PATH] [--rounds N]
                                  [--passes N] [--calls N] [--cpus A,B]

zelvora is imported as the interpreter finds it (pip install --no-build-isolation . into a
venv, then the venv's python3). Prints the figures; judges nothing.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

import pefile

import zelvora

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_IMAGES = "/usr/lib/i386-linux-gnu/wine/i386-windows"
WINE64_IMAGES = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
IMPORT_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]
DELAY_IMPORT_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]


def listed_by_zelvora(path: str) -> list[str] | None:
    try:
        return zelvora.imports(path)
    except zelvora.ImportListError:
        return None


def listed_by_pefile(path: str) -> list[str] | None:
    """What a pipeline does with pefile: headers only, then the import directory alone."""
    try:
        image = pefile.PE(path, fast_load=True)
        image.parse_data_directories(directories=[IMPORT_DIRECTORY])
    except pefile.PEFormatError:
        return None
    entries = []
    for descriptor in getattr(image, "DIRECTORY_ENTRY_IMPORT", []):
        module = descriptor.dll.decode("latin-1")
        for function in descriptor.imports:
            text = function.name.decode("latin-1") if function.name else f"#{function.ordinal}"
            entries.append(f"{module}: {text}")
    image.close()
    return entries


def read_by_zelvora(path: str) -> zelvora.Image | None:
    try:
        return zelvora.read(path)
    except zelvora.ImportListError:
        return None


def hash_by_zelvora(path: str) -> str | None:
    try:
        return zelvora.imphash(path)
    except zelvora.ImportListError:
        return None


def parsed_by_pefile(path: str) -> pefile.PE | None:
    """What a pipeline does with pefile for the records: headers, then both import directories."""
    try:
        image = pefile.PE(path, fast_load=True)
        image.parse_data_directories(directories=[IMPORT_DIRECTORY, DELAY_IMPORT_DIRECTORY])
    except pefile.PEFormatError:
        return None
    return image


def read_by_pefile(path: str) -> zelvora.Image | None:
    """pefile's records as zelvora.Image, to check that both read the same."""
    image = parsed_by_pefile(path)
    if image is None:
        return None
    base = image.OPTIONAL_HEADER.ImageBase

    def records(descriptors) -> list[zelvora.Import]:
        return [zelvora.Import(descriptor.dll.decode("latin-1"),
                               None if entry.import_by_ordinal else entry.name.decode("latin-1"),
                               entry.ordinal if entry.import_by_ordinal else None,
                               None if entry.import_by_ordinal else entry.hint,
                               (entry.address - base) & 0xFFFFFFFF)
                for descriptor in descriptors for entry in descriptor.imports]

    read = zelvora.Image(zelvora.Layout.PE32_PLUS if image.OPTIONAL_HEADER.Magic == 0x20B else zelvora.Layout.PE32,
                         records(getattr(image, "DIRECTORY_ENTRY_IMPORT", [])),
                         records(getattr(image, "DIRECTORY_ENTRY_DELAY_IMPORT", [])), image.get_imphash())
    image.close()
    return read


def parse_by_pefile(path: str) -> None:
    image = parsed_by_pefile(path)
    if image is not None:
        image.close()


def hash_by_pefile(path: str) -> str | None:
    image = parsed_by_pefile(path)
    if image is None:
        return None
    imphash = image.get_imphash()
    image.close()
    return imphash


def seconds_to_list(paths: list[str], passes: int, threads: int, lister=listed_by_zelvora) -> float:
    """Wall time of `passes` passes over `paths`, each thread taking its own share of the
    files (as a pool hands out different files), all of its share in every pass."""
    def list_share(share: list[str]) -> None:
        for _ in range(passes):
            for path in share:
                lister(path)

    shares = [paths[index * len(paths) // threads:(index + 1) * len(paths) // threads] for index in range(threads)]
    start = time.perf_counter()
    if threads == 1:
        list_share(paths)
    else:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            list(pool.map(list_share, shares))
    return time.perf_counter() - start


def seconds_of_process(command: list[str], output: str) -> float:
    with open(output, "wb") as out:
        start = time.perf_counter()
        subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, check=True)
        return time.perf_counter() - start


MEMORY_PROGRAM = r"""
import sys, zelvora
paths, calls = sys.argv[1:-1], int(sys.argv[-1])
with open(paths[0], "rb") as file:
    data = file.read()
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096
def call(index):
    kind = index % 4
    try:
        if kind == 0: zelvora.imports(paths[index % len(paths)])
        elif kind == 1: zelvora.modules_from_buffer(memoryview(data))
        elif kind == 2: zelvora.imports("/no/such/image.dll")
        else: zelvora.imports_from_buffer(b"MZ" + bytes(100))
    except zelvora.ImportListError:
        pass
for index in range(10000): call(index)
before = resident()
for index in range(calls): call(index)
print(before, resident())
"""


def measure_records(rounds: int, passes: int) -> None:
    """zelvora.read() and zelvora.imphash() against pefile, on Wine's 64-bit images."""
    paths = sorted(glob.glob(f"{WINE64_IMAGES}/*.dll") + glob.glob(f"{WINE64_IMAGES}/*.exe"))
    if not paths:
        sys.exit(f"no images in {WINE64_IMAGES}: install wine64")
    print(f"records: {len(paths)} images in {WINE64_IMAGES}; {rounds} rounds")
    same = sum(read_by_zelvora(path) == read_by_pefile(path) for path in paths)  # also warms the cache
    print(f"pefile reads {same} of {len(paths)} images as zelvora.read() does, records and import hash")
    figures: dict[str, list[float]] = {name: [] for name in ("read", "pefile", "imphash", "pefile imphash",
                                                             "get_imphash alone")}
    parsed = [image for image in map(parsed_by_pefile, paths) if image is not None]
    # zelvora a third of the passes: pefile takes a hundred times as long per file.
    zelvora_passes = max(1, passes // 3)
    for _ in range(rounds):
        files = zelvora_passes * len(paths)
        figures["read"].append(files / seconds_to_list(paths, zelvora_passes, 1, read_by_zelvora))
        figures["pefile"].append(len(paths) / seconds_to_list(paths, 1, 1, parse_by_pefile))
        figures["imphash"].append(files / seconds_to_list(paths, zelvora_passes, 1, hash_by_zelvora))
        figures["pefile imphash"].append(len(paths) / seconds_to_list(paths, 1, 1, hash_by_pefile))
        start = time.perf_counter()
        for image in parsed:
            image.get_imphash()
        figures["get_imphash alone"].append(len(parsed) / (time.perf_counter() - start))
    median = {name: statistics.median(values) for name, values in figures.items()}
    print()
    print("| records in process, files per second (median) | files/s | range | ratio |")
    print("|---|---:|---:|---:|")
    for name, label, base in (("read", "zelvora.read()", "pefile"),
                              ("pefile", "pefile, fast_load + import and delay-load directories", None),
                              ("imphash", "zelvora.imphash()", "pefile imphash"),
                              ("pefile imphash", "pefile, the same + get_imphash()", None),
                              ("get_imphash alone", "pefile's get_imphash() alone, on images parsed before", None)):
        ratio = f"{median[name] / median[base]:.1f} x {base}" if base else ""
        print(f"| {label} | {median[name]:,.0f} | {min(figures[name]):,.0f} to {max(figures[name]):,.0f} | {ratio} |")
    # Each round's figures were taken a moment apart: their ratios are steadier on a busy machine.
    for name, base in (("read", "pefile"), ("imphash", "pefile imphash")):
        ratios = [mine / theirs for mine, theirs in zip(figures[name], figures[base])]
        print(f"{name} against {base}, each round's ratio: {min(ratios):.1f} to {max(ratios):.1f}, "
              f"median {statistics.median(ratios):.1f}")


def main() -> int:
    parser = argparse.ArgumentParser(description="the Python package's benchmark")
    parser.add_argument("--console", default=None, help="the console zelvora (default: the release build's)")
    parser.add_argument("--rounds", type=int, default=9, help="rounds of every measurement, taking turns")
    parser.add_argument("--passes", type=int, default=30, help="passes over the images per in-process figure")
    parser.add_argument("--calls", type=int, default=100000, help="calls of the memory figure")
    parser.add_argument("--cpus", help="the two CPUs to run on, e.g. 2,3 (default: the first two allowed)")
    parser.add_argument("--parts", default="lists,records", help="what to measure: lists, records or both")
    options = parser.parse_args()
    parts = set(options.parts.split(","))
    root = os.path.dirname(HERE)
    console = options.console or next(
        (path for path in (os.path.join(root, "build", preset, "console", "zelvora") for preset in ("release", "native"))
         if os.access(path, os.X_OK)), None)
    if console is None:
        sys.exit("no console zelvora: cmake --preset release && cmake --build --preset release -j4 --target zelvora")
    paths = sorted(glob.glob(f"{WINE_IMAGES}/*.dll") + glob.glob(f"{WINE_IMAGES}/*.exe"))
    if not paths:
        sys.exit(f"no images in {WINE_IMAGES}: install wine32")
    cpus = [int(cpu) for cpu in options.cpus.split(",")] if options.cpus else sorted(os.sched_getaffinity(0))[:2]
    os.sched_setaffinity(0, cpus)  # every figure on the same two CPUs, child processes too

    print(f"zelvora {zelvora.__version__} from {os.path.dirname(zelvora.__file__)}")
    if "records" in parts:
        measure_records(options.rounds, options.passes)
    if "lists" not in parts:
        return 0
    print()
    print(f"console: {console}")
    print(f"images: {len(paths)} in {WINE_IMAGES}; CPUs {cpus}; {options.rounds} rounds")
    agreeing = sum(listed_by_zelvora(path) == listed_by_pefile(path) for path in paths)  # also warms the cache
    print(f"pefile lists {agreeing} of {len(paths)} images as zelvora does")

    scratch = tempfile.mkdtemp(prefix="zelvora-python-bench-")
    python_command = [sys.executable, os.path.join(HERE, "python_lister.py"), *paths]
    console_command = [console, *paths]
    seconds_of_process(python_command, os.path.join(scratch, "python.txt"))
    seconds_of_process(console_command, os.path.join(scratch, "console.txt"))
    with open(os.path.join(scratch, "python.txt"), "rb") as a, open(os.path.join(scratch, "console.txt"), "rb") as b:
        same = a.read() == b.read()
    print(f"python_lister.py writes what the console writes: {'yes' if same else 'NO'}")

    figures: dict[str, list[float]] = {name: [] for name in
                                       ("one thread", "two threads", "pefile", "console", "python")}
    for _ in range(options.rounds):
        files = options.passes * len(paths)
        figures["one thread"].append(files / seconds_to_list(paths, options.passes, 1))
        figures["two threads"].append(files / seconds_to_list(paths, options.passes, 2))
        figures["pefile"].append(len(paths) / seconds_to_list(paths, 1, 1, listed_by_pefile))
        figures["console"].append(seconds_of_process(console_command, os.path.join(scratch, "console.txt")))
        figures["python"].append(seconds_of_process(python_command, os.path.join(scratch, "python.txt")))
    median = {name: statistics.median(values) for name, values in figures.items()}
    # Each round's two figures were taken a moment apart: their ratio is steadier than the
    # ratio of the medians on a busy machine.
    scaling = statistics.median(two / one for one, two in zip(figures["one thread"], figures["two threads"]))

    print()
    print("| in process, files per second (median) | files/s | range | ratio |")
    print("|---|---:|---:|---:|")
    for name, label, base in (("one thread", "zelvora, one thread", "pefile"),
                              ("two threads", "zelvora, two threads", "one thread"),
                              ("pefile", "pefile, fast_load + import directory", None)):
        ratio = f"{median[name] / median[base]:.2f} x {base}" if base else ""
        print(f"| {label} | {median[name]:,.0f} | {min(figures[name]):,.0f} to {max(figures[name]):,.0f} | {ratio} |")
    print(f"two threads against one, the median of each round's ratio: {scaling:.2f}")
    print()
    print("| whole process, all images, output to a file | ms (median) | range | ratio |")
    print("|---|---:|---:|---:|")
    for name, label in (("console", "console zelvora"), ("python", "python3 python_lister.py")):
        ratio = f"{median[name] / median['console']:.2f} x console"
        print(f"| {label} | {median[name] * 1000:.1f} | {min(figures[name]) * 1000:.1f} to "
              f"{max(figures[name]) * 1000:.1f} | {ratio} |")

    run = subprocess.run([sys.executable, "-c", MEMORY_PROGRAM, *paths, str(options.calls)],
                         capture_output=True, text=True, check=True)
    before, after = (int(value) for value in run.stdout.split())
    print()
    print(f"resident memory after a warm-up of 10,000 calls: {before / 2**20:.2f} MiB; after {options.calls:,} "
          f"more calls: {after / 2**20:.2f} MiB; growth {(after - before) / 1024:.0f} KiB")

    print()
    sys.path.insert(0, HERE)
    import scan_bench

    return scan_bench.main(["--cpus", ",".join(map(str, cpus)), "--rounds", str(options.rounds)])


if __name__ == "__main__":
    sys.exit(main())
