#!/bin/bash
# The shared library's ABI against the baseline kept in the tree (reader/c/abi/libzelvora.so.1.abi,
# written by scripts/abi-baseline.sh), with Debian's abigail-tools:
# - abidiff finds no change between the baseline and build/native's libzelvora.so.1 other than
#   functions added: a function removed or changed, a type of the headers changed, fails,
#   with abidiff's report;
# - the check itself catches a change: a copy of the C interface whose zelvora_GetImportList
#   takes its path's length as uint32_t instead of size_t, built against the same archive,
#   makes abidiff report an ABI change.
# Uses build/native as scripts/test.sh built it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-helpers.sh
baseline=reader/c/abi/libzelvora.so.1.abi
library=$(find build/native/reader -maxdepth 1 -name 'libzelvora.so.1.*' -type f)
[[ -n $library && -f build/native/reader/libzelvora.a ]] || fail "build the native preset first, as scripts/test.sh does"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-abi-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# abidiff's status is a bit field: 1 an error of its own, 4 an ABI change, 8 an incompatible
# one. Functions added are a minor version's right, and left out.
#   compare LIBRARY: abidiff's status; its report in $scratch/report
compare() {
    local status=0
    abidiff --no-added-syms "$baseline" "$1" >"$scratch/report" 2>&1 || status=$?
    echo "$status"
}

echo "=== $(basename "$library") against $baseline"
status=$(compare "$library")
[[ $status -eq 0 ]] || fail "abidiff: status $status: the ABI of libzelvora.so.1 changed"$'\n'"$(cat "$scratch/report")"
pass "abidiff $(abidiff --version | awk '{print $2}'): no change from the baseline ($(grep -c '<elf-symbol ' "$baseline") functions)"

echo "=== the check catches a changed signature"
mkdir -p "$scratch/reader/include/zelvora"
sed 's/zelvora_GetImportList(const char \*path, size_t pathLength/zelvora_GetImportList(const char *path, uint32_t pathLength/' \
    reader/include/zelvora/zelvora.h >"$scratch/reader/include/zelvora/zelvora.h"
sed 's/zelvora_GetImportList(const char\* path, size_t pathLength/zelvora_GetImportList(const char* path, uint32_t pathLength/' \
    reader/c/c_interface.cpp >"$scratch/reader/c_interface.cpp"
! cmp -s reader/include/zelvora/zelvora.h "$scratch/reader/include/zelvora/zelvora.h" &&
    ! cmp -s reader/c/c_interface.cpp "$scratch/reader/c_interface.cpp" ||
    fail "the signature of zelvora_GetImportList is no longer where this check changes it"
# The same flags as the library's own where the ABI is concerned: C++17, hidden symbols, the
# version script; the reader's other objects from the native build's archive.
g++ -std=c++17 -g -O1 -fPIC -shared -fvisibility=hidden -DZELVORA_BUILDING_SHARED -DZELVORA_VERSION_TEXT='"0"' \
    -Ireader -o "$scratch/libzelvora.so.1" "$scratch/reader/c_interface.cpp" build/native/reader/libzelvora.a \
    -Wl,-soname,libzelvora.so.1 -Wl,--version-script=reader/c/zelvora.map ||
    fail "the changed copy of the C interface does not build"
status=$(compare "$scratch/libzelvora.so.1")
[[ $((status & 4)) -ne 0 ]] || fail "abidiff: status $status for a changed signature:"$'\n'"$(cat "$scratch/report")"
grep -q "parameter 2 of type 'typedef size_t' changed" "$scratch/report" ||
    fail "abidiff does not name the changed parameter:"$'\n'"$(cat "$scratch/report")"
pass "a path length of uint32_t instead of size_t: abidiff status $status, the parameter named"
echo "abi: $checks checks passed"
