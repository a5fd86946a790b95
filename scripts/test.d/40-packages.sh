#!/bin/bash
# The packages, built by scripts/package.sh into a scratch folder, used as a user would:
# - the .deb: its control fields and files; unpacked into a scratch root (dpkg -x), its
#   zelvora run on a real PE32 image; its manual page rendered without a warning;
# - the .zip: its files; both executables PE32 (the native zelvora lists their KERNEL32.dll
#   imports); the 64-bit twin of zelvora.exe run from an unpacked copy under wine64.
# Uses build/native and build/win64 as scripts/test.sh built them.
set -euo pipefail
cd "$(dirname "$0")/../.."
lister=$PWD/build/native/console/zelvora
twin=$PWD/build/win64/console/zelvora.exe
# A real PE32 library that the i686 toolchain ships.
images=(/usr/lib/gcc/i686-w64-mingw32/*/libgcc_s_dw2-1.dll)
image=${images[0]}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-packages-XXXXXX")
export WINEPREFIX=$scratch/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
cleanup() {
    [[ -d $WINEPREFIX ]] && /usr/lib/wine/wineserver -k >/dev/null 2>&1
    rm -rf "$scratch"
}
trap cleanup EXIT

checks=0
pass() { checks=$((checks + 1)); echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# expect_same WHAT EXPECTED ACTUAL
expect_same() {
    [[ $2 == "$3" ]] || fail "$1"$'\n'"$(diff <(echo "$2") <(echo "$3") | head -20)"
    pass "$1"
}

[[ -x $lister && -f $twin ]] || fail "build the native and win64 presets first, as scripts/test.sh does"
scripts/package.sh "$scratch/dist"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
[[ -n $version ]] || fail "no project version in build/release"
deb=$scratch/dist/zelvora_${version}_$(dpkg --print-architecture).deb
zip=$scratch/dist/zelvora-$version-win32.zip
[[ -f $image ]] || fail "no PE32 image: $image"
[[ -f $deb && -f $zip ]] || fail "packages missing: $(ls "$scratch/dist")"
(cd "$scratch/dist" && sha256sum --quiet -c "$(basename "$deb").sha256" "$(basename "$zip").sha256") ||
    fail "checksum files"
pass "both packages and their checksums, version $version"

echo "=== the Debian package"
expect_same "control: name and version" "zelvora $version" \
    "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *"libc6 (>= "* && $depends == *"libstdc++6 (>= "* ]] ||
    fail "computed dependencies: '$depends'"
pass "computed dependencies: $depends"
expect_same "files of the package" "$(printf '%s\n' ./usr/bin/zelvora \
        ./usr/share/doc/zelvora/LICENSE ./usr/share/doc/zelvora/README.md \
        ./usr/share/man/man1/zelvora.1.gz)" \
    "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)"

root=$scratch/root
dpkg -x "$deb" "$root"
installed=$root/usr/bin/zelvora
expected=$("$lister" "$image")
actual=$("$installed" "$image") || fail "installed zelvora: status $?"
expect_same "installed zelvora lists $image as the tested build does" "$expected" "$actual"
expect_same "header line" "Imports for $image:" "$(head -n 1 <<<"$actual")"
for entry in 'KERNEL32.dll: GetProcAddress' 'msvcrt.dll: malloc'; do
    grep -qxF "$entry" <<<"$actual" || fail "import missing: $entry"
done
pass "known imports present ($(($(wc -l <<<"$actual") - 1)) entries)"
status=0
errors=$("$installed" "$root/usr/share/doc/zelvora/LICENSE" 2>&1 >/dev/null) || status=$?
expect_same "a file that is no image: failure line, status 0" "GetImportList() failed 0" \
    "$errors $status"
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

echo "=== the Windows zip"
folder=zelvora-$version-win32
expect_same "files of the zip" \
    "$(printf "$folder/%s\n" LICENSE.txt README.txt zelvora.exe zelvoragui.exe)" \
    "$(unzip -Z1 "$zip" | grep -v '/$' | sort)"
unzip -q "$zip" -d "$scratch/zip"
unpacked=$scratch/zip/$folder
for text in README.txt LICENSE.txt; do
    [[ $(grep -c $'\r$' "$unpacked/$text") -eq $(wc -l <"$unpacked/$text") ]] ||
        fail "$text: not every line ends in CR LF"
done
grep -q "^Zelvora $version for Windows"$'\r$' "$unpacked/README.txt" || fail "README.txt: version"
pass "README.txt and LICENSE.txt: CR LF line ends, version $version"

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

echo "=== the 64-bit twin of zelvora.exe, from an unpacked copy, under wine64"
cp "$twin" "$unpacked/zelvora.exe"
cp "$image" "$unpacked/"
name=$(basename "$image")
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
run_twin() { (cd "$unpacked" && /usr/lib/wine/wine64 zelvora.exe "$@"); }
listed=$(run_twin "$name" 2>"$scratch/wine.err") || fail "wine64 zelvora.exe: status $?"
[[ $(grep -c $'\r$' <<<"$listed") -eq $(wc -l <<<"$listed") ]] || fail "not every line ends in CR LF"
expect_same "wine64 zelvora.exe $name: the native listing, CR LF line ends" \
    "$(cd "$(dirname "$image")" && "$lister" "$name")" "$(tr -d '\r' <<<"$listed")"
expect_same "wine64 zelvora.exe: nothing on standard error" "" "$(cat "$scratch/wine.err")"
listed=$(run_twin '*.dll' 2>/dev/null | tr -d '\r')
expect_same "wine64 zelvora.exe '*.dll': the program expands the wildcard" \
    "$(cd "$(dirname "$image")" && "$lister" "$name")" "$listed"

echo "packages: $checks checks passed"
