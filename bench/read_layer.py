#!/usr/bin/python3
"""The part of bench/run.sh that shows what reading files with pread costs against the floor,
which maps them: the console over many files in one process, and one image per process, with
the same images, commands and rounds as measure.py. Beside them, when --before is given, a
zelvora built from an earlier tree (the one that mapped its files), run in the same rounds.

    bench/read_layer.py --build build/bench-release [--before OTHER/console/zelvora]
                        [--out build/bench-read-layer-out] [--quick]

The builds must exist: cmake --preset release -B build/bench-release -DZELVORA_BUILD_TESTS=OFF
and cmake --build build/bench-release --target zelvora zelvora_floor zelvora_make_corpus.
Prints the figures; judges nothing."""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402

BEFORE = "zelvora before"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the release build directory")
    parser.add_argument("--before", help="a zelvora program of an earlier tree, measured beside")
    parser.add_argument("--out", default="build/bench-read-layer-out", help="scratch directory for the images")
    parser.add_argument("--quick", action="store_true", help="fewer runs, for trying the script")
    arguments = parser.parse_args()
    # measure.py's own options: its one-process rows measure an extra zelvora under the name of
    # the shared-run-time build; here that place takes the earlier tree's program.
    options = argparse.Namespace(build=arguments.build, out=arguments.out, quick=arguments.quick,
                                 keep=False, viewer=None,
                                 shared_zelvora=arguments.before and os.path.abspath(arguments.before))
    bench = measure.Bench(options)
    if arguments.before:
        bench.tools[BEFORE] = [os.path.abspath(arguments.before)]
    try:
        print("making the images", flush=True)
        bench.make_corpora()
        # Many files in one process: the peers are left out, they only take time here.
        for peer in ("llvm-readobj", "objdump"):
            del bench.tools[peer]
        print("console, whole process", flush=True)
        bench.console_comparison()
        bench.tools["llvm-readobj"] = [bench.readobj, "--coff-imports"]
        bench.tools["objdump"] = [bench.objdump, "-p"]
        print("console, one process per image", flush=True)
        bench.processes()
    finally:
        bench.remove_corpora()
        shutil.rmtree(bench.out, ignore_errors=True)

    print("\nmany files, one process: median ms (ratio to floor)")
    for row in bench.results["console"]:
        floor = row["floor"]
        cells = [f"{tool} {row[tool] * 1e3:.2f} ({row[tool] / floor:.3f})"
                 for tool in ("zelvora", BEFORE, "floor+list") if tool in row]
        cpu = row["cpu"]
        print(f"  {row['corpus']}: floor {floor * 1e3:.2f}; " + "; ".join(cells) +
              f"; CPU zelvora/floor {cpu['zelvora'] / cpu['floor']:.3f}")
    print("\none image per process: median ms (ratio to floor)")
    for row in bench.results["processes"]:
        times = row["times"]
        floor = times["floor"]
        renamed = {"zelvora, shared run times": BEFORE}
        cells = [f"{renamed.get(tool, tool)} {seconds * 1e3:.2f} ({seconds / floor:.3f})"
                 for tool, seconds in times.items() if tool in ("zelvora", "zelvora, shared run times", "floor+list")]
        print(f"  {row['label']}: floor {floor * 1e3:.2f}; " + "; ".join(cells))


if __name__ == "__main__":
    main()
