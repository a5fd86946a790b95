#!/bin/bash
# The image export reader's speed, side by side in one run, on Wine's x86_64 (PE32+) DLLs
# (every *.dll of the folder; 545 of its 694 files on Debian 12's Wine 8):
# - the records of every DLL in one process: ReadImageExports (zelvora_image_exports_bench
#   --records) against the plain C floor that reads the same fields into the same records
#   (zelvora_exports_floor): with pread in blocks of 4 KiB as the reader reads (the cheapest
#   way found), the same with the fstat after each file by which the reader tells a file
#   changed during the call (--check-after), and reading the export directory's whole range in
#   one pread (--whole-range).
#   Before the rounds both print every record (--print) and must print the same bytes; the
#   timed passes print nothing. Passes over the files timed within each process, the programs
#   taking turns, ROUNDS rounds of 15 passes: the medians of the passes of all rounds;
# - the export hash of every DLL, in files per second: ReadImageExports + ComputeExportHash
#   (timed in the process) against pefile 2023.2.7 (fast_load, the export directory,
#   get_exphash(); one pass a round, timed in the Python process, its start and `import pefile`
#   left out), after a check that both give every DLL the same hash; beside them the floor's
#   export hash (zelvora_exports_floor --hash: its records, the names lowercased into one
#   buffer, libcrypto's SHA-256), which must give every DLL the same hash as ours;
# - the Python package's zelvora.read_exports and zelvora.exphash against the same pefile
#   calls (bench/python_exports_bench.py, with $ZELVORA_PYTHON, default build/pyvenv/bin/python
#   where it exists, else /usr/bin/python3): skipped, and said so, while the package has none.
# Prints tables; takes about two minutes.
#   bench/image_exports.sh [--quick] [BUILD]     (BUILD: a release build, default build/bench-release)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=7
python_rounds=5
if [[ ${1:-} == --quick ]]; then
    rounds=2
    python_rounds=1
    shift
fi
build=${1:-build/bench-release}
folder=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
mapfile -t images < <(find "$folder" -maxdepth 1 -type f -name '*.dll' | sort)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-exports-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cmake --preset release -B "$build" -DZELVORA_BUILD_BENCHMARKS=ON -DZELVORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target zelvora_exports_floor zelvora_image_exports_bench >/dev/null
floor=$build/bench/zelvora_exports_floor
ours=$build/bench/zelvora_image_exports_bench
# The same records from all, or the comparison means nothing.
"$ours" --print "${images[@]}" >"$scratch/ours.txt"
for variant in "" --whole-range; do
    "$floor" $variant --print "${images[@]}" >"$scratch/floor.txt"
    cmp -s "$scratch/floor.txt" "$scratch/ours.txt" ||
        { echo "the floor ($floor $variant) and the reader read different records" >&2; exit 1; }
done

printf '%s\n' "${images[@]}" >"$scratch/list"
# pefile's pass over the DLLs, timed in its Python process; its hashes into $2 when given.
cat >"$scratch/pefile_pass.py" <<'PYTHON'
import sys, time
import pefile
entry = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]
paths = [p for p in open(sys.argv[1]).read().split("\n") if p]
hashes = []
start = time.perf_counter()
for path in paths:
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[entry])
    hashes.append(pe.get_exphash())
elapsed = time.perf_counter() - start
if len(sys.argv) > 2:
    with open(sys.argv[2], "w") as out:
        out.writelines(f"{h} {p}\n" for h, p in zip(hashes, paths))
print(int(elapsed * 1e6))
PYTHON
"$ours" --hash "${images[@]}" >"$scratch/our-hashes"
"$floor" --hash "${images[@]}" | cmp -s - "$scratch/our-hashes" ||
    { echo "the floor's export hashes differ from ComputeExportHash's" >&2; exit 1; }
/usr/bin/python3 "$scratch/pefile_pass.py" "$scratch/list" "$scratch/pefile-hashes" >/dev/null
same_hashes=$(comm -12 <(sort "$scratch/our-hashes") <(sort "$scratch/pefile-hashes") | wc -l)

# Pass times (microseconds) of each program, rounds taking turns.
median_pass() { sed -n 's/.*median pass \([0-9]*\) us.*/\1/p'; }
: >"$scratch/floor" >"$scratch/checked" >"$scratch/range" >"$scratch/records" >"$scratch/hash" >"$scratch/floor-hash" >"$scratch/pefile"
for ((round = 0; round < rounds; round++)); do
    "$floor" --passes 15 "${images[@]}" | median_pass >>"$scratch/floor"
    "$floor" --check-after --passes 15 "${images[@]}" | median_pass >>"$scratch/checked"
    "$floor" --whole-range --passes 15 "${images[@]}" | median_pass >>"$scratch/range"
    "$ours" --records --passes 15 "${images[@]}" | median_pass >>"$scratch/records"
    "$ours" --hash --passes 15 "${images[@]}" | median_pass >>"$scratch/hash"
    "$floor" --hash --passes 15 "${images[@]}" | median_pass >>"$scratch/floor-hash"
    /usr/bin/python3 "$scratch/pefile_pass.py" "$scratch/list" >>"$scratch/pefile"
done
counts=$("$ours" --records "${images[@]}" | sed 's/, [0-9]* hashes, median.*//')

/usr/bin/python3 - "${#images[@]}" "$scratch" "$same_hashes" "$counts" <<'PYTHON'
import statistics, sys
count, scratch, same, counts = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
values = lambda name: [int(v) / 1000 for v in open(f"{scratch}/{name}").read().split()]
median = lambda name: statistics.median(values(name))
floor, checked, whole, records, hashed, floor_hash, pefile_ms = (
    median(n) for n in ("floor", "checked", "range", "records", "hash", "floor-hash", "pefile"))
# Each round's pefile pass and our hashes were taken a moment apart: their ratio is steadier.
per_round = [theirs / ours for theirs, ours in zip(values("pefile"), values("hash"))]
rate = lambda ms: f"{count / (ms / 1000):,.0f}"
print(f"{count} DLLs, {counts} in each pass; the floor and the reader print the same records.")
print(f"pefile gives {same} of the {count} DLLs the export hash that ComputeExportHash gives.")
print()
print(f"| {count} Wine x86_64 DLLs | time | files/s | ratio |")
print("|---|---:|---:|---:|")
print(f"| exports: C floor, pread in 4 KiB blocks (`zelvora_exports_floor`) | {floor:.1f} ms | {rate(floor)} | 1.00 |")
print(f"| exports: the same floor with an fstat after each file (`--check-after`) | {checked:.1f} ms | {rate(checked)} | {checked / floor:.2f} |")
print(f"| exports: the floor reading the directory's whole range in one pread (`--whole-range`) | {whole:.1f} ms | {rate(whole)} | {whole / floor:.2f} |")
print(f"| exports: `ReadImageExports` | {records:.1f} ms | {rate(records)} | {records / floor:.2f} x the floor, {records / checked:.2f} x the floor with its fstat |")
print(f"| export hash: C floor, its records and the hash (`zelvora_exports_floor --hash`) | {floor_hash:.1f} ms | {rate(floor_hash)} | 1.00 |")
print(f"| export hash: `ReadImageExports` + `ComputeExportHash`, in the process | {hashed:.1f} ms | {rate(hashed)} | {hashed / floor_hash:.2f} x the floor |")
print(f"| export hash: pefile 2023.2.7 `get_exphash()`, in the process | {pefile_ms:.1f} ms | {rate(pefile_ms)} | ours is {pefile_ms / hashed:.0f} x faster (per round {min(per_round):.0f} to {max(per_round):.0f}), the floor {pefile_ms / floor_hash:.0f} x |")
PYTHON

python=${ZELVORA_PYTHON:-}
if [[ -z $python ]]; then
    python=/usr/bin/python3
    [[ -x build/pyvenv/bin/python ]] && python=build/pyvenv/bin/python
fi
echo
"$python" bench/python_exports_bench.py --rounds "$python_rounds" "${images[@]}"
