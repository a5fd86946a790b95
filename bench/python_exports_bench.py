"""The Python package's export reader against pefile, side by side in one run.

On Wine's x86_64 DLLs (or the images given), files per second in process, the rounds taking
turns over the measurements:
- zelvora.read_exports(path) against pefile as pipelines use it for the exports
  (fast_load=True, then parse_data_directories for the export directory alone);
- zelvora.exphash(path) against pefile's get_exphash() after the same load and parse.
Before the rounds, every image's number of exports and export hash are compared with
pefile's. A package without read_exports (or exphash) is said to be so, and that part is
skipped: the script then exits 0, as there is nothing of the package's to measure.

    python3 bench/python_exports_bench.py [--rounds N] [--passes N] [IMAGE...]

zelvora is imported as the interpreter finds it (pip install --no-build-isolation . into a
venv, then the venv's python3). Prints the figures; judges nothing.
"""

from __future__ import annotations

import argparse
import glob
import statistics
import sys
import time

import pefile

WINE64_IMAGES = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
EXPORT_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]


def parsed_by_pefile(path: str) -> pefile.PE | None:
    """What a pipeline does with pefile for the exports: headers, then the export directory."""
    try:
        image = pefile.PE(path, fast_load=True)
        image.parse_data_directories(directories=[EXPORT_DIRECTORY])
    except pefile.PEFormatError:
        return None
    return image


def parse_by_pefile(path: str) -> None:
    image = parsed_by_pefile(path)
    if image is not None:
        image.close()


def hash_by_pefile(path: str) -> str | None:
    image = parsed_by_pefile(path)
    if image is None:
        return None
    exphash = image.get_exphash()
    image.close()
    return exphash


def count_by_pefile(path: str) -> int | None:
    """pefile's exports: one symbol per name and per unnamed ordinal, so its distinct ordinals."""
    image = parsed_by_pefile(path)
    if image is None:
        return None
    directory = getattr(image, "DIRECTORY_ENTRY_EXPORT", None)
    count = len({symbol.ordinal for symbol in directory.symbols}) if directory else 0
    image.close()
    return count


def files_per_second(paths: list[str], passes: int, call) -> float:
    start = time.perf_counter()
    for _ in range(passes):
        for path in paths:
            call(path)
    return passes * len(paths) / (time.perf_counter() - start)


def measure(zelvora, paths: list[str], rounds: int, passes: int) -> None:
    failure = getattr(zelvora, "ImportListError", Exception)

    def read(path: str):
        try:
            return zelvora.read_exports(path)
        except failure:
            return None

    def exphash(path: str) -> str | None:
        try:
            return zelvora.exphash(path)
        except failure:
            return None

    parts = []  # (name, label, zelvora's call, pefile's name, label, call)
    if hasattr(zelvora, "read_exports"):
        parts.append(("read_exports", "zelvora.read_exports()", read,
                      "pefile", "pefile, fast_load + export directory", parse_by_pefile))
        counted = read_exports_agree = 0
        for path in paths:  # also warms the cache
            exports = read(path)
            counted += exports is not None
            read_exports_agree += exports is not None and len(exports.exports) == count_by_pefile(path)
        print(f"pefile counts as many exports as zelvora.read_exports() in {read_exports_agree} of {len(paths)} "
              f"images ({counted} read)")
    else:
        print("read_exports: skipped: the package has no read_exports")
    if hasattr(zelvora, "exphash"):
        parts.append(("exphash", "zelvora.exphash()", exphash,
                      "pefile exphash", "pefile, the same + get_exphash()", hash_by_pefile))
        same = sum(exphash(path) == hash_by_pefile(path) for path in paths)
        print(f"pefile gives {same} of {len(paths)} images the export hash that zelvora.exphash() gives")
    else:
        print("exphash: skipped: the package has no exphash")
    if not parts:
        return

    figures: dict[str, list[float]] = {}
    for _ in range(rounds):
        for name, _, call, base, _, base_call in parts:
            figures.setdefault(name, []).append(files_per_second(paths, passes, call))
            # pefile one pass: it takes a hundred times as long per file.
            figures.setdefault(base, []).append(files_per_second(paths, 1, base_call))
    median = {name: statistics.median(values) for name, values in figures.items()}
    print()
    print("| exports in process, files per second (median) | files/s | range | ratio |")
    print("|---|---:|---:|---:|")
    for name, label, _, base, base_label, _ in parts:
        print(f"| {label} | {median[name]:,.0f} | {min(figures[name]):,.0f} to {max(figures[name]):,.0f} | "
              f"{median[name] / median[base]:.1f} x {base} |")
        print(f"| {base_label} | {median[base]:,.0f} | {min(figures[base]):,.0f} to {max(figures[base]):,.0f} | |")
    # Each round's figures were taken a moment apart: their ratios are steadier on a busy machine.
    for name, _, _, base, _, _ in parts:
        ratios = [mine / theirs for mine, theirs in zip(figures[name], figures[base])]
        print(f"{name} against {base}, each round's ratio: {min(ratios):.1f} to {max(ratios):.1f}, "
              f"median {statistics.median(ratios):.1f}")


def main(arguments: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="the Python package's export reader against pefile")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of every measurement, taking turns")
    parser.add_argument("--passes", type=int, default=10, help="passes over the images per zelvora figure")
    parser.add_argument("images", nargs="*", help=f"the images (default: the DLLs in {WINE64_IMAGES})")
    options = parser.parse_args(arguments)
    paths = options.images or sorted(glob.glob(f"{WINE64_IMAGES}/*.dll"))
    if not paths:
        sys.exit(f"no images in {WINE64_IMAGES}: install wine64")
    try:
        import zelvora
    except ImportError as error:
        print(f"skipped: {sys.executable} finds no package zelvora ({error})")
        return 0
    print(f"exports: zelvora {getattr(zelvora, '__version__', '?')} from {zelvora.__file__}; {len(paths)} images; "
          f"{options.rounds} rounds")
    measure(zelvora, paths, options.rounds, options.passes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
