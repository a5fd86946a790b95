#!/bin/bash
# Lists the imports of the given PE files with a freshly built zelvora (Linux), or, when no
# file is given, those of the freshly built 32-bit Windows zelvora.exe.
# Builds only those programs, no test suite, benchmark or viewer, in the build folders of
# the native and win32 presets, where the test command goes on from them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run

# build_zelvora PRESET: zelvora alone, showing the build's progress.
build_zelvora() {
    local folder=build/$1
    echo "=== build: zelvora, $1 preset, in $folder"
    # The first configure shows its checks; later ones have nothing new to say.
    if [[ -f $folder/CMakeCache.txt ]]; then
        cmake --preset "$1" >/dev/null
    else
        cmake --preset "$1"
    fi
    cmake --build --preset "$1" --target zelvora
}
build_zelvora native
if [[ $# -eq 0 ]]; then
    build_zelvora win32
    set -- build/win32/console/zelvora.exe
fi
echo "=== zelvora $*"
exec build/native/console/zelvora "$@"
