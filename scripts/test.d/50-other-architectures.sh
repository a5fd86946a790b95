#!/bin/bash
# The reader on two more of Debian's architectures, built with Debian's cross compilers and
# the hardening flags, its test programs run under qemu-user (presets arm64 and s390x; some
# two and a half minutes on a first run, most of it compiling GoogleTest twice, 10 s after):
# - arm64 (aarch64-linux-gnu), whose compiler takes -mbranch-protection instead of x86's
#   -fcf-protection: the archive's objects are marked for BTI and PAC;
# - s390x (s390x-linux-gnu), big-endian: a field read in the host's byte order instead of
#   the file's fails the reader's suites here.
# In both, the stack protector is in the archive. The suites are those that start no other
# program (CMakePresets.json's test preset "cross" names them).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-helpers.sh

for preset in arm64 s390x; do
    echo "=== $preset: build and test under qemu"
    log=build/$preset-stage.log
    mkdir -p build
    cmake --preset "$preset" >"$log" 2>&1 || fail "configure $preset:"$'\n'"$(tail -20 "$log")"
    cmake --build --preset "$preset" >>"$log" 2>&1 || fail "build $preset:"$'\n'"$(tail -20 "$log")"
    archive=build/$preset/reader/libzelvora.a
    machine=$(readelf -h build/"$preset"/tests/reader_walk_test | sed -n 's/^ *Machine: *//p')
    compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' build/"$preset"/CMakeFiles/*/CMakeCXXCompiler.cmake)
    pass "$preset: the test programs built with $compiler for $machine"
    grep -qw __stack_chk_fail <<<"$(nm -u "$archive")" || fail "$archive: no stack protector"
    if [[ $preset == arm64 ]]; then
        members=$(ar t "$archive" | wc -l)
        expect_same "$archive: all $members objects marked BTI, PAC (-mbranch-protection)" "$members" \
            "$(readelf -n "$archive" | grep -c 'AArch64 feature: BTI, PAC')"
    fi
    ctest --preset "$preset" >>"$log" 2>&1 || fail "the suites under qemu for $preset:"$'\n'"$(
        grep -E '^\[  FAILED  \]|Failure|tests passed|Test +#' "$log" | tail -40)"
    pass "$preset: $(grep -E 'tests passed, 0 tests failed' "$log" | tail -1) under $(
        grep -o 'qemu-[a-z0-9_]*' build/"$preset"/tests/CTestTestfile.cmake | head -1)"
done
echo "other architectures: $checks checks passed"
