#!/bin/bash
# Installs the Debian packages that building and testing Zelvora needs, when missing.
#   install-deps.sh run   -- what the run command needs (compilers, CMake)
#   install-deps.sh test  -- everything the test command needs
set -euo pipefail
what=${1:-test}

packages=(cmake make g++ googletest g++-mingw-w64-i686 g++-mingw-w64-x86-64 file)
if [[ $what == test ]]; then
    packages+=(
        llvm binutils-mingw-w64-i686                   # llvm-readobj, objdump: oracles
        golang-go                                      # images from another linker
        clang-14 libfuzzer-14-dev libclang-rt-14-dev   # fuzzing
        wine wine64 fonts-wine xvfb xauth x11-utils    # the Windows build under Wine
        xdotool xclip imagemagick libx11-dev           # driving and watching the viewer
        hyperfine libbenchmark-dev python3 time strace # benchmarks
        dpkg-dev groff-base man-db mandoc zip unzip    # packages and the manual page
        procps psmisc
    )
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
