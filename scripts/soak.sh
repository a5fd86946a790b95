#!/bin/bash
# Runs the Windows tests again and again on a machine kept busy the way a shared machine is:
# a compiler running in a loop, another Wine program on a display of its own, and busy loops
# on every core. Prints how many runs of each passed; keeps the log of every failed run.
#   soak.sh [RUNS [WHAT...]]      RUNS: default 20; WHAT: end-to-end, win64 (the default: both),
#                                 end-to-end-32, win32 (the 32-bit build under scripts/wine32;
#                                 ZELVORA_WINE32=qemu runs it under qemu-i386 emulation)
# Needs the builds that the test command makes (build/native, build/win64, build/win32, build/go).
# Not part of the test command: it takes as long as RUNS times the runs themselves.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${1:-20}
shift || true
what=("$@")
[[ ${#what[@]} -gt 0 ]] || what=(end-to-end win64)
for part in "${what[@]}"; do
    case $part in
        end-to-end | win64 | end-to-end-32 | win32) ;;
        *) echo "soak: unknown part $part (end-to-end, win64, end-to-end-32, win32)" >&2; exit 2 ;;
    esac
done
for program in build/native/console/zelvora build/win64/tests/viewer/viewer_window_test.exe \
               build/go/dlls.exe; do
    [[ -e $program ]] || { echo "soak: $program has not been built (run scripts/test.sh)" >&2; exit 1; }
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-soak-XXXXXX")
load=()
running=""
stop_load() {
    for pid in "${load[@]}"; do kill -- "-$pid" 2>/dev/null; done
    wait "${load[@]}" 2>/dev/null
}
trap '[[ -z $running ]] || kill "$running" 2>/dev/null; stop_load; exit 130' INT TERM HUP

# Each load in a process group of its own, so that stopping it stops all that it started.
start_load() {
    setsid bash -c "$1" >/dev/null 2>&1 &
    load+=($!)
}
start_load "while :; do g++ -std=c++17 -O2 -Ireader -Ireader/bytes -Ireader/list -c reader/list/import_walk.cpp -o '$logs/load.o'; done"
start_load "exec scripts/with-display bash -c 'while :; do scripts/wine-run build/win64/tests/viewer/viewer_window_test.exe; done'"
for _ in $(seq "$(nproc)"); do start_load "while :; do :; done"; done
echo "soak: load started: a compiler loop, a second Wine program, $(nproc) busy loops; logs in $logs"

declare -A passed
for part in "${what[@]}"; do passed[$part]=0; done
for run in $(seq "$runs"); do
    for part in "${what[@]}"; do
        log="$logs/$part-$run.log"
        started=$SECONDS
        # In the background and waited for, so that an interrupt stops the load at once.
        case $part in
            end-to-end) scripts/test.d/30-viewer-end-to-end.sh >"$log" 2>&1 & ;;
            win64) scripts/with-display ctest --preset win64 >"$log" 2>&1 & ;;
            end-to-end-32)
                ZELVORA_WINE=$root/scripts/wine32 scripts/test.d/30-viewer-end-to-end.sh build/native \
                    build/win32 build/go >"$log" 2>&1 & ;;
            win32) scripts/with-display ctest --preset win32 >"$log" 2>&1 & ;;
        esac
        running=$!
        wait "$running"
        status=$?
        if [[ $status -eq 0 ]]; then
            passed[$part]=$((passed[$part] + 1))
            rm -f "$log"
            result=passed
        else
            result="FAILED (status $status, log $log): $(grep -m1 -E 'FAIL|xdnd|X Error|Failure|Failed' "$log")"
        fi
        echo "soak: run $run of $runs, $part, $((SECONDS - started)) s, load $(cut -d' ' -f1 /proc/loadavg): $result"
    done
done
stop_load
for part in "${what[@]}"; do echo "soak: $part: ${passed[$part]} of $runs passed"; done
