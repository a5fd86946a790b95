#!/bin/bash
# Writes the ABI of the shared library as built by the native preset into the tree's baseline,
# reader/c/abi/libzelvora.so.1.abi, which scripts/test.d/44-abi.sh compares every build with.
# Run it when the C interface gains functions (a new minor version), never to make a change
# of an existing function or type pass: such a change needs a new SONAME, libzelvora.so.2.
# Only what the public headers define is kept, and no path of the machine that built it.
#   abi-baseline.sh
set -euo pipefail
cd "$(dirname "$0")/.."
library=$(find build/native/reader -maxdepth 1 -name 'libzelvora.so.1.*' -type f)
[[ -n $library ]] || { echo "abi-baseline.sh: build the native preset first" >&2; exit 1; }
abidw --no-corpus-path --no-comp-dir-path --drop-private-types --headers-dir reader/include/zelvora \
    "$library" >reader/c/abi/libzelvora.so.1.abi
echo "abi-baseline.sh: reader/c/abi/libzelvora.so.1.abi from $library"
