"""The scanner zelvora-scan (python3 -m zelvora) as its users run it, a whole process writing
to a file, over Wine's images of both layouts, on the CPUs this process may use:

- files per second with --jobs 1 (one process), --jobs 2 (two worker processes) and
  --jobs 2 --threads (two threads of one process), taking turns in every round, the folders
  named --passes times so that a run lasts long beside the interpreter's start; beside
  them, as the most that two CPUs give at that moment, two --jobs 1 scans at once, each
  over half of the folders' names;
- the resident memory of the scanner's processes over a scan of 100,000 files (a tree of
  hard links to the same images, made in a temporary folder), sampled every 10,000 lines
  of its output: the growth after a warm-up of 10,000 files.

    python3 bench/scan_bench.py [--cpus 2,3] [--rounds N] [--passes N] [--files N]

bench/python_bench.py runs it after its own figures, on its two CPUs. zelvora is the
interpreter's (a venv's python3 after pip install --no-build-isolation .). Prints the
figures; judges nothing.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FOLDERS = ["/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"]
SCANNER = [sys.executable, "-m", "zelvora", "--quiet"]
VARIANTS = {"--jobs 1": ["--jobs", "1"], "--jobs 2": ["--jobs", "2"], "--jobs 2 --threads": ["--jobs", "2", "--threads"]}


def seconds_of_scan(arguments: list[str], output: str) -> tuple[float, int]:
    """Wall time of one scan, its output to a file, and its number of lines."""
    with open(output, "wb") as out:
        start = time.perf_counter()
        subprocess.run([*SCANNER, *arguments], stdout=out, check=False)
        seconds = time.perf_counter() - start
    with open(output, "rb") as written:
        return seconds, sum(1 for _ in written)


def seconds_of_two_scans(arguments: list[str], halves: tuple[list[str], list[str]], output: str) -> tuple[float, int]:
    """Wall time of two scans at once, each over its half of the paths, and their lines."""
    outputs = [f"{output}.{index}" for index in (0, 1)]
    files = [open(name, "wb") for name in outputs]
    try:
        start = time.perf_counter()
        processes = [subprocess.Popen([*SCANNER, *arguments, *half], stdout=file) for half, file in zip(halves, files)]
        for process in processes:
            process.wait()
        seconds = time.perf_counter() - start
    finally:
        for file in files:
            file.close()
    lines = 0
    for name in outputs:
        with open(name, "rb") as written:
            lines += sum(1 for _ in written)
    return seconds, lines


def resident(pid: int) -> int:
    """Resident bytes of the process `pid` and of its children (the workers)."""
    total = 0
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            pids += [int(child) for child in children.read().split()]
    except OSError:
        pass
    for each in pids:
        try:
            with open(f"/proc/{each}/statm") as statm:
                total += int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except OSError:
            pass
    return total


def linked_tree(folder: str, files: int) -> list[str]:
    """`files` hard links to the images of FOLDERS, 1,000 to a directory; the paths to scan."""
    images = sorted(os.path.join(source, name) for source in FOLDERS for name in os.listdir(source)
                    if os.path.isfile(os.path.join(source, name)))
    for index in range(files):
        directory = os.path.join(folder, f"{index // 1000:04}")
        if index % 1000 == 0:
            os.mkdir(directory)
        os.link(images[index % len(images)], os.path.join(directory, f"{index:06}.dll"))
    return [folder]


def memory_of_scan(arguments: list[str], paths: list[str], files: int, every: int = 10000) -> list[int]:
    """The scanner's resident bytes (its workers' included) after every `every` lines."""
    samples = []
    with subprocess.Popen([*SCANNER, *arguments, *paths], stdout=subprocess.PIPE) as process:
        assert process.stdout is not None
        for number, _ in enumerate(process.stdout, 1):
            if number % every == 0 and number < files:
                samples.append(resident(process.pid))
    return samples


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="the scanner's benchmark")
    parser.add_argument("--cpus", help="the CPUs to run on, e.g. 2,3 (default: those allowed now)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds of the files-per-second figures")
    parser.add_argument("--passes", type=int, default=20, help="times each folder is named in one scan")
    parser.add_argument("--files", type=int, default=100000, help="files of the memory figure")
    options = parser.parse_args(argv)
    if options.cpus:
        os.sched_setaffinity(0, [int(cpu) for cpu in options.cpus.split(",")])
    import zelvora

    print(f"zelvora-scan of zelvora {zelvora.__version__} from {os.path.dirname(zelvora.__file__)}; "
          f"CPUs {sorted(os.sched_getaffinity(0))}; {options.rounds} rounds")
    scratch = tempfile.mkdtemp(prefix="zelvora-scan-bench-")
    try:
        output = os.path.join(scratch, "scan.jsonl")
        paths = FOLDERS * options.passes
        seconds_of_scan(["--jobs", "1", *FOLDERS], output)  # warms the page cache
        together = "two --jobs 1 at once, each on half"
        rates: dict[str, list[float]] = {name: [] for name in [*VARIANTS, together]}
        lines = 0
        for _ in range(options.rounds):
            for name, arguments in VARIANTS.items():
                seconds, lines = seconds_of_scan([*arguments, *paths], output)
                rates[name].append(lines / seconds)
            seconds, both = seconds_of_two_scans(["--jobs", "1"], (paths[0::2], paths[1::2]), output)
            rates[together].append(both / seconds)
        median = {name: statistics.median(values) for name, values in rates.items()}
        print()
        print(f"| zelvora-scan, {lines:,} files ({' and '.join(FOLDERS)}, each named {options.passes} times), "
              f"JSON to a file | files/s (median) | range | to --jobs 1, per round (median) |")
        print("|---|---:|---:|---:|")
        for name in rates:
            ratio = statistics.median(two / one for one, two in zip(rates["--jobs 1"], rates[name]))
            print(f"| {name} | {median[name]:,.0f} | {min(rates[name]):,.0f} to {max(rates[name]):,.0f} | "
                  f"{ratio:.2f} x |")

        tree = os.path.join(scratch, "tree")
        os.mkdir(tree)
        started = time.perf_counter()
        targets = linked_tree(tree, options.files)
        print(f"\n{options.files:,} hard links made in {time.perf_counter() - started:.1f} s")
        for name in ("--jobs 1", "--jobs 2"):
            samples = memory_of_scan(VARIANTS[name], targets, options.files)
            growth = [sample - samples[0] for sample in samples]
            print(f"{name}, {options.files:,} files: resident memory (workers included) after 10,000 files "
                  f"{samples[0] / 2**20:.2f} MiB, at {len(samples) * 10000:,} {samples[-1] / 2**20:.2f} MiB; "
                  f"growth after the warm-up {(samples[-1] - samples[0]) / 1024:.0f} KiB (most "
                  f"{max(growth) / 1024:.0f} KiB)")
    finally:
        shutil.rmtree(scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
