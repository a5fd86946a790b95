#!/bin/bash
# Links, with GNU ld (Debian's MinGW-w64 GCC), the DLLs on which YARA's pe.imphash() is not
# pefile's get_imphash() (docs/library.md says how), each importing from import libraries
# made by dlltool, besides the KERNEL32.dll and msvcrt.dll of GCC's start-up:
#   OUT/two-dots-ARCH.dll     a function of libpython3.11.dll and one of a.b.c.dll
#   OUT/odd-names-ARCH.dll    functions named with bytes that pefile leaves out (- and #)
#   OUT/one-module-x86_64.dll 8,200 functions of one module: past pefile's 8,192 thunks
#   OUT/two-modules-x86_64.dll 4,000 functions of each of two modules: past them too
# ARCH: i686 and x86_64; the large two for x86_64 alone, since ld takes some ten seconds for
# each (a minute for 16,500 imports, which is why none goes past YARA's 16,384 records).
#   build-hash-images.sh OUT
set -euo pipefail
out=$(mkdir -p "$1" && cd "$1" && pwd)
work=$out/work
mkdir -p "$work"

# definitions NAME MODULE PREFIX COUNT: an import library of PREFIX0 ... PREFIX(COUNT-1).
definitions() {
    { echo "LIBRARY $2"; echo "EXPORTS"; seq -f "$3%g" 0 $(($4 - 1)); } >"$work/$1.def"
}
definitions many many.dll f 8200
definitions other other.dll g 4000
printf 'LIBRARY "libpython3.11.dll"\nEXPORTS\npython_function\n' >"$work/python.def"
printf 'LIBRARY "a.b.c.dll"\nEXPORTS\nabc_function\n' >"$work/abc.def"
printf 'LIBRARY odd.dll\nEXPORTS\n"odd-name"\n"odd#hash"\nplain_name\n' >"$work/odd.def"

for arch in i686 x86_64; do
    case $arch in
        i686) machine=i386 underscore=_ pointer=.long ;;
        x86_64) machine=i386:x86-64 underscore= pointer=.quad ;;
    esac
    definitions=(python abc odd)
    [[ $arch == x86_64 ]] && definitions+=(many other)
    for def in "${definitions[@]}"; do
        "$arch-w64-mingw32-dlltool" -m "$machine" -d "$work/$def.def" -l "$work/lib$def-$arch.a"
    done
    # image NAME LIBRARY... < SYMBOLS: a DLL whose data holds the address of each symbol's
    # import address table slot, which makes GNU ld import it.
    image() {
        local name=$1
        shift
        { echo ".data"; sed "s/^/$pointer \"__imp_$underscore/; s/\$/\"/"; } >"$work/$name-$arch.s"
        "$arch-w64-mingw32-gcc-posix" -shared -o "$out/$name-$arch.dll" "$work/$name-$arch.s" "$@"
    }
    printf 'python_function\nabc_function\n' | image two-dots "$work/libpython-$arch.a" "$work/libabc-$arch.a"
    printf 'odd-name\nodd#hash\nplain_name\n' | image odd-names "$work/libodd-$arch.a"
    [[ $arch == x86_64 ]] || continue
    seq -f 'f%g' 0 8199 | image one-module "$work/libmany-$arch.a"
    { seq -f 'g%g' 0 3999; seq -f 'f%g' 0 3999; } | image two-modules "$work/libother-$arch.a" "$work/libmany-$arch.a"
done
