#!/bin/bash
# Builds every package of Zelvora into one folder, each with a .sha256 file beside it:
#   zelvora_VERSION_ARCH.deb    Debian package of zelvora, from the release preset (-O2 -g)
#   zelvora-dbgsym_VERSION_ARCH.deb  its debug information, for gdb
#   libzelvora-dev_VERSION_ARCH.deb  the reader as a static library with its headers, CMake
#                               package and pkg-config files, and the shared library's link,
#                               from the same build
#   libzelvora1_VERSION_ARCH.deb the shared library libzelvora.so.1 (the C interface)
#   zelvora-VERSION-win32.zip   zelvora.exe and zelvoragui.exe (32-bit), from the win32 preset
#   zelvora-VERSION-win32-dev.zip, zelvora-VERSION-win64-dev.zip
#                               zelvora.dll (the C interface) with its import library and
#                               headers, the static library, the CMake package, for MinGW-w64
#   zelvora-VERSION.tar.gz, zelvora-VERSION-*.whl, python3-zelvora_VERSION_ARCH.deb
#                               the Python package: scripts/package-python.sh
# The version is the project's own, from CMakeLists.txt.
#
# The packages are reproducible: one commit gives the same bytes wherever and whenever it is
# built. Every time stamp in them (file times, the programs' link times) is SOURCE_DATE_EPOCH:
# when it is not set, the time of the last commit, or outside a git checkout the date of the
# latest entry of packaging/changelog. The programs are built afresh in build/package/, only
# what the packages hold, in a fixed environment.
#   package.sh [FOLDER]         -- default: dist/ in the source tree
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/dist}")
cd "$root"

# The compilers, and CPack's helpers: dpkg-shlibdeps computes the .deb's dependencies, and
# the file utility tells it which files are programs.
scripts/install-deps.sh package

if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
    from="SOURCE_DATE_EPOCH as set"
# Only this tree's own repository counts, not one that a copy of it happens to sit in.
elif [[ $(git rev-parse --show-toplevel 2>/dev/null) == "$root" ]]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
    from="the last commit, $(git log -1 --format=%h)"
else
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
    from="the latest entry of packaging/changelog"
fi
export SOURCE_DATE_EPOCH
echo "package.sh: time stamps $(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T UTC') ($from)"

# Nothing of the builder's environment may reach the packages: the zip stores local times,
# the umask would give the staged folders their modes, the locale orders file names, and
# compiler flags come from the presets alone (for the .deb files, the release preset's:
# Debian's hardening flags, from the hidden preset "hardened").
export TZ=UTC LC_ALL=C
unset LANGUAGE CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
umask 022

mkdir -p "$out"
rm -f "$out"/zelvora_*.deb "$out"/zelvora_*.deb.sha256 "$out"/zelvora-*.zip "$out"/zelvora-*.zip.sha256
rm -f "$out"/libzelvora-dev_*.deb "$out"/libzelvora-dev_*.deb.sha256
rm -f "$out"/libzelvora1_*.deb "$out"/libzelvora1_*.deb.sha256
rm -f "$out"/zelvora-dbgsym_*.deb "$out"/zelvora-dbgsym_*.deb.sha256
for preset in release win32; do
    echo "=== package: $preset"
    # A fresh build folder: nothing of an earlier build (a link time, a cached setting) stays.
    # CPack installs without building everything first; package_files is all it takes.
    build=$root/build/package/$preset
    rm -rf "$build"
    # The prefix /usr puts the library under the multiarch folder (/usr/lib/x86_64-linux-gnu).
    cmake --preset "$preset" -B "$build" -DZELVORA_BUILD_TESTS=OFF \
        -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build "$build" --parallel 2 --target package_files
    (cd "$build" && cpack -B "$out")
done
rm -rf "$out/_CPack_Packages"

# The development zips for MinGW-w64, 32-bit (the win32 build above) and 64-bit:
#   zelvora-VERSION-ARCH-dev/  bin/zelvora.dll, lib/libzelvora.dll.a (its import library),
#       lib/libzelvora.a, include/zelvora/*.h, lib/cmake/Zelvora/ (find_package(Zelvora),
#       targets Zelvora::reader_shared and Zelvora::reader), lib/pkgconfig/, and the licence
#       and notices of the run-time linked into the DLL
# Every file's time is SOURCE_DATE_EPOCH, the entries sorted, no owner or extra time fields.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build/package/win32/CMakeCache.txt")
development_zip() {
    local preset=$1 build=$2 strip folder stage
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
    folder=zelvora-$version-$preset-dev
    stage=$build/development-zip
    rm -rf "$stage"
    for component in runtime development; do
        cmake --install "$build" --component $component --prefix "$stage/$folder" >/dev/null
    done
    "$strip" --strip-unneeded "$stage/$folder/bin/zelvora.dll"
    "$strip" --strip-debug --enable-deterministic-archives "$stage/$folder/lib/libzelvora.a"
    cp "$build/packaging/LICENSE.txt" "$build/packaging/NOTICES.txt" "$stage/$folder/"
    find "$stage/$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    rm -f "$out/$folder.zip"
    (cd "$stage" && find "$folder" -type f | sort | zip -q -X -D "$out/$folder.zip" -@)
    (cd "$out" && sha256sum "$folder.zip" >"$folder.zip.sha256")
}
echo "=== package: the development zips (win32, win64)"
development_zip win32 "$root/build/package/win32"
build=$root/build/package/win64
rm -rf "$build"
cmake --preset win64 -B "$build" -DZELVORA_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" --parallel 2 --target package_files
development_zip win64 "$build"
# With the release build's Debian copyright and changelog.
scripts/package-python.sh "$out" "$root/build/package/release/packaging"
echo "packages in $out:"
(cd "$out" && ls -1 zelvora_*.deb zelvora-dbgsym_*.deb libzelvora-dev_*.deb libzelvora1_*.deb zelvora-*.zip)
