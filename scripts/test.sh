#!/bin/bash
# Installs what the tests need, builds every configuration and runs every test.
# Each step says first what runs and, when it takes more than a minute, about how long it
# takes on two cores; then how long it took. The end shows a table of every step's time and
# each test case that was skipped, with its reason (also when a step fails).
set -euo pipefail
cd "$(dirname "$0")/.."

step_times=()   # "M:SS<tab>title", in the order of the steps
running=""      # the step under way
skips=$(mktemp)
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
summary() {
    echo "=== the steps' times (minutes:seconds)"
    local line
    for line in "${step_times[@]}"; do echo "  $line"; done
    [[ -z $running ]] || echo "  FAILED: $running"
    echo "  $(minutes "$SECONDS")	in all"
    if [[ -s $skips ]]; then
        echo "=== skipped test cases, by preset, test program and case, with the reason"
        sed 's/^/  /' "$skips"
    else
        echo "=== no test case was skipped"
    fi
    rm -f "$skips"
}
trap summary EXIT

# step TITLE [ESTIMATE] -- COMMAND...: one step, announced, run and timed.
step() {
    local title=$1 estimate=""
    shift
    if [[ $1 != -- ]]; then
        [[ -z $1 ]] || estimate=" ($1)"
        shift
    fi
    shift
    echo "=== $title$estimate"
    running=$title
    local started=$SECONDS
    "$@"
    local took=$((SECONDS - started))
    running=""
    step_times+=("$(minutes "$took")	$title")
    echo "=== $(minutes "$took") for: $title"
}

# suite PRESET [RUNNER...]: the preset's tests; then the GoogleTest cases skipped in them, each
# with the reason that GTEST_SKIP gave, from CTest's log (kept whole for it), also when some
# test failed.
suite() {
    local preset=$1 status=0
    shift
    "$@" ctest --preset "$preset" --test-output-size-passed 10000000 || status=$?
    awk -v preset="$preset" '
        { sub(/\r$/, "") }
        /^[0-9]+\/[0-9]+ Test: / { test = $3; next }
        /: Skipped$/ { reason = ""; collecting = 1; next }
        /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
            print preset "\t" test "\t" $4 ": " (reason == "" ? "no reason given" : reason)
            collecting = 0
            next
        }
        collecting && NF { reason = reason (reason == "" ? "" : " ") $0 }
    ' "build/$preset/Testing/Temporary/LastTest.log" >>"$skips"
    return "$status"
}

step "install: the test command's Debian packages" -- scripts/install-deps.sh test
step "test: scripts/run.sh from the run command's packages alone, traced" "about half a minute" -- \
    tests/run_command_packages.sh

build_preset() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1"
}
# A first run: 1 to 2.5 minutes each with two jobs on a quiet machine; seconds after.
declare -A busy_build=([native]=6 [sanitize]=6 [win32]=6 [win64]=7.6)
for preset in native sanitize win32 win64; do
    step "build: $preset" "1 to 2.5 minutes on a first run, up to ${busy_build[$preset]} on two busy cores; seconds after" -- \
        build_preset "$preset"
done

step "test: native" -- suite native
step "test: sanitize (AddressSanitizer, UndefinedBehaviorSanitizer)" -- suite sanitize
build_and_test_tsan() {
    build_preset tsan
    suite tsan
}
step "build and test: tsan (ThreadSanitizer; the reader's tests from many threads)" \
     "about a minute on a first run" -- build_and_test_tsan
step "test: win64 under wine64 on a private Xvfb display" "1.5 to 2.5 minutes" -- \
    suite win64 scripts/with-display
# The shipped build: 32-bit Wine, natively or under qemu-i386 (scripts/wine32).
step "test: win32 under 32-bit Wine on a private Xvfb display" \
     "1 to 3.5 minutes; some four under qemu" -- suite win32 scripts/with-display

step "build: images made by Go's linker" "about 70 s on a first run, seconds after" -- \
    tests/go/build-images.sh build/go

# Besides the toolchain's own images: the shipped 32-bit programs and Go's images.
images=(build/win32/console/zelvora.exe build/win32/viewer/zelvoragui.exe build/go/hello-stripped.exe
        build/go/netuser.exe build/go/dlls.exe --pe32plus build/go/hello64.exe)
step "test: the toolchain's, the shipped 32-bit programs' and Go's images against llvm-readobj" -- \
    tests/compare_with_readobj.sh build/native/console/zelvora --toolchain-images "${images[@]}"
step "test: the same images listed by the shipped zelvora.exe under 32-bit Wine" \
     "about 40 s; some three times that under qemu" -- \
    scripts/with-display tests/compare_with_readobj.sh --runner scripts/wine32 \
        build/win32/console/zelvora.exe --toolchain-images "${images[@]}"
step "test: the viewer's imports" -- \
    tests/viewer_imports.sh build/native/console/zelvora build/win32/viewer/zelvoragui.exe
if [[ ${ZELVORA_WINE32:-auto} == auto ]] && /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    # This kernel runs 32-bit code, so the suites above ran Wine natively; the emulated road,
    # which kernels without 32-bit support take, is kept working with the same images.
    step "test: the same images, 32-bit Wine under qemu-i386" \
         "some three times the native run above: up to 2 minutes" -- \
        env ZELVORA_WINE32=qemu scripts/with-display tests/compare_with_readobj.sh \
            --runner scripts/wine32 build/win32/console/zelvora.exe --toolchain-images "${images[@]}"
fi

# Further stages (fuzzing, packages, ...), each a script of its own.
declare -A stage_estimate=(
    [scripts/test.d/20-fuzz.sh]="1 to 2 minutes: the fuzz build on a first run, a minute's fuzzing"
    [scripts/test.d/30-viewer-end-to-end.sh]="some 20 s"
    [scripts/test.d/40-packages.sh]="6 to 11 minutes on a busy machine: every package built twice (once, where CI built them first), the 64-bit development zip's build among them"
    [scripts/test.d/44-abi.sh]="some 10 s"
    [scripts/test.d/45-library.sh]="some 30 s"
    [scripts/test.d/48-languages.sh]="some 10 s; half a minute on a first run (Go's build cache)"
    [scripts/test.d/46-subproject.sh]="some 25 s"
    [scripts/test.d/47-build-flags.sh]="some 20 s"
    [scripts/test.d/50-other-architectures.sh]="3 to 4 minutes on a first run (GoogleTest built for each architecture), seconds after"
    [scripts/test.d/50-python.sh]="1.5 to 2 minutes on a first run"
    [scripts/test.d/55-image-imports.sh]="about 2.5 minutes (70 s of it under Wine), plus Go's first build"
)
for stage in scripts/test.d/*.sh; do
    [[ -e $stage ]] || continue
    step "stage: $stage" "${stage_estimate[$stage]:-}" -- "$stage"
done
trap - EXIT
summary
echo "=== all tests passed"
