#!/bin/bash
# Builds examples/ against an installed Zelvora, once with find_package and once with
# pkg-config, and runs both on real PE32 images (and one that names a module twice): each
# must print exactly the modules that zelvora lists for the image, each once, in the file's
# order.
#   build-example.sh PREFIX SCRATCH ZELVORA IMAGE...
# PREFIX: where the library is installed (its lib*/cmake and lib*/pkgconfig below it).
set -euo pipefail
prefix=$1 scratch=$2 lister=$3
shift 3
source=$(cd "$(dirname "$0")/../../examples" && pwd)
source "$(dirname "$0")/../../scripts/test-helpers.sh"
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

# Real images name each module once; this one names one twice, not next to each other: the
# i686 libstdc++ with its last module, libwinpthread-1.dll, renamed to its first.
twice=$scratch/libstdc++-6-named-twice.dll
libstdcxx=(/usr/lib/gcc/i686-w64-mingw32/*/libstdc++-6.dll)
python3 - "${libstdcxx[0]}" "$twice" <<'PYTHON' || fail "no image that names a module twice"
import sys
image = open(sys.argv[1], "rb").read()
old, new = b"libwinpthread-1.dll\0", b"libgcc_s_dw2-1.dll\0"
assert image.count(old) == 1
open(sys.argv[2], "wb").write(image.replace(old, new.ljust(len(old), b"\0")))
PYTHON
[[ $("$lister" "$twice" | tail -n +2 | sed 's/: .*//' | uniq | sort | uniq -d) == libgcc_s_dw2-1.dll ]] ||
    fail "$twice does not name libgcc_s_dw2-1.dll twice"

for program in "$scratch/with-cmake/needed-dlls" "$scratch/with-pkg-config/needed-dlls"; do
    for image in "$@" "$twice"; do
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
     "both print the modules zelvora lists for $(($# + 1)) images"
