#!/bin/bash
# Builds examples/ against an installed Zelvora, once with find_package and once with
# pkg-config, and runs both on real PE32 images: each must print exactly the modules that
# zelvora lists for the image, each once, in the file's order.
#   build-example.sh PREFIX SCRATCH ZELVORA IMAGE...
# PREFIX: where the library is installed (its lib*/cmake and lib*/pkgconfig below it).
set -euo pipefail
prefix=$1 scratch=$2 lister=$3
shift 3
source=$(cd "$(dirname "$0")/../../examples" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
warnings="-Wall -Wextra -Werror"
mkdir -p "$scratch"

# find_package, with nothing of the source tree in reach.
cmake -S "$source" -B "$scratch/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$warnings" >"$scratch/with-cmake.log" 2>&1 ||
    fail "configure against $prefix:"$'\n'"$(tail -20 "$scratch/with-cmake.log")"
cmake --build "$scratch/with-cmake" >>"$scratch/with-cmake.log" 2>&1 ||
    fail "build against $prefix:"$'\n'"$(tail -20 "$scratch/with-cmake.log")"

# pkg-config, from the folder that holds zelvora.pc.
pc=$(find "$prefix" -name zelvora.pc -path '*/pkgconfig/*')
[[ -n $pc ]] || fail "no zelvora.pc below $prefix"
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs zelvora) ||
    fail "pkg-config --cflags --libs zelvora"
mkdir -p "$scratch/with-pkg-config"
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++17 $warnings -o "$scratch/with-pkg-config/needed-dlls" "$source/needed_dlls.cpp" $flags ||
    fail "g++ with pkg-config's flags: $flags"

for program in "$scratch/with-cmake/needed-dlls" "$scratch/with-pkg-config/needed-dlls"; do
    for image in "$@"; do
        expected=$("$lister" "$image" | tail -n +2 | sed 's/: .*//' | awk '!seen[$0]++')
        [[ -n $expected ]] || fail "zelvora lists no imports for $image"
        actual=$("$program" "$image") || fail "$program $image: status $?"
        [[ $actual == "$expected" ]] ||
            fail "$program $image:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
    done
    status=0
    "$program" "$source/CMakeLists.txt" 2>/dev/null || status=$?
    [[ $status -eq 1 ]] || fail "$program on a file that is no image: status $status, not 1"
done
echo "ok: examples/ built against $prefix with find_package and with pkg-config;" \
     "both print the modules zelvora lists for $# images"
