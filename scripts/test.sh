#!/bin/bash
# Installs what the tests need, builds every configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

# Every step that runs for long says first what runs and about how long it takes on two cores.
for preset in native sanitize win32 win64; do
    echo "=== build: $preset (2 to 3 minutes on a first run on two quiet cores, up to 6 on a busy machine; seconds after)"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done

echo "=== test: native"
ctest --preset native
echo "=== test: sanitize (AddressSanitizer, UndefinedBehaviorSanitizer)"
ctest --preset sanitize
echo "=== build and test: tsan (ThreadSanitizer; the reader's tests from many threads)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan
echo "=== test: win64 under wine64 on a private Xvfb display (about two minutes)"
scripts/with-display ctest --preset win64
# The shipped build: 32-bit Wine, natively or under qemu-i386 (scripts/wine32).
echo "=== test: win32 under 32-bit Wine on a private Xvfb display (about a minute and a half;" \
     "some four under qemu)"
scripts/with-display ctest --preset win32

echo "=== build: images made by Go's linker (about 40 s on a first run, seconds after)"
tests/go/build-images.sh build/go

# Besides the toolchain's own images: the shipped 32-bit programs and Go's images.
images=(build/win32/console/zelvora.exe build/win32/viewer/zelvoragui.exe build/go/hello-stripped.exe
        build/go/netuser.exe build/go/dlls.exe --pe32plus build/go/hello64.exe)
echo "=== test: the toolchain's, the shipped 32-bit programs' and Go's images against llvm-readobj"
tests/compare_with_readobj.sh build/native/console/zelvora --toolchain-images "${images[@]}"
echo "=== test: the same images listed by the shipped zelvora.exe under 32-bit Wine (seconds;" \
     "half a minute under qemu)"
scripts/with-display tests/compare_with_readobj.sh --runner scripts/wine32 \
    build/win32/console/zelvora.exe --toolchain-images "${images[@]}"
tests/viewer_imports.sh build/native/console/zelvora build/win32/viewer/zelvoragui.exe
if [[ ${ZELVORA_WINE32:-auto} == auto ]] && /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    # This kernel runs 32-bit code, so the suites above ran Wine natively; the emulated road,
    # which kernels without 32-bit support take, is kept working with the same images.
    echo "=== test: the same images, 32-bit Wine under qemu-i386 (about half a minute)"
    ZELVORA_WINE32=qemu scripts/with-display tests/compare_with_readobj.sh --runner scripts/wine32 \
        build/win32/console/zelvora.exe --toolchain-images "${images[@]}"
fi

# Further stages (fuzzing, packages, ...), each a script of its own.
for stage in scripts/test.d/*.sh; do
    [[ -e $stage ]] || continue
    echo "=== stage: $stage"
    "$stage"
done
echo "=== all tests passed"
