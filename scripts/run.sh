#!/bin/bash
# Lists the imports of the given PE files with a freshly built zelvora (Linux), or, when no
# file is given, those of the freshly built 32-bit Windows zelvora.exe.
# Builds only those programs, no test suite, benchmark or viewer, in the build folders of
# the native and win32 presets, where the test command goes on from them. The files are
# named as for any command: relative to the folder it was started in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" run

# build_zelvora PRESET: zelvora alone, showing the build's progress.
build_zelvora() (
    cd "$root"
    local folder=build/$1
    echo "=== build: zelvora, $1 preset, in $root/$folder"
    # The first configure shows its checks; later ones have nothing new to say.
    if [[ -f $folder/CMakeCache.txt ]]; then
        cmake --preset "$1" >/dev/null
    else
        cmake --preset "$1"
    fi
    cmake --build --preset "$1" --target zelvora
)
build_zelvora native
if [[ $# -eq 0 ]]; then
    build_zelvora win32
    cd "$root"
    set -- build/win32/console/zelvora.exe
fi
echo "=== zelvora $*"
exec "$root/build/native/console/zelvora" "$@"
