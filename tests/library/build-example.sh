#!/bin/bash
# Builds examples/ against an installed Zelvora, once with find_package and once with
# pkg-config, and runs both on real PE32 images (and one that names a module twice): each
# needed-dlls must print exactly the modules that zelvora lists for the image, each once, in
# the file's order; each triage the result and reason for a row of files, one of each kind.
# image-imports (records of both directories, the import hash; pkg-config --static, for
# libcrypto) gives pefile's import hash for a PE32 and a PE32+ image, and its records of a
# PE32 image name what zelvora lists. list-imports, the C example, built against the shared
# library (find_package, and pkg-config's zelvora-c) must print for all the images what
# zelvora prints. Then a program whose global calls the library before main, built with g++
# and clang++: the same entries as in main.
#   build-example.sh PREFIX SCRATCH ZELVORA IMAGE...
# PREFIX: where the library is installed (its lib*/cmake and lib*/pkgconfig below it).
set -euo pipefail
prefix=$1 scratch=$2 lister=$3
shift 3
source=$(cd "$(dirname "$0")/../../examples" && pwd)
source "$(dirname "$0")/../../scripts/test-helpers.sh"
warnings="-Wall -Wextra -Werror"
mkdir -p "$scratch"

# find_package, with nothing of the source tree in reach.
cmake -S "$source" -B "$scratch/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$warnings" >"$scratch/with-cmake.log" 2>&1 ||
    fail "configure against $prefix:"$'\n'"$(tail -20 "$scratch/with-cmake.log")"
cmake --build "$scratch/with-cmake" >>"$scratch/with-cmake.log" 2>&1 ||
    fail "build against $prefix:"$'\n'"$(tail -20 "$scratch/with-cmake.log")"

# pkg-config, from the folder that holds zelvora.pc; a tree installed anywhere else finds its
# prefix from that folder. The Debian package's file names /usr itself (so that pkg-config
# leaves that include folder out): unpacked elsewhere, as the packages stage does, it is
# told where /usr now is.
pc=$(find "$prefix" -name zelvora.pc -path '*/pkgconfig/*')
[[ -n $pc ]] || fail "no zelvora.pc below $prefix"
moved_from_usr=()
if grep -qx 'prefix=/usr' "$pc"; then moved_from_usr=(--define-variable=prefix="$prefix"); fi
# Only the system's own folders besides: zelvora.pc names libcrypto.pc (Requires.private).
system_pc=$(pkg-config --variable pc_path pkg-config)
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=$system_pc \
    pkg-config "${moved_from_usr[@]}" --cflags --libs zelvora) ||
    fail "pkg-config --cflags --libs zelvora"
# A static link of a program that computes import hashes also needs libcrypto.
static_flags=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=$system_pc \
    pkg-config "${moved_from_usr[@]}" --static --cflags --libs zelvora) ||
    fail "pkg-config --static --cflags --libs zelvora"
[[ $static_flags == *-lcrypto* ]] || fail "pkg-config --static --libs zelvora names no libcrypto: $static_flags"
mkdir -p "$scratch/with-pkg-config"
for program in needed_dlls triage; do
    # shellcheck disable=SC2086 # the flags are words
    g++ -std=c++17 $warnings -o "$scratch/with-pkg-config/${program//_/-}" "$source/$program.cpp" $flags ||
        fail "g++ with pkg-config's flags: $flags"
done
# The C example against the shared library, through zelvora-c; found at run time through
# LD_LIBRARY_PATH, as a library outside the loader's folders is.
c_flags=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=/nonexistent \
    pkg-config "${moved_from_usr[@]}" --cflags --libs zelvora-c) ||
    fail "pkg-config --cflags --libs zelvora-c"
# shellcheck disable=SC2086 # the flags are words
gcc -std=c99 -pedantic $warnings -o "$scratch/with-pkg-config/list-imports" "$source/list_imports.c" $c_flags ||
    fail "gcc -std=c99 with pkg-config's flags: $c_flags"
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=/nonexistent \
    pkg-config "${moved_from_usr[@]}" --variable=libdir zelvora-c)
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++17 $warnings -o "$scratch/with-pkg-config/image-imports" "$source/image_imports.cpp" $static_flags ||
    fail "g++ with pkg-config's static flags: $static_flags"

# image-imports: the import hash of a PE32 and a PE32+ image, as pefile computes it, and the
# records of the PE32 one name what zelvora lists.
wide_image=(/usr/lib/gcc/x86_64-w64-mingw32/*/libstdc++-6.dll)
for program in "$scratch/with-cmake/image-imports" "$scratch/with-pkg-config/image-imports"; do
    for image in "$1" "${wide_image[0]}"; do
        expected=$(/usr/bin/python3 -c '
import sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
print(pe.get_imphash())' "$image")
        expect_same "${program#"$scratch/"}: the import hash of $(basename "$image") is pefile's" "$expected" \
            "$("$program" "$image" | sed -n 's/^imphash\t//p')"
    done
    expect_same "${program#"$scratch/"}: the records of $1 name what zelvora lists" \
        "$("$lister" "$1" | tail -n +2)" \
        "$("$program" "$1" | awk -F '\t' '$1 == "import" { print $2 ": " $3 }')"
done

# Real images name each module once; this one names one twice, not next to each other: the
# i686 libstdc++ with its last module, libwinpthread-1.dll, renamed to its first.
twice=$scratch/libstdc++-6-named-twice.dll
libstdcxx=(/usr/lib/gcc/i686-w64-mingw32/*/libstdc++-6.dll)
python3 - "${libstdcxx[0]}" "$twice" <<'PYTHON' || fail "no image that names a module twice"
import sys
image = open(sys.argv[1], "rb").read()
old, new = b"libwinpthread-1.dll\0", b"libgcc_s_dw2-1.dll\0"
assert image.count(old) == 1
open(sys.argv[2], "wb").write(image.replace(old, new.ljust(len(old), b"\0")))
PYTHON
[[ $("$lister" "$twice" | tail -n +2 | sed 's/: .*//' | uniq | sort | uniq -d) == libgcc_s_dw2-1.dll ]] ||
    fail "$twice does not name libgcc_s_dw2-1.dll twice"

# Each line of the images' modules names its image, so that a difference shows where it is.
#   named IMAGE LINES
named() { awk -v image="$1" '{ print image ": " $0 }' <<<"$2"; }
for program in "$scratch/with-cmake/needed-dlls" "$scratch/with-pkg-config/needed-dlls"; do
    expected="" actual=""
    for image in "$@" "$twice"; do
        modules=$("$lister" "$image" | tail -n +2 | sed 's/: .*//' | awk '!seen[$0]++')
        [[ -n $modules ]] || fail "zelvora lists no imports for $image"
        expected+=$(named "$image" "$modules")$'\n'
        printed=$("$program" "$image") || fail "$program $image: status $?"
        actual+=$(named "$image" "$printed")$'\n'
    done
    expect_same "${program#"$scratch/"} prints the modules zelvora lists for $(($# + 1)) images" "$expected" "$actual"
    status=0
    "$program" "$source/CMakeLists.txt" 2>/dev/null || status=$?
    expect_same "${program#"$scratch/"}: status 1 on a file that is no image" 1 "$status"
done

# triage: one file of each kind, and the line that each gives.
mkdir -p "$scratch/triage/folder"
: >"$scratch/triage/empty.dll"
printf 'MZ' >"$scratch/triage/dos-stub.exe"
wide=(/usr/lib/gcc/x86_64-w64-mingw32/*/libstdc++-6.dll)
[[ -f ${wide[0]} ]] || fail "no 64-bit (PE32+) image of the x86_64 toolchain"
read_image=$1
count=$("$lister" "$read_image" | tail -n +2 | wc -l)
files=("$read_image" "${wide[0]}" "$source/CMakeLists.txt" "$scratch/triage/dos-stub.exe" "$scratch/triage/empty.dll"
       "$scratch/triage/folder" "$scratch/triage/missing.dll")
expected="$read_image: read, $count imports
${wide[0]}: not read, a 64-bit (PE32+) image
$source/CMakeLists.txt: not read, no MZ signature
$scratch/triage/dos-stub.exe: not read, no PE signature
$scratch/triage/empty.dll: not read, empty, or not a regular file
$scratch/triage/folder: not read, the file could not be opened
$scratch/triage/missing.dll: not read, the file could not be opened"
# Wine's 32-bit DLLs include valid images that import nothing.
nothing=/usr/lib/i386-linux-gnu/wine/i386-windows/icmp.dll
if [[ -f $nothing ]]; then
    files+=("$nothing")
    expected+=$'\n'"$nothing: not read, no import directory"
fi
for program in "$scratch/with-cmake/triage" "$scratch/with-pkg-config/triage"; do
    actual=$("$program" "${files[@]}") || fail "$program: status $?"
    expect_same "${program#"$scratch/"} gives each file's result and reason (${#files[@]} files)" "$expected" "$actual"
done

# list-imports, in C through the shared library, prints what zelvora prints for every image
# at once, and a file that is no image gives its header line and its reason.
for program in "$scratch/with-cmake/list-imports" "$scratch/with-pkg-config/list-imports"; do
    [[ $(readelf -d "$program") == *'(NEEDED)'*'[libzelvora.so.1]'* ]] ||
        fail "$program is not linked against libzelvora.so.1"
    expected=$("$lister" "$@" "$twice")
    actual=$(LD_LIBRARY_PATH=$libdir "$program" "$@" "$twice") || fail "$program: status $?"
    expect_same "${program#"$scratch/"} lists $(($# + 1)) images as zelvora does" "$expected" "$actual"
    status=0
    errors=$(LD_LIBRARY_PATH=$libdir "$program" "$source/CMakeLists.txt" 2>&1 >/dev/null) || status=$?
    expect_same "${program#"$scratch/"}: a file that is no image" \
        "$source/CMakeLists.txt: no MZ signature 0" "$errors $status"
done

# A global filled by the library before main: with each compiler, the library after the
# program's object on the link line, as pkg-config's flags put it.
compilers=(g++)
command -v clang++ >/dev/null && compilers+=(clang++)
for compiler in "${compilers[@]}"; do
    program=$scratch/static-init-$compiler
    # shellcheck disable=SC2086 # the flags are words
    "$compiler" -std=c++17 $warnings -o "$program" "$(dirname "$0")/static_init.cpp" $flags ||
        fail "$compiler: static_init.cpp against $prefix"
    result=$(ZELVORA_IMAGE=$read_image "$program") || fail "$compiler: before main: $result"
    expect_same "$compiler: a call before main lists what main lists" same "$result"
done
