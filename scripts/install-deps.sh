#!/bin/bash
# Installs the Debian packages that building and testing Zelvora needs, when missing.
#   install-deps.sh run   -- what the run command needs: CMake, GCC, the 32-bit MinGW-w64 C++
#                            compiler (its builds have no tests: no GoogleTest)
#   install-deps.sh package -- the run command's packages and those of scripts/package.sh:
#                            the 64-bit MinGW-w64 C++ compiler (the win64 development zip),
#                            dpkg-dev, file, zip, and what builds the Python package
#   install-deps.sh test  -- everything the test command needs, the 32-bit Wine under
#                            emulation included (see below)
#   install-deps.sh WHAT --list -- prints the packages listed above for WHAT, one a line, and
#                            installs nothing (for test: without wine32:i386 and qemu-user)
set -euo pipefail
what=${1:-test}
case $what in
    run | package | test) ;;
    *) echo "usage: install-deps.sh [run|package|test] [--list]" >&2; exit 2 ;;
esac

# The run command builds with the win32 preset's compiler only (its POSIX-threads flavour),
# a fraction of the download of both MinGW-w64 compilers in both flavours; the reader's import
# hash needs libcrypto (libssl-dev); CMake's FindOpenSSL asks pkg-config where there is one, so
# it is there on every machine alike.
packages=(cmake make g++ g++-mingw-w64-i686-posix libssl-dev pkg-config)
# The win64 development zip is built with the win64 preset's compiler (POSIX threads, as the
# win32 one); CPack's Debian generator needs dpkg-shlibdeps and the file utility.
[[ $what == run ]] || packages+=(g++-mingw-w64-x86-64-posix dpkg-dev file zip)
# The Python package: its extension module, its sdist and wheel (pip, venv and build for
# the ways users install it), and tqdm, the scanner's progress bar, which pip install wants
# present offline. scikit-build-core comes from the backports suite (see below); it builds
# with Ninja, and asks pip for Ninja's Python package where none is installed.
python_build=(python3 python3-dev python3-pip python3-venv pybind11-dev python3-pybind11 python3-build
              python3-tqdm ninja-build)
[[ $what == run ]] || packages+=("${python_build[@]}")
if [[ $what == test ]]; then
    packages+=(
        googletest                                     # the suites, built from its sources
        g++-mingw-w64-i686 g++-mingw-w64-x86-64        # the win64 preset; both flavours
        llvm binutils-mingw-w64-i686                   # llvm-readobj, objdump: oracles
        golang-go                                      # images from another linker
        clang-14 libfuzzer-14-dev libclang-rt-14-dev   # fuzzing
        wine wine64 fonts-wine xvfb xauth x11-utils    # the Windows build under Wine
        xdotool xclip imagemagick libx11-dev           # driving and watching the viewer
        hyperfine libbenchmark-dev python3 time strace # benchmarks
        dpkg-dev groff-base man-db mandoc zip unzip    # packages and the manual page
        diffoscope-minimal                             # what differs between two builds
        pkg-config                                     # the reader as a library
        lintian                                        # Debian's checks of the .deb
        abigail-tools                                  # abidiff: the shared library's ABI
        rustc                                          # the C interface from Rust
        gcovr                                          # scripts/coverage.sh's report
        devscripts                                     # hardening-check of the .deb's program
        procps psmisc file util-linux                  # flock
        libfuse3-dev fuse3                             # a file whose page fails to read
        g++-aarch64-linux-gnu libc6-dev-arm64-cross    # the reader on arm64 (qemu-aarch64)
        g++-s390x-linux-gnu libc6-dev-s390x-cross      # and on big-endian s390x (qemu-s390x)
        gdb                                            # zelvora-dbgsym's source lines
        python3-pytest mypy                            # the Python package's tests
        python3-pefile python3-distributed             # its yardstick, the scanner on Dask
        yara upx-ucl                                   # the import hash's other oracle; packed images
        lld                                            # lld-link: delay-loaded imports to check
    )
fi
if [[ ${2:-} == --list ]]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
declare -A listed=()
for package in "${packages[@]}"; do
    # A package that two of the lists above name (dpkg-dev, file, zip) is counted once.
    [[ -z ${listed[$package]:-} ]] || continue
    listed[$package]=1
    installed "$package" || missing+=("$package")
done

# Debian 12 lacks two packages, or has them too old; each is taken from the release's
# backports suite alone (with what it needs from there), never the suite as a whole:
# - the shipped programs are 32-bit, and this kernel runs no 32-bit x86 code: the tests run
#   them with Debian's 32-bit Wine under qemu-i386's user emulation (scripts/wine32). Debian
#   12's own qemu is too old (7.2 ignores MAP_FIXED_NOREPLACE, so each Wine process takes
#   minutes); qemu-user 8 or later is in backports;
# - scikit-build-core, the build backend of the Python package, is only in backports.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
backports=()
new_architecture=no
new_source=no
if [[ $what != run ]]; then
    installed python3-scikit-build-core || backports+=(python3-scikit-build-core)
fi
if [[ $what == test ]]; then
    installed wine32:i386 || missing+=(wine32:i386)
    if ! dpkg --print-foreign-architectures | grep -qx i386; then new_architecture=yes; fi
    version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
    if ! installed qemu-user; then
        backports+=(qemu-user)
    elif dpkg --compare-versions "$version" lt 1:8; then
        # Upgrading it would change the machine's own qemu: that is the owner's call.
        echo "install-deps.sh: qemu-user $version is installed, and the 32-bit tests need 8 or" \
             "later; upgrade it from $codename-backports, or remove it" >&2
        exit 1
    fi
fi
backports_file=/etc/apt/sources.list.d/zelvora-$codename-backports.sources
if [[ ${#backports[@]} -gt 0 ]]; then
    source=$("$(dirname "$0")/backports-source" "$codename")
    [[ -z $source ]] || new_source=yes
fi
[[ ${#missing[@]} -eq 0 && ${#backports[@]} -eq 0 ]] && exit 0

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
     "(minutes on a fresh machine, most of them unpacking and setting up): ${missing[*]}" \
     "${backports[@]/%//$codename-backports}"
if [[ $new_architecture == yes ]]; then
    echo "=== install-deps.sh: adding the architecture i386 to dpkg (for wine32:i386)"
    "${sudo[@]}" dpkg --add-architecture i386
fi
if [[ $new_source == yes ]]; then
    echo "=== install-deps.sh: adding $backports_file, on the mirror of $codename:"
    echo "$source"
    echo "$source" | "${sudo[@]}" tee "$backports_file" >/dev/null
fi
# Another session may be installing at the same time: wait for its lock.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" update
# --no-remove: nothing that the machine has is taken away for these.
if [[ ${#missing[@]} -gt 0 ]]; then
    "${apt[@]}" install -y --no-install-recommends --no-remove "${missing[@]}"
fi
# From backports only the packages named, and what they need that the release lacks (apt
# takes python3-packaging 25 from there for scikit-build-core); without recommends, so that
# qemu-user-binfmt registers no binfmt_misc entry and no other program starts under qemu.
if [[ ${#backports[@]} -gt 0 ]]; then
    "${apt[@]}" install -y --no-install-recommends --no-remove "${backports[@]/%//$codename-backports}"
fi
