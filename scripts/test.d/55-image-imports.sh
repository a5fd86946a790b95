#!/bin/bash
# The image import records and import hash (<zelvora/image_imports.h>) against the field's own
# tools on images that no one here made, and the Windows builds against the native one:
# - Wine's x86_64 (PE32+) and i386 images, the MinGW-w64 run-time DLLs of both architectures,
#   Go's images of both (tests/go/build-images.sh), UPX-packed copies of some of each, and
#   images with delay-loaded imports linked by lld-link (tests/delay/build-delay-images.sh):
#   records equal to pefile's and llvm-readobj's where those agree, the hash equal to
#   pefile's and YARA's (tests/compare_image_imports.py);
# - DLLs linked by GNU ld on which YARA's hash is not pefile's (tests/hash-images/): the hash
#   equal to pefile's, and YARA's what docs/library.md says it is;
# - the lister built for win64 and win32, under wine64 and 32-bit Wine, prints the same as the
#   native one for the images of both layouts (when those builds are there);
# - reader/records/ordinal_names.cpp is what scripts/make-ordinal-names.py makes of python3-pefile's
#   tables.
# About three minutes: 80 s against the tools (most of it pefile parsing), 30 s linking the
# GNU ld images, 70 s under Wine; plus Go's first build (a minute).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-helpers.sh

/usr/bin/python3 scripts/make-ordinal-names.py --check >/dev/null ||
    fail "reader/records/ordinal_names.cpp is not what scripts/make-ordinal-names.py makes of python3-pefile's tables"
pass "reader/records/ordinal_names.cpp: current with python3-pefile's ordinal tables"

cmake --preset native >/dev/null
cmake --build --preset native --target image_imports_lister >/dev/null
lister=build/native/tests/image_imports_lister
tests/go/build-images.sh build/go
tests/delay/build-delay-images.sh build/delay-images
tests/hash-images/build-hash-images.sh build/hash-images
# UPX-packed copies: its own import table (the packer's few imports) is what a reader sees.
packed=build/upx-images
rm -rf "$packed" && mkdir -p "$packed"
for image in build/go/hello-stripped.exe build/go/hello64.exe build/go/dlls.exe build/go/dlls64.exe \
             /usr/lib/i386-linux-gnu/wine/i386-windows/{notepad,regedit,winver}.exe \
             /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/{notepad,regedit,winver}.exe \
             /usr/lib/gcc/x86_64-w64-mingw32/*/libstdc++-6.dll /usr/lib/gcc/i686-w64-mingw32/*/libstdc++-6.dll; do
    name=$(basename "$(dirname "$image")")-$(basename "$image")
    upx-ucl -q -o "$packed/$name" "$image" >/dev/null 2>&1 || echo "upx-ucl would not pack $image"
done
count=$(find "$packed" -type f | wc -l)
[[ $count -ge 8 ]] || fail "upx-ucl packed only $count images"
pass "upx-ucl packed $count images of both architectures"

mingw=(/usr/lib/gcc/i686-w64-mingw32/*/*.dll /usr/i686-w64-mingw32/lib/*.dll
       /usr/lib/gcc/x86_64-w64-mingw32/*/*.dll /usr/x86_64-w64-mingw32/lib/*.dll)
compare() {
    local name=$1
    shift
    local start=$SECONDS output
    output=$(/usr/bin/python3 tests/compare_image_imports.py --name "$name" "$lister" "$@") ||
        fail "$name:"$'\n'"$output"
    pass "$(tail -1 <<<"$output" | sed 's/^PASS //') in $((SECONDS - start)) s"
}
compare "Wine's x86_64 images" /usr/lib/x86_64-linux-gnu/wine/x86_64-windows
compare "Wine's i386 images" /usr/lib/i386-linux-gnu/wine/i386-windows
compare "MinGW-w64's run-time DLLs" "${mingw[@]}"
compare "Go's images" build/go/*.exe
compare "UPX-packed images" "$packed"
compare "lld-link's delay-load images" build/delay-images/*.exe build/delay-images/*.dll
delay_records=$("$lister" build/delay-images/*.exe build/delay-images/*.dll | grep -c '^delay' || true)
[[ $delay_records -eq 28 ]] || fail "delay-load images: $delay_records delay-load records, not 28"
compare "GNU ld's images that YARA hashes otherwise" --yara-differs build/hash-images/*.dll

# The Windows builds print the same records and hashes as the native build.
same=(/usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/i386-linux-gnu/wine/i386-windows
      "${mingw[@]}" build/go/*.exe build/delay-images/*.exe build/delay-images/*.dll "$packed"/*)
listing=build/image-imports-native.txt
/usr/bin/python3 tests/compare_image_imports.py --save "$listing" --same-as /dev/null --name native \
    "$lister" "${same[@]}" >/dev/null || true
for windows in win64:scripts/wine-run win32:scripts/wine32; do
    preset=${windows%%:*} runner=${windows#*:}
    program=build/$preset/tests/image_imports_lister.exe
    if [[ ! -f $program ]]; then
        echo "($program not built: the $preset comparison is left out)"
        continue
    fi
    start=$SECONDS
    output=$(scripts/with-display /usr/bin/python3 tests/compare_image_imports.py --runner "$runner" \
        --same-as "$listing" --name "$preset under Wine" "$program" "${same[@]}") || fail "$output"
    pass "$(tail -1 <<<"$output" | sed 's/^PASS //') in $((SECONDS - start)) s"
done
echo "image imports: $checks checks passed"
