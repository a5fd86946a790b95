#!/bin/bash
# scripts/run.sh, the README's first command, as its first run on a new machine (its build
# folders made anew), traced with strace: every file it reads that a Debian package ships
# must come from what `install-deps.sh run` installs, with what that depends on, or from
# what a new machine starts with (Debian's required packages, apt, git, ca-certificates).
# On a machine that has everything the tests need, this fails as soon as a change makes the
# run build need more: a package CMake finds, a program it looks for, a pkg-config module,
# GoogleTest's sources.
#   run_command_packages.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/test-helpers.sh"
cd "$root"
scratch=$(mktemp -d)
trap "rm -rf $scratch" EXIT

# The packages, each with every package it depends on (either side of an alternative).
closure() {
    apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
        --no-breaks --no-replaces --no-enhances "$@" | grep -v '^ ' | sort -u
}
mapfile -t run_packages < <(scripts/install-deps.sh run --list)
mapfile -t base_packages < <(dpkg-query -W -f='${Package} ${Priority} ${Essential}\n' |
                             awk '$2 == "required" || $3 == "yes" { print $1 }')
# Read where they are installed, needed by nothing here: binutils loads every plugin in
# /usr/lib/bfd-plugins (LLVM's, for the fuzz build's clang, brings libLLVM along), and glibc
# reads the locales package's aliases.
optional_packages=(llvm-14-linker-tools locales)
{
    closure "${run_packages[@]}"
    closure "${base_packages[@]}" apt git ca-certificates
    closure "${optional_packages[@]}"
} | sort -u >"$scratch/allowed"

rm -rf build/run-native build/run-win32
if ! strace -f -ff -y -qq -e trace=%file,execve -o "$scratch/trace" scripts/run.sh >"$scratch/out" 2>&1; then
    cat "$scratch/out" >&2
    fail "scripts/run.sh failed"
fi
grep -q '^KERNEL32.dll: ' "$scratch/out" || fail "scripts/run.sh listed no import of zelvora.exe:"$'\n'"$(tail -5 "$scratch/out")"
pass "scripts/run.sh built zelvora and zelvora.exe afresh and listed zelvora.exe's imports"
# A user's first run shows CMake's checks and the build; a warning there would look like a fault.
if grep -q 'CMake Warning' "$scratch/out"; then
    fail "scripts/run.sh's first run printed a CMake warning:"$'\n'"$(grep -A6 'CMake Warning' "$scratch/out")"
fi
pass "scripts/run.sh's first run printed no CMake warning"

outside=$(/usr/bin/python3 tests/run_command_packages.py "$scratch" "$scratch/allowed")
[[ -z $outside ]] || fail "scripts/run.sh read files of packages that 'install-deps.sh run' does not" \
    "install (package, one of its files):"$'\n'"$outside"
pass "every packaged file scripts/run.sh read is one of the ${#run_packages[@]} run packages'," \
     "what they depend on or the base system's ($(wc -l <"$scratch/allowed") packages)"
