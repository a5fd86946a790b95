#!/bin/bash
# Lists the imports of the given PE files with a freshly built zelvora (Linux), or, when no
# file is given, those of the freshly built 32-bit Windows zelvora.exe.
# Builds only those programs, no test suite, benchmark or viewer, with the run-native and
# run-win32 presets (build/run-native, build/run-win32), from exactly what
# `install-deps.sh run` installs; the test command checks that it needs no more. The files
# are named as for any command: relative to the folder it was started in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" run

# build_zelvora PRESET: zelvora alone, showing the build's progress.
build_zelvora() (
    cd "$root"
    local folder=build/$1
    echo "=== build: zelvora, $1 preset, in $root/$folder"
    # The first configure shows its checks; later ones have nothing new to say unless they
    # fail, and then all of it is shown.
    if [[ -f $folder/CMakeCache.txt ]]; then
        local output
        if ! output=$(cmake --preset "$1" 2>&1); then
            printf '%s\n' "$output" >&2
            exit 1
        fi
    else
        cmake --preset "$1"
    fi
    cmake --build --preset "$1"
)
build_zelvora run-native
if [[ $# -eq 0 ]]; then
    build_zelvora run-win32
    cd "$root"
    set -- build/run-win32/console/zelvora.exe
fi
echo "=== zelvora $*"
exec "$root/build/run-native/console/zelvora" "$@"
