#!/bin/bash
# Builds Windows images with Go's own linker, which lays out imports unlike the GNU and LLVM
# linkers (the import address table in .data, apart from the rest of .idata):
#   OUT/hello-stripped.exe   32-bit, linked with -s (no symbol table)
#   OUT/netuser.exe          32-bit, with the net and os/user packages (Go's run time loads
#                            their DLLs itself: the import table names kernel32.dll alone)
#   OUT/dlls.exe             32-bit, C calls through cgo: imports from four DLLs
#   OUT/hello64.exe          64-bit (PE32+), which GetImportList does not read
#   OUT/netuser64.exe        64-bit, as netuser.exe
#   OUT/dlls64.exe           64-bit, as dlls.exe (cgo through the x86_64 MinGW-w64 compiler)
#   build-images.sh OUT
set -euo pipefail
source=$(cd "$(dirname "$0")" && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
command -v go >/dev/null || { echo "build-images.sh: go (Debian's golang-go) is needed" >&2; exit 1; }
# The build cache next to the images, so that a rebuild is quick and nothing goes to $HOME.
export GOCACHE=$out/cache GOPATH=$out/gopath GO111MODULE=off GOOS=windows CGO_ENABLED=0
build() {
    local arch=$1 output=$2 program=$3
    shift 3
    (cd "$source/$program" && GOARCH=$arch go build "$@" -o "$out/$output" .)
}
build 386 hello-stripped.exe hello -ldflags=-s
build 386 netuser.exe netuser
CGO_ENABLED=1 CC=i686-w64-mingw32-gcc build 386 dlls.exe dlls -ldflags=-linkmode=internal
build amd64 hello64.exe hello
build amd64 netuser64.exe netuser
CGO_ENABLED=1 CC=x86_64-w64-mingw32-gcc build amd64 dlls64.exe dlls -ldflags=-linkmode=internal
