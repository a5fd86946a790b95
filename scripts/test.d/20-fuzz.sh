#!/bin/bash
# Fuzzes the import walk: builds the `fuzz` preset (clang 14, libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer), writes the seed inputs and runs the fuzzer for SECONDS
# (default 60). Any crash or failed check stops the run with a non-zero status and leaves
# the input in BUILD/fuzz-run/artifacts. BUILD is build/fuzz unless ZELVORA_FUZZ_BUILD names
# another directory.
#   scripts/test.d/20-fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=${ZELVORA_FUZZ_BUILD:-build/fuzz}

echo "fuzz: building the fuzz target (a minute on a first run), then fuzzing for $seconds s"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j2 --target import_walk_fuzzer make_fuzz_seeds

run=$build/fuzz-run
mkdir -p "$run/corpus" "$run/artifacts"
rm -rf "$run/seeds"
mkdir "$run/seeds"
mapfile -t images < <(find /usr/lib/gcc/i686-w64-mingw32 /usr/i686-w64-mingw32/lib \
                           /usr/lib/gcc/x86_64-w64-mingw32 /usr/x86_64-w64-mingw32/lib \
                           \( -name '*.dll' -o -name '*.exe' \) -type f 2>/dev/null | sort)
"$build/fuzz/make_fuzz_seeds" "$run/seeds" "${images[@]}" 2>/dev/null

# New inputs go to the first directory, which a later run in this tree starts from; the
# seeds and the committed corpus are read only.
status=0
nice -n 10 "$build/fuzz/import_walk_fuzzer" -dict=fuzz/pe.dict -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$run/artifacts/" \
    "$run/corpus" "$run/seeds" fuzz/corpus 2>"$run/fuzz.log" || status=$?
grep -E '^(#[0-9]+[[:space:]]+DONE|Done|stat::|==[0-9]+==|SUMMARY|import walk misbehaved)' "$run/fuzz.log" || true
if [[ $status -ne 0 ]]; then
    tail -n 60 "$run/fuzz.log"
    echo "fuzzing failed (status $status); inputs in $run/artifacts:" >&2
    ls -l "$run/artifacts" >&2
    exit 1
fi
