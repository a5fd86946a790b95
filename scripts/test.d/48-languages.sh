#!/bin/bash
# The C interface from three languages, each built against build/native's shared library as
# installed into a scratch prefix (its runtime and development components), and run on every
# DLL and program of Wine's 32-bit and 64-bit Windows folders, and on images of both layouts
# with delay-loaded imports (tests/delay/):
# - C: examples/list_imports.c, built with find_package (Zelvora::reader_shared); the C++
#   example image-imports beside it is the yardstick of the records;
# - Go through cgo (Debian's golang-go), with `#cgo pkg-config: zelvora-c`: no C or C++ of
#   its own between Go and the library;
# - Rust through its foreign function interface, built by Debian's rustc alone (no cargo,
#   no crates).
# Each program prints what the console zelvora prints for the images (the same lines, and a
# line on standard error for each image zelvora cannot list), and with --records every record
# of both import directories and the import hash exactly as the C++ interface gives them
# (image-imports). Each program is linked against libzelvora.so.1 and not against the C++
# run-time: the library's C interface is all it reaches.
# Uses build/native as scripts/test.sh built it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
source scripts/test-helpers.sh
lister=$root/build/native/console/zelvora
[[ -x $lister ]] || fail "build the native preset first, as scripts/test.sh does"
command -v go >/dev/null || fail "go (Debian's golang-go) is needed"
rustc=/usr/bin/rustc
[[ -x $rustc ]] || fail "Debian's rustc is needed (/usr/bin/rustc)"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-languages-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

images=(/usr/lib/i386-linux-gnu/wine/i386-windows/*.{dll,exe} /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.{dll,exe})
for image in "${images[@]}"; do [[ -f $image ]] || fail "no Wine image: $image"; done
# Wine's images load nothing late: images of both layouts with delay-loaded imports besides,
# linked by lld-link.
tests/delay/build-delay-images.sh "$scratch/delay" >"$scratch/delay.log" 2>&1 ||
    fail "images with delay-loaded imports:"$'\n'"$(tail -20 "$scratch/delay.log")"
images+=("$scratch"/delay/delay-*.{dll,exe})

echo "=== the three programs, against an installed libzelvora.so.1"
prefix=$scratch/prefix
for component in runtime development; do
    cmake --install build/native --component $component --prefix "$prefix" >/dev/null
done
libdir=$prefix/lib
cmake -S examples -B "$scratch/c" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$scratch/c.log" 2>&1 &&
    cmake --build "$scratch/c" --target list-imports image-imports >>"$scratch/c.log" 2>&1 ||
    fail "examples/ against $prefix:"$'\n'"$(tail -20 "$scratch/c.log")"
# Go's caches in the scratch folder: nothing goes to $HOME. Built as docs/c-interface.md says,
# as a module (its own go.mod), with no proxy: it needs nothing from the network.
(cd tests/languages/go/listimports &&
    PKG_CONFIG_PATH=$libdir/pkgconfig GOCACHE=$scratch/go-cache GOPATH=$scratch/gopath GOPROXY=off \
        CGO_ENABLED=1 CGO_CFLAGS="-Wall -Werror" go build -o "$scratch/go-listimports" .) >"$scratch/go.log" 2>&1 ||
    fail "the Go program:"$'\n'"$(tail -20 "$scratch/go.log")"
"$rustc" --edition 2021 -D warnings -O -L "native=$libdir" -o "$scratch/rust-list-imports" \
    tests/languages/rust/list_imports.rs >"$scratch/rust.log" 2>&1 ||
    fail "the Rust program ($("$rustc" --version)):"$'\n'"$(tail -20 "$scratch/rust.log")"
programs=(C:"$scratch/c/list-imports" Go:"$scratch/go-listimports" Rust:"$scratch/rust-list-imports")
for entry in "${programs[@]}"; do
    program=${entry#*:}
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | tr '\n' ' ')
    [[ " $needed" == *" libzelvora.so.1 "* && $needed != *libstdc++* ]] ||
        fail "${entry%%:*}: not linked against libzelvora.so.1 alone of Zelvora's, without the C++ run-time: $needed"
done
pass "C (gcc), Go $(go env GOVERSION) (cgo) and Rust ($("$rustc" --version | awk '{print $2}')):" \
     "each linked against libzelvora.so.1, none against libstdc++"

echo "=== each lists ${#images[@]} images as zelvora does, and gives image-imports' records"
status=0
"$lister" "${images[@]}" >"$scratch/zelvora.out" 2>"$scratch/zelvora.err" || status=$?
[[ $status -eq 0 ]] || fail "zelvora on the images: status $status"
unread=$(wc -l <"$scratch/zelvora.err")
status=0
"$scratch/c/image-imports" "${images[@]}" >"$scratch/records.out" || status=$?
expect_same "image-imports reads every one of the images" 0 "$status"
[[ $(grep -c '^delay' "$scratch/records.out") -gt 0 ]] || fail "no delay-load record among the images"
for entry in "${programs[@]}"; do
    language=${entry%%:*} program=${entry#*:}
    status=0
    LD_LIBRARY_PATH=$libdir "$program" "${images[@]}" >"$scratch/$language.out" 2>"$scratch/$language.err" || status=$?
    [[ $status -eq 0 ]] || fail "$language: status $status"
    cmp -s "$scratch/zelvora.out" "$scratch/$language.out" ||
        fail "$language lists otherwise than zelvora:"$'\n'"$(diff "$scratch/zelvora.out" "$scratch/$language.out" | head -20)"
    expect_same "$language: a reason on standard error for each image zelvora cannot list" \
        "$unread" "$(wc -l <"$scratch/$language.err")"
    status=0
    LD_LIBRARY_PATH=$libdir "$program" --records "${images[@]}" >"$scratch/$language.records" || status=$?
    [[ $status -eq 0 ]] || fail "$language --records: status $status"
    cmp -s "$scratch/records.out" "$scratch/$language.records" ||
        fail "$language's records differ from the C++ interface's:"$'\n'"$(
            diff "$scratch/records.out" "$scratch/$language.records" | head -20)"
    pass "$language: zelvora's $(wc -l <"$scratch/zelvora.out") lines ($unread images unread: 64-bit)," \
         "and the C++ interface's $(grep -c '^import' "$scratch/records.out") import and" \
         "$(grep -c '^delay' "$scratch/records.out") delay-load records and $(grep -c $'^imphash\t.' "$scratch/records.out") import hashes"
done

# A file that is no image, and one that is missing: the reason, as zelvora's library words it.
for entry in "${programs[@]}"; do
    language=${entry%%:*} program=${entry#*:}
    expect_same "$language --records: a file that is no image, and a missing one" \
        "$(printf 'file\t%s\nfailed\tno MZ signature\nfile\t%s\nfailed\tthe file could not be opened' \
            "$root/LICENSE" "$scratch/missing.dll")" \
        "$(LD_LIBRARY_PATH=$libdir "$program" --records "$root/LICENSE" "$scratch/missing.dll" || true)"
done
echo "languages: $checks checks passed"
