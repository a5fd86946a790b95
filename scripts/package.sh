#!/bin/bash
# Builds every package of Zelvora into one folder, each with a .sha256 file beside it:
#   zelvora_VERSION_ARCH.deb    Debian package of zelvora, from the release build
#   zelvora-VERSION-win32.zip   zelvora.exe and zelvoragui.exe (32-bit), from the win32 build
# The version is the project's own, from CMakeLists.txt.
#   package.sh [FOLDER]         -- default: dist/ in the source tree
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/dist}")
cd "$root"

# The .deb's dependencies are computed by dpkg-shlibdeps.
command -v dpkg-shlibdeps >/dev/null || {
    echo "package.sh: dpkg-shlibdeps not found; install dpkg-dev (scripts/install-deps.sh test)" >&2
    exit 1
}

mkdir -p "$out"
rm -f "$out"/zelvora_*.deb "$out"/zelvora_*.deb.sha256 "$out"/zelvora-*.zip "$out"/zelvora-*.zip.sha256
for preset in release win32; do
    echo "=== package: $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    (cd "build/$preset" && cpack -B "$out")
done
rm -rf "$out/_CPack_Packages"
echo "packages in $out:"
(cd "$out" && ls -1 zelvora_*.deb zelvora-*.zip)
