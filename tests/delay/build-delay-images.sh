#!/bin/bash
# Links images with delay-loaded imports, as LLVM's lld-link makes them against import
# libraries from llvm-dlltool (GNU ld does not fill the delay-load directory for dlltool's
# delay libraries): for x86_64 and i386, each a program and a DLL that import from three
# delay-loaded DLLs by name and by ordinal, and from KERNEL32.dll at the start:
#   OUT/delay-x86_64.exe OUT/delay-x86_64.dll OUT/delay-i386.exe OUT/delay-i386.dll
#   build-delay-images.sh OUT
set -euo pipefail
source=$(cd "$(dirname "$0")" && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
tool() { command -v "$1" || command -v "$1-14" || { echo "build-delay-images.sh: $1 (Debian's ${2}) is needed" >&2; exit 1; }; }
dlltool=$(tool llvm-dlltool llvm)
lld_link=$(tool lld-link lld)
clang=$(tool clang clang-14)
for arch in x86_64 i386; do
    case $arch in
        x86_64) machine=i386:x86-64 link_machine=x64 ;;
        i386) machine=i386 link_machine=x86 ;;
    esac
    work=$out/work-$arch
    mkdir -p "$work"
    libraries=()
    for def in alpha beta gamma kernel32; do
        "$dlltool" -m "$machine" -d "$source/$def.def" -l "$work/$def.lib"
        libraries+=("$work/$def.lib")
    done
    "$clang" --target="$arch-pc-windows-msvc" -O1 -c "$source/program.c" -o "$work/program.obj"
    for kind in exe dll; do
        extra=()
        [[ $kind == dll ]] && extra=(/dll /noentry)
        [[ $kind == exe ]] && extra=(/entry:start /subsystem:console)
        "$lld_link" /machine:$link_machine /nodefaultlib "${extra[@]}" /out:"$out/delay-$arch.$kind" \
            "$work/program.obj" "${libraries[@]}" /delayload:alpha.dll /delayload:beta.dll /delayload:GAMMA.DLL \
            >"$work/link-$kind.log" 2>&1 || { cat "$work/link-$kind.log" >&2; exit 1; }
    done
done
