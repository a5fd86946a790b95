#!/bin/bash
# The reader as a library for other programs, installed as a user installs it:
# - the native build's "development" component installed into a scratch prefix and moved
#   elsewhere (nothing in it may name where it was installed); examples/ built there with
#   find_package and with pkg-config, each run on real PE32 images against zelvora's listing;
# - the installed header compiles on its own with the project's warnings, as C++17 and C++20,
#   with GCC and clang;
# - the installed archive defines, besides the interface, only names in zelvora::detail;
# - the C header compiles alone as C99, C11 and C++; the shared library's SONAME is
#   libzelvora.so.1 and it exports the C interface alone, in the version node ZELVORA_1;
# - the win32 preset installs the same files for MinGW, and the example links against them.
# Uses build/native and build/win32 as scripts/test.sh built them.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
lister=$root/build/native/console/zelvora
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-library-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source scripts/test-helpers.sh
[[ -x $lister && -f build/win32/console/zelvora.exe ]] ||
    fail "build the native and win32 presets first, as scripts/test.sh does"

images=(/usr/lib/gcc/i686-w64-mingw32/*/*.dll /usr/i686-w64-mingw32/lib/*.dll
        build/win32/console/zelvora.exe build/win32/viewer/zelvoragui.exe)
for image in "${images[@]}"; do [[ -f $image ]] || fail "no PE32 image: $image"; done

echo "=== installed into a prefix, then moved"
for component in runtime development; do
    cmake --install build/native --component $component --prefix "$scratch/installed" >/dev/null
done
mv "$scratch/installed" "$scratch/moved"
prefix=$scratch/moved
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/native/CMakeCache.txt)
expected_files=$(printf '%s\n' include/zelvora/image_exports.h include/zelvora/image_imports.h include/zelvora/import_list.h include/zelvora/zelvora.h \
    lib/cmake/Zelvora/ZelvoraConfig.cmake \
    lib/cmake/Zelvora/ZelvoraConfigVersion.cmake lib/cmake/Zelvora/ZelvoraTargets-relwithdebinfo.cmake \
    lib/cmake/Zelvora/ZelvoraTargets.cmake lib/libzelvora.a "lib/libzelvora.so -> libzelvora.so.1" \
    "lib/libzelvora.so.1 -> libzelvora.so.$version" "lib/libzelvora.so.$version" \
    lib/pkgconfig/zelvora-c.pc lib/pkgconfig/zelvora.pc \
    share/doc/libzelvora-dev/changelog.gz share/doc/libzelvora-dev/copyright \
    share/doc/libzelvora1/changelog.gz share/doc/libzelvora1/copyright | sort)
actual_files=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort | while read -r file; do
    if [[ -L $file ]]; then echo "$file -> $(readlink "$file")"; else echo "$file"; fi
done)
[[ $actual_files == "$expected_files" ]] ||
    fail "installed files:"$'\n'"$(diff <(echo "$expected_files") <(echo "$actual_files"))"
pass "the headers, the archive, the shared library and its links, the CMake package, the pkg-config" \
     "files and the documents; nothing else"
if grep -rlF "$scratch/installed" "$prefix"; then fail "files above name the prefix they were installed into"; fi
tests/library/build-example.sh "$prefix" "$scratch/example" "$lister" "${images[@]}"
# The version file: 1.0 to 1.4 (this version) are served; a later 1.x and 2.0 are not.
mkdir -p "$scratch/version"
cat >"$scratch/version/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(WantsZelvora LANGUAGES NONE)
find_package(Zelvora ${WANTED} REQUIRED)
CMAKE
for wanted in 1.0:found 1.0.0:found 1.1:found 1.1.0:found 1.2:found 1.2.0:found 1.3:found 1.3.0:found \
              1.4:found 1.4.0:found 1.5:refused 2.0:refused; do
    status=0
    rm -rf "$scratch/version/build"
    cmake -S "$scratch/version" -B "$scratch/version/build" -DCMAKE_PREFIX_PATH="$prefix" \
        -DWANTED="${wanted%:*}" >/dev/null 2>&1 || status=$?
    if [[ ${wanted#*:} == found && $status -ne 0 ]] || [[ ${wanted#*:} == refused && $status -eq 0 ]]; then
        fail "find_package(Zelvora ${wanted%:*}): status $status, should be ${wanted#*:}"
    fi
done
pass "find_package(Zelvora 1.0), (1.0.0), (1.1), (1.1.0), (1.2), (1.2.0), (1.3), (1.3.0), (1.4) and (1.4.0) found, (1.5) and (2.0) refused"

echo "=== the pkg-config file in the Debian package's layout"
# Installed into /usr (here below DESTDIR), the file names /usr itself: pkg-config leaves out
# the system's include folder and prints no -I at all.
DESTDIR=$scratch/system cmake --install build/native --component development --prefix /usr >/dev/null
system_pc=$(find "$scratch/system/usr" -name zelvora.pc)
[[ -n $system_pc ]] || fail "no zelvora.pc below DESTDIR/usr"
grep -qx 'prefix=/usr' "$system_pc" || fail "$system_pc: prefix is not /usr: $(head -1 "$system_pc")"
# The system's own folders besides, for libcrypto.pc, which zelvora.pc names.
cflags=$(PKG_CONFIG_PATH=$(dirname "$system_pc") PKG_CONFIG_LIBDIR=$(pkg-config --variable pc_path pkg-config) \
    pkg-config --cflags zelvora) ||
    fail "pkg-config --cflags zelvora"
[[ $cflags != *-I* ]] || fail "pkg-config --cflags zelvora in the /usr layout prints an include folder: $cflags"
pass "installed into /usr: pkg-config --cflags zelvora prints no -I ('$cflags')"

echo "=== the headers on their own"
for header in import_list.h image_imports.h image_exports.h; do
    for compiler in g++ clang++-14; do
        for standard in c++17 c++20; do
            echo "#include <zelvora/$header>" |
                "$compiler" -std=$standard -Wall -Wextra -Werror -Wpedantic -Wshadow -Wconversion \
                    -fsyntax-only -I"$prefix/include" -x c++ - ||
                fail "$compiler -std=$standard: $header alone does not compile cleanly"
        done
    done
done
pass "each header alone: g++ and clang++-14, C++17 and C++20, -Wall -Wextra -Werror -Wpedantic"
# The C header: C99 and C11 with both C compilers, and C++ (a program of either language may
# include it).
for compiler in "gcc -std=c99" "gcc -std=c11" "clang-14 -std=c99" "g++ -std=c++17" "clang++-14 -std=c++20"; do
    language=c extra=-Wstrict-prototypes
    [[ $compiler == *++* ]] && language=c++ extra=-Wold-style-cast
    # shellcheck disable=SC2086 # the compiler and its standard are words
    echo '#include <zelvora/zelvora.h>' |
        $compiler -Wall -Wextra -Werror -Wpedantic -Wshadow -Wconversion $extra \
            -fsyntax-only -I"$prefix/include" -x $language - 2>"$scratch/c-header.err" ||
        fail "$compiler: <zelvora/zelvora.h> alone does not compile cleanly:"$'\n'"$(cat "$scratch/c-header.err")"
done
pass "<zelvora/zelvora.h> alone: gcc and clang-14 as C99 and C11, g++ and clang++-14, -Wpedantic"

echo "=== what the shared library exports"
shared=$prefix/lib/libzelvora.so.$version
expect_same "its SONAME" libzelvora.so.1 "$(readelf -d "$shared" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')"
# Every defined dynamic symbol: the C interface's functions in the version node ZELVORA_1,
# and the node itself; nothing of C++.
exported=$(nm -D --defined-only "$shared" | awk '{ print $NF }' | sort)
expect_same "its exports: the C interface alone, version ZELVORA_1" \
    "$( (grep -E '^ZELVORA_API ' "$prefix/include/zelvora/zelvora.h" | grep -oE 'zelvora_[A-Za-z]+\(' |
        sed 's/($/@@ZELVORA_1/'; echo ZELVORA_1) | sort)" "$exported"

echo "=== what the archive defines"
# Every symbol the archive defines for other objects: the interface, names in zelvora::detail,
# and the compiler's weak or unique copies of the standard library's templates and their
# static data (identical wherever they are made: the linker keeps one), and its reference to
# the C++ personality routine.
outside=$(nm --defined-only --extern-only "$prefix/lib/libzelvora.a" | awk 'NF == 3 { print $2, $3 }' |
    while read -r type symbol; do
        name=$(c++filt "$symbol")
        case $name in
            'GetImportList('* | 'GetImportListFromMemory('* | 'DescribeImportListFailure('* | \
            'ImportSeparator[abi:cxx11]' | 'ReadImageImports('* | 'ReadImageImportsFromMemory('* | \
            'ComputeImportHash[abi:cxx11]('* | 'ReadImageExports('* | 'ReadImageExportsFromMemory('* | \
            'ComputeExportHash[abi:cxx11]('* | 'ImageMachineName('*) ;;
            # The implicit destructor of a result struct of the headers, as weak as it is inline.
            'ImageExports::~ImageExports()' | 'ImageImports::~ImageImports()') [[ $type == W ]] || echo "$type $name" ;;
            zelvora::detail::*) ;;
            *)
                if [[ $type == [WVu] && ( $symbol =~ ^_ZZ?N?K?St || $symbol == DW.ref.__gxx_personality_v0 ) ]]
                then
                    continue
                fi
                echo "$type $name"
                ;;
        esac
    done)
[[ -z $outside ]] || fail "the archive defines names outside the interface and zelvora::detail:"$'\n'"$outside"
interface=$(nm --defined-only --extern-only -C "$prefix/lib/libzelvora.a" | grep -c ' [TB] [GIDRC]')
[[ $interface -eq 16 ]] || fail "the archive defines $interface of the sixteen interface names"
pass "the archive defines the interface and names in zelvora::detail alone"

echo "=== the win32 preset's install"
for component in runtime development; do
    cmake --install build/win32 --component $component --prefix "$scratch/win32" >/dev/null
done
[[ -f $scratch/win32/include/zelvora/import_list.h && -f $scratch/win32/lib/libzelvora.a &&
   -f $scratch/win32/include/zelvora/zelvora.h && -f $scratch/win32/bin/zelvora.dll &&
   -f $scratch/win32/lib/libzelvora.dll.a && -f $scratch/win32/lib/pkgconfig/zelvora-c.pc &&
   -f $scratch/win32/lib/cmake/Zelvora/ZelvoraConfig.cmake && -f $scratch/win32/lib/pkgconfig/zelvora.pc ]] ||
    fail "win32 install: $(cd "$scratch/win32" && find . -type f)"
cmake -S examples -B "$scratch/win32-example" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_PREFIX_PATH="$scratch/win32" -DCMAKE_FIND_ROOT_PATH="$scratch/win32" \
    -DCMAKE_EXE_LINKER_FLAGS="-static" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
    >"$scratch/win32-example.log" 2>&1 && cmake --build "$scratch/win32-example" >>"$scratch/win32-example.log" 2>&1 ||
    fail "the example against the win32 install:"$'\n'"$(tail -20 "$scratch/win32-example.log")"
# The example built for Windows is a PE32 image itself: it needs KERNEL32.dll.
example=$scratch/win32-example/needed-dlls.exe
"$lister" "$example" | grep -q '^KERNEL32\.dll: ' || fail "$example: no PE32 image that imports KERNEL32.dll"
pass "the win32 install: the example builds with MinGW, a PE32 image that imports KERNEL32.dll"
"$lister" "$scratch/win32-example/list-imports.exe" | grep -q '^zelvora\.dll: zelvora_GetImportList$' ||
    fail "list-imports.exe does not import zelvora_GetImportList from zelvora.dll"
pass "the win32 install: list-imports.exe, in C, imports the C interface from zelvora.dll"
echo "library: all checks passed"
