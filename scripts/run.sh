#!/bin/bash
# Builds zelvora (Linux) and the shipped 32-bit Windows programs, then lists the imports of
# the given PE files, or of the freshly built 32-bit zelvora.exe when none are given.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
for preset in native win32; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" >/dev/null
done
if [[ $# -eq 0 ]]; then
    set -- build/win32/console/zelvora.exe
fi
exec build/native/console/zelvora "$@"
