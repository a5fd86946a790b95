#!/bin/bash
# Installs the Debian packages that building and testing Zelvora needs, when missing.
#   install-deps.sh run   -- what the run command needs: CMake, GCC, the 32-bit MinGW-w64 C++
#                            compiler, GoogleTest's sources (read when a preset is configured)
#   install-deps.sh package -- the run command's packages and those of scripts/package.sh:
#                            dpkg-dev, file, zip
#   install-deps.sh test  -- everything the test command needs
set -euo pipefail
what=${1:-test}
case $what in
    run | package | test) ;;
    *) echo "usage: install-deps.sh [run|package|test]" >&2; exit 2 ;;
esac

# The run command builds with the win32 preset's compiler only (its POSIX-threads flavour),
# a fraction of the download of both MinGW-w64 compilers in both flavours.
packages=(cmake make g++ googletest g++-mingw-w64-i686-posix)
# CPack's Debian generator needs dpkg-shlibdeps and the file utility.
[[ $what == run ]] || packages+=(dpkg-dev file zip)
if [[ $what == test ]]; then
    packages+=(
        g++-mingw-w64-i686 g++-mingw-w64-x86-64        # the win64 preset; both flavours
        llvm binutils-mingw-w64-i686                   # llvm-readobj, objdump: oracles
        golang-go                                      # images from another linker
        clang-14 libfuzzer-14-dev libclang-rt-14-dev   # fuzzing
        wine wine64 fonts-wine xvfb xauth x11-utils    # the Windows build under Wine
        xdotool xclip imagemagick libx11-dev           # driving and watching the viewer
        hyperfine libbenchmark-dev python3 time strace # benchmarks
        dpkg-dev groff-base man-db mandoc zip unzip    # packages and the manual page
        lintian                                        # Debian's checks of the .deb
        procps psmisc file
    )
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || {
        echo "install-deps.sh: installing ${missing[*]} needs root, and sudo is not installed:" \
             "run this as root, or install sudo" >&2
        exit 1
    }
    sudo=(sudo)
fi
# apt's own lines show what it fetches, unpacks and sets up, so a long first install is
# never silent.
echo "=== install-deps.sh: installing ${#missing[@]} Debian packages for the $what command" \
     "(minutes on a fresh machine, most of them unpacking and setting up): ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends \
    "${missing[@]}"
