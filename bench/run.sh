#!/bin/bash
# Benchmarks, one command: builds a release (and the 64-bit Windows build for the viewer),
# makes the images in bench/out/, runs every measurement, prints the tables and writes them
# to bench/results.md. Takes 5 to 10 minutes; figures are only as quiet as the machine.
#   bench/run.sh [--quick] [--no-viewer] [--keep]
#     --quick      fewer runs (a try of the script, not figures to quote)
#     --no-viewer  leave out the viewer under wine64
#     --keep       keep the images in bench/out/ afterwards
# Build directories: $BENCH_BUILD (default build/bench-release), $BENCH_SHARED_BUILD (default
# build/bench-release-shared: zelvora linked to the shared C++ run time, for comparison) and
# $BENCH_WIN64_BUILD (default build/bench-win64).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
keep=()
viewer=yes
for argument in "$@"; do
    case $argument in
        --quick) quick=(--quick) ;;
        --keep) keep=(--keep) ;;
        --no-viewer) viewer=no ;;
        *) echo "usage: bench/run.sh [--quick] [--no-viewer] [--keep]" >&2; exit 1 ;;
    esac
done

release=${BENCH_BUILD:-build/bench-release}
shared=${BENCH_SHARED_BUILD:-build/bench-release-shared}
win64=${BENCH_WIN64_BUILD:-build/bench-win64}
out=bench/out

scripts/install-deps.sh test
for tool in hyperfine /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "bench/run.sh needs $tool" >&2; exit 1; }
done

echo "building the release in $release"
cmake --preset release -B "$release" -DZELVORA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$release" -j2 --target zelvora zelvora_floor zelvora_exports_floor zelvora_make_corpus \
    $(cmake --build "$release" --target help | grep -o "zelvora_reader_bench" | head -1) >/dev/null
echo "building zelvora with the shared C++ run time in $shared"
cmake --preset release -B "$shared" -DZELVORA_STATIC_CXX_RUNTIME=OFF >/dev/null
cmake --build "$shared" -j2 --target zelvora >/dev/null

viewer_command=()
if [[ $viewer == yes ]] && command -v x86_64-w64-mingw32-g++-posix >/dev/null &&
    [[ -x /usr/lib/wine/wine64 ]]; then
    echo "building the 64-bit Windows viewer benchmark in $win64"
    cmake --preset win64 -B "$win64" -DZELVORA_BUILD_TESTS=OFF >/dev/null
    cmake --build "$win64" -j2 --target zelvora_viewer_bench >/dev/null
    viewer_command=(--viewer "scripts/with-display scripts/wine-run $win64/bench/zelvora_viewer_bench.exe")
fi

rm -rf "$out"
mkdir -p "$out"
python3 bench/measure.py --build "$release" --out "$out" --results bench/results.md \
    --shared-zelvora "$shared/console/zelvora" \
    "${viewer_command[@]}" "${quick[@]}" "${keep[@]}"
# The image import reader (both layouts, records, the import hash) against its C floor, pefile
# and YARA: its own table, after the others.
{
    echo
    echo "## Image imports: records and the import hash (bench/image_imports.sh)"
    echo
    bench/image_imports.sh "${quick[@]}" "$release"
} | tee -a bench/results.md
# The image export reader (records, the export hash) against its C floor and pefile, and the
# Python package's read_exports and exphash where it has them: its own table, after the others.
{
    echo
    echo "## Image exports: records and the export hash (bench/image_exports.sh)"
    echo
    bench/image_exports.sh "${quick[@]}" "$release"
} | tee -a bench/results.md
