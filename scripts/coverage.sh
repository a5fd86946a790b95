#!/bin/bash
# The product's line and branch coverage by its test suites, in the Linux build (preset
# coverage) and in the 64-bit Windows build under wine64 (preset coverage-win64): configure,
# build, clear the counts of an earlier run, test, report. gcovr prints the figures per file
# of reader/, console/ and viewer/ and writes build/coverage/coverage.html and
# build/coverage-win64/coverage.html, with a page per file. No figure is judged here:
# docs/coverage.md says which branches no test takes, and why.
#   coverage.sh [native] [windows]   -- the builds named; both when none is named
# The status is 1 when a suite failed (the report is still made), 2 for a wrong argument.
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
[[ ${#builds[@]} -gt 0 ]] || builds=(native windows)
for build in "${builds[@]}"; do
    [[ $build == native || $build == windows ]] || { echo "usage: coverage.sh [native] [windows]" >&2; exit 2; }
done

# The gcov of the compiler that built each: GCC's own, or the MinGW-w64 compiler's (the
# POSIX-threads flavour that cmake/mingw-x86_64.cmake names).
declare -A preset=([native]=coverage [windows]=coverage-win64)
declare -A gcov=([native]=gcov [windows]=x86_64-w64-mingw32-gcov-posix)

# Branches that the compiler adds for exceptions thrown through a call, and those on lines
# without code, are left out: the exception paths that the code handles are its own
# branches (catch blocks), and they are counted as lines.
report() {
    local folder=build/$1
    gcovr --root . --object-directory "$folder" --gcov-executable "$2" \
        --filter 'reader/' --filter 'console/' --filter 'viewer/' \
        --exclude-directories "$folder/googletest" --exclude-directories "$folder/CMakeFiles" \
        --exclude-throw-branches --exclude-unreachable-branches \
        --json "$folder/coverage.json" "$folder"
    gcovr --root . --add-tracefile "$folder/coverage.json" \
        --html-details "$folder/coverage.html" --html-title "Zelvora coverage: $1"
    echo "=== coverage.sh: $1, lines per file (Missing: lines never run)"
    gcovr --root . --add-tracefile "$folder/coverage.json" --txt
    echo "=== coverage.sh: $1, branches per file (Missing: lines with a branch never taken)"
    gcovr --root . --add-tracefile "$folder/coverage.json" --txt --branches
    echo "=== coverage.sh: $1, the report: $folder/coverage.html"
}

failed=0
for build in "${builds[@]}"; do
    name=${preset[$build]}
    folder=build/$name
    echo "=== coverage.sh: $build build (preset $name)"
    cmake --preset "$name" >/dev/null
    cmake --build --preset "$name"
    # Counts add up over runs: each report is of one run of the suites.
    [[ ! -d $folder ]] || find "$folder" -name '*.gcda' -delete
    rm -f "$folder/gcov-errors.log"
    if [[ $build == native ]]; then
        ctest --preset "$name" || failed=1
    else
        scripts/with-display ctest --preset "$name" || failed=1
    fi
    # libgcov's own complaints (a profile file that could not be written) go to this file
    # instead of into the streams that the tests compare.
    if [[ -s $folder/gcov-errors.log ]]; then
        echo "=== coverage.sh: libgcov could not write some counts ($folder/gcov-errors.log):"
        sort "$folder/gcov-errors.log" | uniq -c
    fi
    report "$name" "${gcov[$build]}"
done
exit $failed
