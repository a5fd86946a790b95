#!/bin/bash
# The image import reader's speed, side by side in one run, on Wine's x86_64 (PE32+) images
# (every file of the folder; 694 on Debian 12's Wine 8):
# - the records of every image in one process: ReadImageImports (zelvora_image_imports_bench
#   --records) against the C floor that reads the same fields the same way, pread in blocks of
#   4 KiB (zelvora_floor --records), both from the release preset; the floor without and with
#   the one step it leaves out, the fstat at the end of each file by which the reader tells a
#   file changed during the call. Passes over the files timed within each process, the
#   programs taking turns, ROUNDS rounds of 15 passes: the medians of the passes of all rounds;
# - the import hash of every image, in files per second: ReadImageImports + ComputeImportHash
#   (timed in the process, and the whole process), pefile 2023.2.7 (fast_load, the import
#   directory, get_imphash(); timed in the process, imports of the module left out) and YARA
#   4.2's pe.imphash() (the whole yara process over the list of files, one thread).
# Prints a table; takes about a minute.
#   bench/image_imports.sh [--quick] [BUILD]     (BUILD: a release build, default build/bench-release)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=7
if [[ ${1:-} == --quick ]]; then
    rounds=2
    shift
fi
build=${1:-build/bench-release}
folder=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
mapfile -t images < <(find "$folder" -maxdepth 1 -type f | sort)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-image-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cmake --preset release -B "$build" -DZELVORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target zelvora_floor zelvora_image_imports_bench >/dev/null
floor=$build/bench/zelvora_floor
ours=$build/bench/zelvora_image_imports_bench
# The same number of records from both, or the comparison means nothing.
[[ $("$floor" --records "${images[@]}" | cut -d, -f1) == "$("$ours" --records "${images[@]}" | cut -d, -f1)" ]] ||
    { echo "the floor and the reader count different records" >&2; exit 1; }

# Pass times (microseconds) of each program, rounds taking turns.
median_pass() { sed -n 's/.*median pass \([0-9]*\) us.*/\1/p'; }
: >"$scratch/floor" >"$scratch/checked" >"$scratch/records" >"$scratch/hash"
for ((round = 0; round < rounds; round++)); do
    "$floor" --records --passes 15 "${images[@]}" | median_pass >>"$scratch/floor"
    "$floor" --records --check-after --passes 15 "${images[@]}" | median_pass >>"$scratch/checked"
    "$ours" --records --passes 15 "${images[@]}" | median_pass >>"$scratch/records"
    "$ours" --hash --passes 15 "${images[@]}" | median_pass >>"$scratch/hash"
done

printf '%s\n' "${images[@]}" >"$scratch/list"
printf 'import "pe"\nimport "console"\nrule imphash { condition: console.log(pe.imphash()) }\n' >"$scratch/rule.yar"
pefile_us=$(/usr/bin/python3 - "$scratch/list" <<'PYTHON'
import sys, time
import pefile
entry = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]
paths = [p for p in open(sys.argv[1]).read().split("\n") if p]
start = time.perf_counter()
for path in paths:
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[entry])
    pe.get_imphash()
print(int((time.perf_counter() - start) * 1e6))
PYTHON
)
process_ms() {
    hyperfine -N --warmup 2 --runs "$1" --export-json "$scratch/run.json" "$2" >/dev/null 2>&1
    /usr/bin/python3 -c 'import json, sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' \
        "$scratch/run.json"
}
yara_ms=$(process_ms 10 "yara --threads=1 --scan-list $scratch/rule.yar $scratch/list")
ours_process_ms=$(process_ms 20 "$ours --hash ${images[*]}")
/usr/bin/python3 - "${#images[@]}" "$scratch" "$pefile_us" "$yara_ms" "$ours_process_ms" <<'PYTHON'
import statistics, sys
count, scratch = int(sys.argv[1]), sys.argv[2]
pefile_ms, yara_ms, process_ms = int(sys.argv[3]) / 1000, float(sys.argv[4]), float(sys.argv[5])
median = lambda name: statistics.median(int(v) for v in open(f"{scratch}/{name}").read().split()) / 1000
floor, checked, records, hashed = (median(n) for n in ("floor", "checked", "records", "hash"))
rate = lambda ms: f"{count / (ms / 1000):,.0f}"
print(f"| {count} Wine x86_64 images | time | files/s | ratio |")
print("|---|---:|---:|---:|")
print(f"| records: C floor, pread in 4 KiB blocks (`zelvora_floor --records`) | {floor:.1f} ms | {rate(floor)} | 1.00 |")
print(f"| records: the same floor with an fstat after each file (`--check-after`) | {checked:.1f} ms | {rate(checked)} | {checked / floor:.2f} |")
print(f"| records: `ReadImageImports` | {records:.1f} ms | {rate(records)} | {records / floor:.2f} x the floor, {records / checked:.2f} x the floor with its fstat |")
print(f"| import hash: `ReadImageImports` + `ComputeImportHash`, in the process | {hashed:.1f} ms | {rate(hashed)} | 1.00 |")
print(f"| import hash: the same, the whole process (`zelvora_image_imports_bench --hash`) | {process_ms:.1f} ms | {rate(process_ms)} | {process_ms / hashed:.2f} |")
print(f"| import hash: YARA 4.2 `pe.imphash()`, the whole process, one thread | {yara_ms:.1f} ms | {rate(yara_ms)} | ours is {yara_ms / process_ms:.0f} x faster (whole processes) |")
print(f"| import hash: pefile 2023.2.7 `get_imphash()`, in the process | {pefile_ms:.1f} ms | {rate(pefile_ms)} | ours is {pefile_ms / hashed:.0f} x faster (in the process) |")
PYTHON
