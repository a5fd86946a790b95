#!/bin/bash
# The reader as another CMake project takes its sources (about half a minute):
# - a library-only build of the tree (every program, test and package option off): its
#   "development" component installs the library alone; so does a tree of which only the
#   program was built, as the run command builds it, with the packages' documents besides;
# - a parent project that builds examples/ with Zelvora added by add_subdirectory, the
#   library's own install rules asked for: it builds the library and the examples alone, and
#   its install holds the library alone, which tests/library/build-example.sh checks in full
#   (the examples built against it print exactly what zelvora lists);
# - the same parent taking Zelvora by FetchContent from a local archive of the tree, with
#   every default: nothing is installed;
# - in both, no test, GoogleTest, benchmark or CPack file and no program of Zelvora's comes
#   along, no language but the parent's C++ is enabled, and the examples print exactly what
#   those checked by build-example.sh print.
# Uses build/native as scripts/test.sh built it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
lister=$root/build/native/console/zelvora
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-subproject-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source scripts/test-helpers.sh
[[ -x $lister ]] || fail "build the native preset first, as scripts/test.sh does"
images=(/usr/lib/gcc/i686-w64-mingw32/*/*.dll /usr/i686-w64-mingw32/lib/*.dll)
for image in "${images[@]}"; do [[ -f $image ]] || fail "no PE32 image: $image"; done
warnings=(-DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror")

# build WHAT LOG CMAKE-ARGUMENT...: configures and builds, showing the log's end on failure.
build() {
    local what=$1 log=$2 folder
    shift 2
    cmake "$@" >"$log" 2>&1 || fail "configure $what:"$'\n'"$(tail -20 "$log")"
    folder=$(sed -n 's/^-- Build files have been written to: //p' "$log")
    cmake --build "$folder" --parallel 2 >>"$log" 2>&1 || fail "build $what:"$'\n'"$(tail -20 "$log")"
}

# installed_files PREFIX: the files below PREFIX, relative to it.
installed_files() { (cd "$1" && find . -type f | sed 's|^\./||' | sort); }
# The development component's files (the shared library's link libzelvora.so, a link, aside);
# a whole install adds the shared library itself.
library_files=$(printf '%s\n' include/zelvora/image_exports.h include/zelvora/image_imports.h include/zelvora/import_list.h \
    include/zelvora/zelvora.h lib/cmake/Zelvora/ZelvoraConfig.cmake \
    lib/cmake/Zelvora/ZelvoraConfigVersion.cmake lib/cmake/Zelvora/ZelvoraTargets-relwithdebinfo.cmake \
    lib/cmake/Zelvora/ZelvoraTargets.cmake lib/libzelvora.a lib/pkgconfig/zelvora-c.pc lib/pkgconfig/zelvora.pc)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/native/CMakeCache.txt)

echo "=== the development component of a library-only build and of a program-only build"
build "the library alone" "$scratch/library-only.log" -S . -B "$scratch/library-only" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVORA_BUILD_TESTS=OFF -DZELVORA_BUILD_BENCHMARKS=OFF \
    -DZELVORA_BUILD_CONSOLE=OFF -DZELVORA_BUILD_VIEWER=OFF -DZELVORA_PACKAGING=OFF -DZELVORA_INSTALL=ON
cmake --install "$scratch/library-only" --component development --prefix "$scratch/library-only-installed" \
    >/dev/null || fail "install the development component of the library-only build"
expect_same "library-only build: the development component is the library alone" "$library_files" \
    "$(installed_files "$scratch/library-only-installed")"
# Only the program built, as the run command builds it: the packages' documents come from
# configuring, not from building.
cmake -S . -B "$scratch/program-only" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVORA_BUILD_TESTS=OFF \
    >"$scratch/program-only.log" 2>&1 &&
    cmake --build "$scratch/program-only" --parallel 2 --target zelvora >>"$scratch/program-only.log" 2>&1 ||
    fail "the program alone:"$'\n'"$(tail -20 "$scratch/program-only.log")"
cmake --install "$scratch/program-only" --component development --prefix "$scratch/program-only-installed" \
    >/dev/null || fail "install the development component of a build that made only zelvora"
expect_same "program-only build: the development component with libzelvora-dev's documents" \
    "$(printf '%s\n' "$library_files" share/doc/libzelvora-dev/changelog.gz share/doc/libzelvora-dev/copyright |
        sort)" \
    "$(installed_files "$scratch/program-only-installed")"

# The parent project: examples/ with Zelvora brought in by add_subdirectory or FetchContent.
parent=$scratch/parent
mkdir -p "$parent"
cat >"$parent/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(UsesZelvora LANGUAGES CXX)
if(ZELVORA_WAY STREQUAL "add_subdirectory")
    add_subdirectory(${ZELVORA_SOURCE} zelvora)
else()
    include(FetchContent)
    FetchContent_Declare(zelvora URL ${ZELVORA_ARCHIVE})
    FetchContent_MakeAvailable(zelvora)
endif()
add_subdirectory(${ZELVORA_EXAMPLES} examples)
CMAKE

# only_the_library WAY BUILD [SHARED]: BUILD holds the library and the examples (C++: the C
# one needs C, which the parent does not enable), and nothing of Zelvora's tests, benchmarks,
# packages or programs (FetchContent's download and sources, _deps/zelvora-subbuild and -src,
# aside); the shared library too when SHARED is given (its install rules asked for).
only_the_library() {
    local way=$1 build=$2 found built=(examples/image-imports examples/needed-dlls examples/triage zelvora/reader/libzelvora.a)
    [[ -z ${3:-} ]] || built+=("zelvora/reader/libzelvora.so.$version")
    local skip=(-path ./_deps/zelvora-subbuild -prune -o -path ./_deps/zelvora-src -prune -o -path ./CMakeFiles -prune -o)
    expect_same "$way: the archives and programs built" \
        "$(printf '%s\n' "${built[@]}" | sort)" \
        "$(cd "$build" && find . "${skip[@]}" -type f \( -name '*.a' -o -perm -u+x \) -print |
            sed 's|^\./||; s|^_deps/zelvora-build/|zelvora/|' | sort)"
    found=$(cd "$build" && find . "${skip[@]}" \( -iname '*gtest*' -o -iname '*googletest*' \
        -o -name CTestTestfile.cmake -o -name 'CPack*Config.cmake' -o -name DartConfiguration.tcl \
        -o -name tests -o -name bench -o -name 'zelvora.1*' -o -name 'changelog*' \) -print)
    [[ -z $found ]] || fail "$way: files of Zelvora's tests or packages in the parent's build:"$'\n'"$found"
    pass "$way: no test, GoogleTest, CTest, benchmark or CPack file, no manual page or changelog"
}

# only_cxx WAY BUILD: the parent, which declares C++ alone, has no other language enabled:
# CMake writes CMake<LANG>Compiler.cmake for each language that a project enables.
only_cxx() {
    local way=$1 build=$2 found
    found=$(cd "$build/CMakeFiles" && find . -name 'CMake*Compiler.cmake' ! -name CMakeCXXCompiler.cmake -print)
    [[ -z $found ]] || fail "$way: languages enabled that the parent did not declare:"$'\n'"$found"
    pass "$way: the parent's only language is C++, as it declared"
}

# same_output WAY PROGRAMS-FOLDER: its needed-dlls, triage and image-imports print, byte for byte and with
# the same status, what the examples that build-example.sh checked print.
same_output() {
    local way=$1 programs=$2 program input reference actual
    mkdir -p "$scratch/inputs/folder"
    : >"$scratch/inputs/empty.dll"
    local inputs=("${images[@]}" examples/CMakeLists.txt "$scratch/inputs/empty.dll" "$scratch/inputs/folder"
                  "$scratch/inputs/missing.dll")
    for program in needed-dlls triage image-imports; do
        for input in "${inputs[@]}"; do
            reference=$("$scratch/installed-example/with-cmake/$program" "$input" 2>&1; echo "status $?")
            actual=$("$programs/$program" "$input" 2>&1; echo "status $?")
            [[ $actual == "$reference" ]] ||
                fail "$way: $program $input:"$'\n'"$(diff <(echo "$reference") <(echo "$actual"))"
        done
    done
    pass "$way: needed-dlls, triage and image-imports print what the checked examples print, for ${#inputs[@]} files"
}

echo "=== add_subdirectory, with the library's install rules asked for"
build add_subdirectory "$scratch/subdirectory.log" -S "$parent" -B "$scratch/subdirectory" "${warnings[@]}" \
    -DZELVORA_WAY=add_subdirectory -DZELVORA_SOURCE="$root" -DZELVORA_EXAMPLES="$root/examples" \
    -DZELVORA_INSTALL=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
only_the_library add_subdirectory "$scratch/subdirectory" shared
only_cxx add_subdirectory "$scratch/subdirectory"
cmake --install "$scratch/subdirectory" --prefix "$scratch/subdirectory-installed" >/dev/null ||
    fail "install the parent project"
expect_same "add_subdirectory with ZELVORA_INSTALL: the parent's install is the library alone" \
    "$(printf '%s\n' "$library_files" "lib/libzelvora.so.$version" | sort)" \
    "$(installed_files "$scratch/subdirectory-installed")"
tests/library/build-example.sh "$scratch/subdirectory-installed" "$scratch/installed-example" "$lister" \
    "${images[@]}"
same_output add_subdirectory "$scratch/subdirectory/examples"

echo "=== FetchContent, from a local archive of the tree"
tar -C "$root" --exclude=./build --exclude=./dist --exclude=./bench/out --exclude=./.git \
    -czf "$scratch/zelvora.tar.gz" .
build FetchContent "$scratch/fetched.log" -S "$parent" -B "$scratch/fetched" "${warnings[@]}" \
    -DZELVORA_WAY=FetchContent -DZELVORA_ARCHIVE="file://$scratch/zelvora.tar.gz" \
    -DZELVORA_EXAMPLES="$root/examples"
only_the_library FetchContent "$scratch/fetched"
only_cxx FetchContent "$scratch/fetched"
cmake --install "$scratch/fetched" --prefix "$scratch/fetched-installed" >/dev/null ||
    fail "install the parent project"
expect_same "FetchContent: the parent installs nothing of Zelvora's" "" \
    "$([[ -d $scratch/fetched-installed ]] && installed_files "$scratch/fetched-installed")"
same_output FetchContent "$scratch/fetched/examples"
echo "subproject: $checks checks passed"
