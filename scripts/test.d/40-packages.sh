#!/bin/bash
# The packages, built by scripts/package.sh into a scratch folder, used as a user would:
# - the .deb: lintian finds no error and no warning; its control fields, its Depends against
#   the libraries the program really needs, its files, copyright and changelog; unpacked
#   into a scratch root (dpkg -x), its zelvora run on a real PE32 image; its manual page
#   rendered without a warning;
# - the debug symbols' .deb, zelvora-dbgsym: lintian clean; its control fields; its one
#   .debug file named by the packaged program's build ID; the program built -O2 -g with the
#   hardening flags (as the debug information records); gdb on the unpacked program finds
#   its source lines with the package, and none without it;
# - the development .deb, libzelvora-dev: lintian clean, also of pedantic findings; its files
#   under the multiarch library folder; its copyright and changelog; unpacked into a scratch
#   root with libzelvora1, the examples built against it with find_package and with
#   pkg-config list real PE32 images as zelvora does; its Depends names libzelvora1 of this
#   version and the packages of the libraries that the C++ example is linked against;
# - the shared library's .deb, libzelvora1: lintian clean, also of pedantic findings; its
#   control fields and control files (a symbols file that dpkg-gensymbols finds exact for the
#   packaged library, shlibs, the ldconfig trigger, no maintainer script); its files; the
#   library stripped, its SONAME, its Depends against the libraries it needs;
# - both built hardened: hardening-check answers yes for the installed zelvora (bar what the
#   C library's start files withhold), its main carries -fcf-protection's endbr64, and the
#   archive's objects the IBT and SHSTK marking and the stack protector;
# - the development zips for MinGW-w64 (32-bit and 64-bit): their files; zelvora.dll exports
#   the C interface alone and needs only Windows' DLLs; list-imports (C) built against each by
#   find_package runs under Wine and lists and reads records as zelvora and the Linux library do;
# - the .zip: its files; the notices of the run-time linked into its programs, as Debian's
#   copyright file states them; both executables PE32 (the native zelvora lists their
#   KERNEL32.dll imports); its own zelvora.exe and zelvoragui.exe
#   run from the unpacked zip under 32-bit Wine;
#   the 64-bit twin of zelvora.exe run from an unpacked copy under wine64;
# - both reproducible: every time stamp is the last commit's time, and a second build from a
#   copy of the tree at another path, later, in another time zone, locale and umask, gives
#   the same bytes; when not, diffoscope names what differs.
# The first build is package.sh's run here, or the packages it built before (see below).
# Uses build/native and build/win64 as scripts/test.sh built them.
set -euo pipefail
cd "$(dirname "$0")/../.."
lister=$PWD/build/native/console/zelvora
twin=$PWD/build/win64/console/zelvora.exe
# A real PE32 library that the i686 toolchain ships.
images=(/usr/lib/gcc/i686-w64-mingw32/*/libgcc_s_dw2-1.dll)
image=${images[0]}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-packages-XXXXXX")
export WINEPREFIX=$scratch/wineprefix
source scripts/wine-prefix.sh
cleanup() {
    stop_wine_servers "$WINEPREFIX" "$scratch/wineprefix32"
    rm -rf "$scratch"
}
trap cleanup EXIT

source scripts/test-helpers.sh

[[ -x $lister && -f $twin ]] || fail "build the native and win64 presets first, as scripts/test.sh does"
# The first build. ZELVORA_PACKAGES_BUILT names a folder of packages that package.sh built
# from this tree before the test command installed anything (CI does so, from the package
# command's packages alone): those are the first build, and only the second is built here.
# Unset, so that the time stamps come from where package.sh finds them itself.
started=$(date +%s)
if [[ -n ${ZELVORA_PACKAGES_BUILT:-} ]]; then
    [[ -d $ZELVORA_PACKAGES_BUILT && -d build/package/release ]] ||
        fail "ZELVORA_PACKAGES_BUILT=$ZELVORA_PACKAGES_BUILT: no such folder, or no build/package/ beside it"
    echo "=== the packages that package.sh built in $ZELVORA_PACKAGES_BUILT"
    mkdir "$scratch/dist"
    cp -p "$ZELVORA_PACKAGES_BUILT"/* "$scratch/dist/"
else
    env -u SOURCE_DATE_EPOCH scripts/package.sh "$scratch/dist"
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/release/CMakeCache.txt)
[[ -n $version ]] || fail "no project version in build/package/release"
deb=$scratch/dist/zelvora_${version}_$(dpkg --print-architecture).deb
zip=$scratch/dist/zelvora-$version-win32.zip
devdeb=$scratch/dist/libzelvora-dev_${version}_$(dpkg --print-architecture).deb
rundeb=$scratch/dist/libzelvora1_${version}_$(dpkg --print-architecture).deb
[[ -f $image ]] || fail "no PE32 image: $image"
[[ -f $deb && -f $devdeb && -f $rundeb && -f $zip ]] || fail "packages missing: $(ls "$scratch/dist")"
(cd "$scratch/dist" && sha256sum --quiet -c "$(basename "$deb").sha256" "$(basename "$devdeb").sha256" \
    "$(basename "$rundeb").sha256" "$(basename "$zip").sha256") || fail "checksum files"
pass "the four packages and their checksums, version $version"
dbgdeb=$scratch/dist/zelvora-dbgsym_${version}_$(dpkg --print-architecture).deb
[[ -f $dbgdeb ]] || fail "no debug symbols package: $(ls "$scratch/dist")"
(cd "$scratch/dist" && sha256sum --quiet -c "$(basename "$dbgdeb").sha256") || fail "checksum file of $dbgdeb"

echo "=== the Debian package"
expect_same "control: name and version" "zelvora $version" \
    "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
# check_lintian PACKAGE: Debian's checker at its default level: any error or warning fails
# (lintian's notice about running as root is no finding).
#   check_lintian PACKAGE --pedantic: and no pedantic finding either.
check_lintian() {
    local name status=0 findings levels=error,warning said="no error, no warning" options=()
    name=$(dpkg-deb -f "$1" Package)
    if [[ ${2:-} == --pedantic ]]; then
        levels+=,pedantic said="no error, warning or pedantic finding" options=(--pedantic)
    fi
    lintian "${options[@]}" --fail-on "$levels" "$1" >"$scratch/lintian-$name.out" 2>&1 || status=$?
    findings=$(grep -v '^running with root privileges' "$scratch/lintian-$name.out" || true)
    [[ $status -eq 0 ]] || fail "lintian ${options[*]} $name (status $status):"$'\n'"$findings"
    [[ ${2:-} != --pedantic || -z $findings ]] || fail "lintian --pedantic $name:"$'\n'"$findings"
    pass "lintian $(lintian --version | sed 's/^Lintian v//')${options[*]/#/ } $name: $said"
}
check_lintian "$deb"

expect_same "files of the package" "$(printf '%s\n' ./usr/bin/zelvora \
        ./usr/share/doc/zelvora/README.md ./usr/share/doc/zelvora/changelog.gz \
        ./usr/share/doc/zelvora/copyright ./usr/share/man/man1/zelvora.1.gz)" \
    "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)"

root=$scratch/root
dpkg -x "$deb" "$root"
installed=$root/usr/bin/zelvora

# Depends names exactly the packages that hold the libraries the program is linked against
# (its NEEDED entries, found where the loader finds them), each with a lowest version: so it
# stays right however the program is linked, as long as dpkg-shlibdeps computes it.
#   check_depends WHAT PROGRAM DEPENDS
check_depends() {
    local what=$1 program=$2 depends=$3 needed loaded library path owner owners=()
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
    [[ -n $needed ]] || fail "$what: $program needs no shared library: not dynamically linked"
    loaded=$(ldd "$program") || fail "ldd $program: status $?"
    for library in $needed; do
        path=$(awk -v l="$library" '($1 == l && $2 == "=>") || $1 ~ ("/" l "$") {
            print ($2 == "=>" ? $3 : $1); exit }' <<<"$loaded")
        [[ -n $path ]] || fail "ldd does not find $library:"$'\n'"$loaded"
        # dpkg knows a library by the path its package ships, before or after /lib's link.
        owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null) ||
            fail "no Debian package holds $path ($library)"
        owners+=("${owner%%:*}")
    done
    expect_same "$what Depends: the packages of the libraries $(basename "$program") is linked against (${needed% })" \
        "$(printf '%s\n' "${owners[@]}" | sort -u)" \
        "$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort -u)"
    [[ -z $(tr ',' '\n' <<<"$depends" | grep -Ev '^ ?[a-z0-9.+-]+ \(>= [^)]+\)$') ]] ||
        fail "$what Depends: an entry without its lowest version: $depends"
    pass "$what Depends, each with its lowest version: $depends"
}
check_depends zelvora "$installed" "$(dpkg-deb -f "$deb" Depends)"

# The copyright file carries LICENSE's own text, and the changelog this version.
doc=$root/usr/share/doc/zelvora
expect_same "copyright: the licence text of LICENSE" "$(tail -n +5 LICENSE)" \
    "$(sed -n 's/^ //p' "$doc/copyright" | sed 's/^\.$//')"
zcat "$doc/changelog.gz" >"$scratch/changelog"
expect_same "changelog.gz: its latest entry is this version" "$version" \
    "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)"
expected=$("$lister" "$image")
actual=$("$installed" "$image") || fail "installed zelvora: status $?"
expect_same "installed zelvora lists $image as the tested build does" "$expected" "$actual"
expect_same "header line" "Imports for $image:" "$(head -n 1 <<<"$actual")"
for entry in 'KERNEL32.dll: GetProcAddress' 'msvcrt.dll: malloc'; do
    grep -qxF "$entry" <<<"$actual" || fail "import missing: $entry"
done
pass "known imports present ($(($(wc -l <<<"$actual") - 1)) entries)"
# A file that the package ships and that is no image; a missing file gives the same line.
not_image=$doc/README.md
[[ -s $not_image && $(head -c 2 "$not_image") != MZ ]] || fail "$not_image: missing, empty or an MZ image"
status=0
errors=$("$installed" "$not_image" 2>&1 >/dev/null) || status=$?
expect_same "a file that is no image (the package's README.md): failure line, status 0" \
    "GetImportList() failed 0" "$errors $status"
status=0
errors=$("$installed" 2>&1) || status=$?
expect_same "no argument: usage line, status 1" "usage: $installed <file(s)> 1" "$errors $status"

page=$root/usr/share/man/man1/zelvora.1.gz
expect_same "groff -ww: no warning" "" "$(zcat "$page" | groff -ww -man -z 2>&1)"
expect_same "mandoc -Tlint: no message" "" "$(mandoc -Tlint "$page" 2>&1)"
expect_same "whatis line" "$page: \"zelvora - list the functions that a Windows PE image imports\"" \
    "$(lexgrog "$page")"
rendered=$(LC_ALL=C MANWIDTH=80 MANPAGER=cat man -l "$page" 2>"$scratch/man.err")
expect_same "man -l: nothing on standard error" "" "$(cat "$scratch/man.err")"
expect_same "man -l: the sections" \
    "$(printf '%s\n' NAME SYNOPSIS DESCRIPTION OUTPUT 'EXIT STATUS' EXAMPLES 'SEE ALSO')" \
    "$(grep -E '^[A-Z][A-Z ]+$' <<<"$rendered")"
grep -q 'llvm-readobj(1), objdump(1), winedump(1)' <<<"$rendered" || fail "man -l: peer tools"
grep -q "^Zelvora $version " <<<"$rendered" || fail "man -l: version in the footer"
pass "man -l: peer tools and version $version"
/usr/bin/python3 tests/documented_examples.py --folder "$(dirname "$image")" "$installed" "$page" \
    >"$scratch/examples.out" 2>&1 ||
    fail "man zelvora: its examples are not what the packaged zelvora prints:"$'\n'"$(cat "$scratch/examples.out")"
pass "man zelvora: its examples are what the packaged zelvora prints"

echo "=== the debug symbols package"
expect_same "zelvora-dbgsym control: name, version, section, source, Depends" \
    "zelvora-dbgsym $version debug zelvora zelvora (= $version)" \
    "$(dpkg-deb -f "$dbgdeb" Package) $(dpkg-deb -f "$dbgdeb" Version) $(dpkg-deb -f "$dbgdeb" Section) $(
        dpkg-deb -f "$dbgdeb" Source) $(dpkg-deb -f "$dbgdeb" Depends)"
check_lintian "$dbgdeb"
build_id=$(readelf --notes "$installed" | sed -n 's/^ *Build ID: //p')
[[ -n $build_id ]] || fail "the packaged zelvora has no build ID"
expect_same "files of zelvora-dbgsym: the .debug file of the program's build ID, the documents' link" \
    "$(printf '%s\n' "./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" \
        "./usr/share/doc/zelvora-dbgsym -> zelvora")" \
    "$(dpkg-deb --fsys-tarfile "$dbgdeb" | tar -tv | grep -v '^d' | awk '{$1 = $2 = $3 = $4 = $5 = ""; print}' |
        sed 's/^ *//' | sort)"
dbgroot=$scratch/dbgroot
dpkg -x "$deb" "$dbgroot"
dpkg -x "$dbgdeb" "$dbgroot"
[[ -z $(readelf --sections --wide "$installed" | grep -F .debug_) ]] || fail "the packaged zelvora is not stripped"
# What every compilation unit was built with, as GCC records it (readelf also says that the
# debug file has no loader's name: its sections other than the debug information are empty).
producers=$(readelf --debug-dump=info "$dbgroot/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" 2>/dev/null |
    sed -n 's/.*DW_AT_producer *:.*): //p' | sort -u)
[[ -n $producers ]] || fail "zelvora-dbgsym: no compilation unit"
while IFS= read -r producer; do
    for flag in -g -O2 -fstack-protector-strong -fstack-clash-protection -fcf-protection=full; do
        [[ " $producer " == *" $flag "* ]] || fail "the packaged zelvora is not built with $flag: $producer"
    done
done <<<"$producers"
pass "the packaged zelvora is stripped; its compilation units ($(grep -c . <<<"$producers") sets of flags) built -O2 -g," \
     "hardened: $(head -1 <<<"$producers")"
# gdb, as on a system with both packages installed, looks up the debug file by the build ID
# below its debug folder; the sources are this tree, as the file names are relative to it.
debug_session() {
    gdb -nx -batch -iex "set debug-file-directory $1" -ex "directory $PWD" \
        -ex 'info line RunConsoleLister' -ex 'list RunConsoleLister' "$dbgroot/usr/bin/zelvora" 2>&1
}
session=$(debug_session "$dbgroot/usr/lib/debug")
grep -q '^Line [0-9]* of "./console/console_lister.cpp" starts at address' <<<"$session" ||
    fail "gdb with zelvora-dbgsym: no source line of RunConsoleLister:"$'\n'"$session"
grep -q '^[0-9]*'$'\t''int RunConsoleLister(int argc, char\*\* argv)$' <<<"$session" ||
    fail "gdb with zelvora-dbgsym: no source text of RunConsoleLister:"$'\n'"$session"
pass "gdb with zelvora-dbgsym: $(grep -m1 '^Line' <<<"$session" | sed 's/ starts at.*//') (RunConsoleLister)"
expect_same "gdb without zelvora-dbgsym: no function, no source line" 'Function "RunConsoleLister" not defined.' \
    "$(debug_session "$scratch/nowhere" | grep -m1 RunConsoleLister)"

echo "=== the development package"
expect_same "control: name, version, section, source" "libzelvora-dev $version libdevel zelvora" \
    "$(dpkg-deb -f "$devdeb" Package) $(dpkg-deb -f "$devdeb" Version) $(dpkg-deb -f "$devdeb" Section) $(
        dpkg-deb -f "$devdeb" Source)"
check_lintian "$devdeb" --pedantic
multiarch=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# members PACKAGE: its files and links (with their targets), sorted.
members() {
    dpkg-deb --fsys-tarfile "$1" | tar -tv | grep -v '^d' | awk '{$1 = $2 = $3 = $4 = $5 = ""; print}' |
        sed 's/^ *//' | sort
}
expect_same "files of the development package" "$(printf './%s\n' usr/include/zelvora/image_exports.h usr/include/zelvora/image_imports.h \
        usr/include/zelvora/import_list.h usr/include/zelvora/zelvora.h \
        "$multiarch/cmake/Zelvora/ZelvoraConfig.cmake" "$multiarch/cmake/Zelvora/ZelvoraConfigVersion.cmake" \
        "$multiarch/cmake/Zelvora/ZelvoraTargets-release.cmake" "$multiarch/cmake/Zelvora/ZelvoraTargets.cmake" \
        "$multiarch/libzelvora.a" "$multiarch/libzelvora.so -> libzelvora.so.1" \
        "$multiarch/pkgconfig/zelvora-c.pc" "$multiarch/pkgconfig/zelvora.pc" \
        usr/share/doc/libzelvora-dev/changelog.gz usr/share/doc/libzelvora-dev/copyright | sort)" \
    "$(members "$devdeb")"
devroot=$scratch/devroot
# As apt installs it: with libzelvora1, which it depends on.
dpkg -x "$devdeb" "$devroot"
dpkg -x "$rundeb" "$devroot"
devdoc=$devroot/usr/share/doc/libzelvora-dev
expect_same "libzelvora-dev copyright: the licence text of LICENSE" "$(tail -n +5 LICENSE)" \
    "$(sed -n 's/^ //p' "$devdoc/copyright" | sed 's/^\.$//')"
expect_same "libzelvora-dev changelog.gz: its latest entry is this version" "$version" \
    "$(zcat "$devdoc/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
tests/library/build-example.sh "$devroot/usr" "$scratch/dev-example" "$lister" \
    /usr/lib/gcc/i686-w64-mingw32/*/*.dll /usr/i686-w64-mingw32/lib/*.dll
# Depends: the packages of the shared libraries that a program linked with the archive (the
# example that computes import hashes) needs, each with a lowest version; libzelvora1 of
# this version first, for the link libzelvora.so; and libssl-dev, whose libcrypto.so such a
# program links with.
devdepends=$(dpkg-deb -f "$devdeb" Depends)
[[ $devdepends == "libzelvora1 (= $version), "* ]] ||
    fail "libzelvora-dev Depends: not first libzelvora1 (= $version): $devdepends"
[[ $devdepends == *", libssl-dev (>= 1.1)" ]] || fail "libzelvora-dev Depends: no libssl-dev last: $devdepends"
devdepends=${devdepends#"libzelvora1 (= $version), "}
check_depends libzelvora-dev "$scratch/dev-example/with-cmake/image-imports" "${devdepends%, libssl-dev*}"

echo "=== the shared library's package, libzelvora1"
expect_same "control: name, version, section, source" "libzelvora1 $version libs zelvora" \
    "$(dpkg-deb -f "$rundeb" Package) $(dpkg-deb -f "$rundeb" Version) $(dpkg-deb -f "$rundeb" Section) $(
        dpkg-deb -f "$rundeb" Source)"
check_lintian "$rundeb" --pedantic
expect_same "files of libzelvora1: the library, its SONAME link, the documents" \
    "$(printf './%s\n' "$multiarch/libzelvora.so.$version" "$multiarch/libzelvora.so.1 -> libzelvora.so.$version" \
        usr/share/doc/libzelvora1/changelog.gz usr/share/doc/libzelvora1/copyright | sort)" \
    "$(members "$rundeb")"
control=$scratch/libzelvora1-control
dpkg-deb -e "$rundeb" "$control"
expect_same "control files: no maintainer script (the trigger runs ldconfig)" \
    "$(printf '%s\n' control md5sums shlibs symbols triggers)" "$(ls "$control")"
expect_same "triggers" "activate-noawait ldconfig" "$(cat "$control/triggers")"
expect_same "shlibs" "libzelvora 1 libzelvora1 (>= $version)" "$(cat "$control/shlibs")"
runroot=$scratch/runroot
dpkg -x "$rundeb" "$runroot"
library=$runroot/$multiarch/libzelvora.so.$version
expect_same "the packaged library's SONAME" libzelvora.so.1 \
    "$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')"
[[ -z $(readelf --sections --wide "$library" | grep -F -e .debug_ -e .symtab) ]] ||
    fail "the packaged libzelvora.so.$version is not stripped"
pass "the packaged library is stripped of its debug information and its local symbols"
# The symbols file names every symbol that the packaged library exports, and no other:
# dpkg-gensymbols at its strictest (-c4) fails on any difference.
mkdir -p "$scratch/gensymbols/debian"
: >"$scratch/gensymbols/debian/control"
(cd "$scratch/gensymbols" && dpkg-gensymbols -plibzelvora1 -v"$version" -P"$runroot" -I"$control/symbols" \
    -O"$scratch/gensymbols/symbols" -c4) >"$scratch/gensymbols.out" 2>&1 ||
    fail "the symbols file and the packaged library differ:"$'\n'"$(cat "$scratch/gensymbols.out")"
pass "symbols: the $(grep -c '^ ' "$control/symbols") symbols that libzelvora.so.1 exports, exactly (dpkg-gensymbols -c4)"
check_depends libzelvora1 "$library" "$(dpkg-deb -f "$rundeb" Depends)"

echo "=== hardening: the packaged zelvora and the archive of libzelvora-dev"
# Debian's hardening-check on the installed program: every answer "yes", bar two that the
# program cannot change, each accepted only while its cause holds:
# - stack clash protection is "unknown" when no function has a frame large enough for the
#   probing loop that the check looks for (our largest, the 4 KiB line buffer, gets a single
#   probe); the check never answers "no" there;
# - control flow integrity is "no" when the C library's start files, which every program is
#   linked with, lack the IBT and SHSTK marking: the linker marks a program only when all of
#   its objects are marked. Our own code's marking is checked below instead.
hardened=$(hardening-check "$installed" 2>&1) || true
start_files=()
for file in Scrt1.o crti.o crtn.o; do
    path=$(realpath "$(gcc -print-file-name="$file")")
    grep -q 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$path")" || start_files+=("$path")
done
while IFS= read -r line; do
    case $line in
        "$installed:" | *": yes" | *": yes (some protected functions found)") ;;
        " Stack clash protection: unknown, no -fstack-clash-protection instructions found") ;;
        " Control flow integrity: no, not found!")
            [[ ${#start_files[@]} -gt 0 ]] ||
                fail "hardening-check: no control flow integrity, though the C library's start files are marked"
            pass "hardening-check's control flow integrity: only the C library's start files" \
                 "lack the IBT and SHSTK marking (${start_files[*]}, of" \
                 "$(dpkg -S "${start_files[0]}" 2>/dev/null | cut -d: -f1)); our own code's is checked below" ;;
        *) fail "hardening-check $installed: $line"$'\n'"$hardened" ;;
    esac
done <<<"$hardened"
pass "hardening-check $installed: PIE, stack protector, fortified calls, RELRO, immediate binding"
# -fcf-protection in the program's own code: its main (whose address glibc's _start passes
# in rdi) begins with endbr64, as every function whose address is taken then does.
entry=$(readelf -h "$installed" | awk '/Entry point address/ {print $4}')
start=$(objdump -d --no-show-raw-insn -M intel --start-address="$entry" --stop-address=$((entry + 64)) \
    "$installed")
main=$(sed -n '/lea  *rdi,/{s/.*lea  *rdi,\[rip+0x[0-9a-f]*\] *# \([0-9a-f]*\) .*/\1/p;q}' <<<"$start")
[[ -n $main ]] || fail "no address of main in the entry code of $installed"
first=$(objdump -d --no-show-raw-insn -M intel --start-address=0x"$main" --stop-address=$((0x$main + 4)) \
    "$installed" | awk -F'\t' '/^ *[0-9a-f]+:/ && !found++ {print $2}')
expect_same "the packaged zelvora's main begins with endbr64 (-fcf-protection)" endbr64 "$first"
# The archive: every object marked for IBT and SHSTK (-fcf-protection), and the stack
# protector's failure call referenced (-fstack-protector-strong).
archive=$devroot/$multiarch/libzelvora.a
members=$(ar t "$archive" | wc -l)
expect_same "libzelvora.a: all $members objects marked IBT, SHSTK" "$members" \
    "$(readelf -n "$archive" | grep -c 'x86 feature: IBT, SHSTK')"
grep -qw __stack_chk_fail <<<"$(nm -u "$archive")" || fail "libzelvora.a: no stack protector"
pass "libzelvora.a: the stack protector's checks"

echo "=== the Windows zip"
folder=zelvora-$version-win32
expect_same "files of the zip" \
    "$(printf "$folder/%s\n" LICENSE.txt NOTICES.txt README.txt zelvora.exe zelvoragui.exe)" \
    "$(unzip -Z1 "$zip" | grep -v '/$' | sort)"
unzip -q "$zip" -d "$scratch/zip"
unpacked=$scratch/zip/$folder
for text in README.txt LICENSE.txt NOTICES.txt; do
    [[ $(grep -c $'\r$' "$unpacked/$text") -eq $(wc -l <"$unpacked/$text") ]] ||
        fail "$text: not every line ends in CR LF"
done
grep -q "^Zelvora $version for Windows"$'\r$' "$unpacked/README.txt" || fail "README.txt: version"
pass "README.txt, LICENSE.txt and NOTICES.txt: CR LF line ends, version $version"
notices=$(tests/windows_notices.sh "$unpacked/NOTICES.txt") || fail "NOTICES.txt:"$'\n'"$notices"
pass "NOTICES.txt: the statically linked MinGW-w64 run-time's notices ($(tail -1 <<<"$notices"))"

for program in zelvora.exe zelvoragui.exe; do
    listed=$("$lister" "$unpacked/$program" 2>&1) || fail "$program: status $?"
    grep -q '^KERNEL32\.dll: ' <<<"$listed" || fail "$program is no PE32 image: $listed"
    pass "$program is PE32: $(grep -c '^KERNEL32\.dll: ' <<<"$listed") KERNEL32.dll imports"
done
grep -qx 'SHELL32.dll: DragQueryFileA' <<<"$listed" || fail "zelvoragui.exe takes no file drops"
pass "zelvoragui.exe imports DragQueryFileA"
# The check tells the two layouts apart: the 64-bit build is not read as PE32.
expect_same "the 64-bit twin is not PE32" "GetImportList() failed" \
    "$("$lister" "$twin" 2>&1 >/dev/null)"

# check_windows_lister WINE RUN: RUN (a function that runs zelvora.exe in $unpacked with its
# arguments) lists $image there as the Linux lister does, every line ending in CR LF, with
# nothing on standard error, and expands a wildcard itself.
check_windows_lister() {
    local wine=$1 run=$2 listed
    cp "$image" "$unpacked/"
    name=$(basename "$image")
    listed=$("$run" "$name" 2>"$scratch/$wine.err") || fail "$wine zelvora.exe: status $?"
    [[ $(grep -c $'\r$' <<<"$listed") -eq $(wc -l <<<"$listed") ]] ||
        fail "$wine zelvora.exe: not every line ends in CR LF"
    expect_same "$wine zelvora.exe $name: the native listing, CR LF line ends" \
        "$(cd "$(dirname "$image")" && "$lister" "$name")" "$(tr -d '\r' <<<"$listed")"
    expect_same "$wine zelvora.exe: nothing on standard error" "" "$(cat "$scratch/$wine.err")"
    listed=$("$run" '*.dll' 2>/dev/null | tr -d '\r')
    expect_same "$wine zelvora.exe '*.dll': the program expands the wildcard" \
        "$(cd "$(dirname "$image")" && "$lister" "$name")" "$listed"
}

echo "=== the zip's own zelvora.exe under 32-bit Wine (scripts/wine32), in a prefix of its own"
wine32=$PWD/scripts/wine32
shipped() { (cd "$unpacked" && WINEPREFIX=$scratch/wineprefix32 "$wine32" zelvora.exe "$@"); }
check_windows_lister wine32 shipped

echo "=== the zip's own zelvoragui.exe under 32-bit Wine: files dropped, left Ctrl+C, closed"
ZELVORA_WINE=$wine32 scripts/test.d/30-viewer-end-to-end.sh build/native build/win32 build/go \
    "$unpacked/zelvoragui.exe" || fail "the zip's zelvoragui.exe, end to end"
pass "the zip's zelvoragui.exe took two drops, copied both trees as zelvora lists them and closed"

echo "=== the 64-bit twin of zelvora.exe, from an unpacked copy, under wine64"
cp "$twin" "$unpacked/zelvora.exe"
wine64=$PWD/scripts/wine-run
run_twin() { (cd "$unpacked" && "$wine64" zelvora.exe "$@"); }
check_windows_lister wine64 run_twin

echo "=== the development zips for MinGW-w64: zelvora.dll from C under Wine"
# pe_time IMAGE: the link time in the file header (e_lfanew at 0x3c, TimeDateStamp 8 on).
pe_time() {
    local header
    header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    od -An -tu4 -j$((header + 8)) -N4 "$1" | tr -d ' '
}
# One image folder for both runs, named as the programs are given them: Wine's 32-bit and
# 64-bit DLLs (the first twelve of each), and both layouts' images of delay-loaded imports.
imagedir=$scratch/dev-images
mkdir -p "$imagedir/i386" "$imagedir/x64"
cp $(ls /usr/lib/i386-linux-gnu/wine/i386-windows/*.dll | head -12) "$imagedir/i386/"
cp $(ls /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.dll | head -12) "$imagedir/x64/"
tests/delay/build-delay-images.sh "$scratch/delay" >"$scratch/delay.log" 2>&1 ||
    fail "images with delay-loaded imports:"$'\n'"$(tail -20 "$scratch/delay.log")"
cp "$scratch"/delay/delay-*.{dll,exe} "$imagedir/"
names=($(cd "$imagedir" && ls i386/*.dll x64/*.dll delay-*))
linux_c=$scratch/dev-example/with-cmake/list-imports
expected_list=$(cd "$imagedir" && "$lister" "${names[@]}" 2>/dev/null)
expected_records=$(cd "$imagedir" && LD_LIBRARY_PATH=$devroot/$multiarch "$linux_c" --records "${names[@]}")
[[ $(grep -c $'^delay\t' <<<"$expected_records") -gt 0 ]] || fail "no delay-load record among the images"
for arch in win32:i686:wine32 win64:x86_64:wine64; do
    preset=${arch%%:*} toolchain=${arch#*:} wine=${arch##*:}
    toolchain=${toolchain%%:*}
    devzip=$scratch/dist/zelvora-$version-$preset-dev.zip
    devfolder=zelvora-$version-$preset-dev
    [[ -f $devzip ]] || fail "no $devzip"
    (cd "$scratch/dist" && sha256sum --quiet -c "$(basename "$devzip").sha256") || fail "checksum of $devzip"
    expect_same "files of $(basename "$devzip")" \
        "$(printf "$devfolder/%s\n" LICENSE.txt NOTICES.txt bin/zelvora.dll include/zelvora/image_exports.h include/zelvora/image_imports.h \
            include/zelvora/import_list.h include/zelvora/zelvora.h lib/cmake/Zelvora/ZelvoraConfig.cmake \
            lib/cmake/Zelvora/ZelvoraConfigVersion.cmake lib/cmake/Zelvora/ZelvoraTargets-release.cmake \
            lib/cmake/Zelvora/ZelvoraTargets.cmake lib/libzelvora.a lib/libzelvora.dll.a \
            lib/pkgconfig/zelvora-c.pc lib/pkgconfig/zelvora.pc)" \
        "$(unzip -Z1 "$devzip" | sort)"
    unzip -q "$devzip" -d "$scratch/$preset-dev"
    dev=$scratch/$preset-dev/$devfolder
    dll=$dev/bin/zelvora.dll
    dump=$("$toolchain-w64-mingw32-objdump" -p "$dll")
    expect_same "$preset zelvora.dll exports the C interface alone" \
        "$(grep -E '^ZELVORA_API ' "$dev/include/zelvora/zelvora.h" | grep -oE 'zelvora_[A-Za-z]+\(' | tr -d '(' | sort)" \
        "$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\t\[ *[0-9]*\] //p' | sort)"
    expect_same "$preset zelvora.dll needs only Windows' own DLLs (its run-times linked in)" \
        "$(printf '%s\n' KERNEL32.dll bcrypt.dll msvcrt.dll | sort -f)" \
        "$(sed -n 's/^\tDLL Name: //p' <<<"$dump" | sort -f)"
    expect_same "$preset zelvora.dll: its link time is the last commit's" \
        "$(git log -1 --format=%ct 2>/dev/null || dpkg-parsechangelog -l packaging/changelog -S Timestamp)" \
        "$(pe_time "$dll")"
    # A MinGW-w64 user's build: find_package with the unpacked zip as the prefix.
    cmake -S examples -B "$scratch/$preset-dev-example" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-$toolchain.cmake" \
        -DCMAKE_PREFIX_PATH="$dev" -DCMAKE_FIND_ROOT_PATH="$dev" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
        -DCMAKE_EXE_LINKER_FLAGS="-static" >"$scratch/$preset-dev-example.log" 2>&1 &&
        cmake --build "$scratch/$preset-dev-example" --target list-imports >>"$scratch/$preset-dev-example.log" 2>&1 ||
        fail "list-imports against $(basename "$devzip"):"$'\n'"$(tail -20 "$scratch/$preset-dev-example.log")"
    run=$scratch/$preset-run
    mkdir -p "$run"
    cp -r "$imagedir"/. "$run/"
    cp "$scratch/$preset-dev-example/list-imports.exe" "$dll" "$run/"
    if [[ $preset == win32 ]]; then
        "$lister" "$run/list-imports.exe" | grep -qx 'zelvora.dll: zelvora_GetImportList' ||
            fail "list-imports.exe does not import zelvora_GetImportList from zelvora.dll"
    fi
    if [[ $wine == wine32 ]]; then
        runner=(env WINEPREFIX="$scratch/wineprefix32" "$PWD/scripts/wine32")
    else
        runner=("$PWD/scripts/wine-run")
    fi
    listed=$(cd "$run" && "${runner[@]}" list-imports.exe "${names[@]}" 2>/dev/null | tr -d '\r') ||
        fail "$wine list-imports.exe: status $?"
    expect_same "$wine list-imports.exe, in C through zelvora.dll: zelvora's listing of ${#names[@]} images" \
        "$expected_list" "$listed"
    records=$(cd "$run" && "${runner[@]}" list-imports.exe --records "${names[@]}" | tr -d '\r') ||
        fail "$wine list-imports.exe --records: status $?"
    expect_same "$wine list-imports.exe --records: the records and import hashes of the Linux library" \
        "$expected_records" "$records"
done

echo "=== reproducible packages"
# Every time stamp is the last commit's time (outside a git checkout: the changelog's date).
if [[ $(git rev-parse --show-toplevel 2>/dev/null) == "$PWD" ]]; then
    epoch=$(git log -1 --format=%ct)
else
    epoch=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
fi
mkdir -p "$scratch/compare"
for program in zelvora.exe zelvoragui.exe; do
    unzip -p "$zip" "$folder/$program" >"$scratch/compare/$program"
    expect_same "$program: its link time is the last commit's" "$epoch" \
        "$(pe_time "$scratch/compare/$program")"
done
for package in "$deb" "$dbgdeb" "$devdeb" "$rundeb"; do
    expect_same "$(basename "$package"): every file's time is the last commit's" \
        "$(date -u -d "@$epoch" '+%F %T')" \
        "$(dpkg-deb --fsys-tarfile "$package" | TZ=UTC tar -tv --full-time | awk '{print $4, $5}' |
            sort -u)"
done
expect_same "the zip: every entry's time is the last commit's" \
    "$(LC_ALL=C date -u -d "@$epoch" '+%Y %b %d %H:%M:%S') UTC" \
    "$(unzip -Zv "$zip" | sed -n 's/.*(UT extra field modtime): *\(.* UTC\)$/\1/p' | sort -u)"

# differences A B: what diffoscope finds between two builds of one package: every member and
# file that differs, from the outside in (the archive's members, the files inside them, the
# members of an archive inside those), then the start of its report, which goes down to the
# bytes (a report can run to thousands of lines of disassembly).
differences() {
    diffoscope --no-progress --text "$scratch/diffoscope.txt" "$1" "$2" >/dev/null 2>&1 || true
    echo "what differs:"
    grep -E '^[│ ]*├── ' "$scratch/diffoscope.txt" | grep -vF '{}' | head -n 40 || true
    echo "diffoscope's report, first lines:"
    head -n 40 "$scratch/diffoscope.txt"
}

# The second build: the same files and commit at another path, later, under another time zone,
# locale and umask. Only what package.sh builds is built again.
copy=$scratch/another/path/to/zelvora
mkdir -p "$copy"
tar -C "$PWD" --exclude=./build --exclude=./dist --exclude=./bench/out -cf - . |
    tar -xf - -C "$copy"
while [[ $(date +%s) -le $started ]]; do sleep 0.2; done
second=$(date +%s)
(cd "$copy" && umask 077 && env -u SOURCE_DATE_EPOCH TZ=JST-9 LC_ALL=C.UTF-8 \
    scripts/package.sh "$scratch/dist2") >"$scratch/package2.log" 2>&1 ||
    fail "package.sh in $copy:"$'\n'"$(tail -20 "$scratch/package2.log")"
for package in "$deb" "$dbgdeb" "$devdeb" "$rundeb" "$zip" \
        "$scratch/dist/zelvora-$version-win32-dev.zip" "$scratch/dist/zelvora-$version-win64-dev.zip"; do
    name=$(basename "$package")
    again=$scratch/dist2/$name
    [[ -f $again ]] || fail "second build: no $name"
    cmp -s "$package" "$again" ||
        fail "$name built twice differs:"$'\n'"$(differences "$package" "$again")"
    expect_same "$name: its .sha256 from the second build" \
        "$(cat "$package.sha256")" "$(cat "$again.sha256")"
done
pass "the same bytes, built again $((second - started)) s later in $copy" \
     "(TZ=JST-9, LC_ALL=C.UTF-8, umask 077) in $(($(date +%s) - second)) s"

echo "packages: $checks checks passed"
