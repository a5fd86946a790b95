#!/bin/bash
# Compares zelvora's entries with llvm-readobj --coff-imports, rendered in the same
# one-line form, for real PE32 images; every image must agree entry for entry.
#   compare_with_readobj.sh [--runner RUNNER] ZELVORA [--toolchain-images] [IMAGE...]
#                           [--pe32plus IMAGE...]
# --runner: ZELVORA is a Windows program, run as "RUNNER ZELVORA IMAGE" (scripts/wine32);
# every line it writes must end in CR LF. --toolchain-images adds every PE32 .dll and .exe
# that the i686 mingw-w64 toolchain ships (the others it ships are passed over). An IMAGE
# named here must exist and be PE32. Every image after --pe32plus must be a 64-bit (PE32+)
# image, which zelvora reports as a failure.
set -uo pipefail
source "$(dirname "$0")/../scripts/test-helpers.sh"
runner=()
if [[ ${1:-} == --runner ]]; then
    runner=("$2")
    shift 2
fi
zelvora=$1
shift
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14) || {
    echo "llvm-readobj not found" >&2
    exit 1
}

format_of() {
    "$readobj" --file-headers "$1" 2>/dev/null | sed -n 's/^Format: //p'
}

images=()
wide_images=()
named_wrong=0
after_pe32plus=no
for argument in "$@"; do
    if [[ $argument == --toolchain-images ]]; then
        while IFS= read -r file; do
            [[ $(format_of "$file") == COFF-i386 ]] && images+=("$file")
        done < <(find /usr/lib/gcc/i686-w64-mingw32 /usr/i686-w64-mingw32 \
                     \( -name '*.dll' -o -name '*.exe' \) -type f 2>/dev/null | sort)
    elif [[ $argument == --pe32plus ]]; then
        after_pe32plus=yes
    elif [[ ! -f $argument ]]; then
        echo "MISSING: $argument"
        named_wrong=$((named_wrong + 1))
    elif [[ $after_pe32plus == yes ]]; then
        wide_images+=("$argument")
    elif [[ $(format_of "$argument") != COFF-i386 ]]; then
        echo "NOT PE32: $argument ($(format_of "$argument"))"
        named_wrong=$((named_wrong + 1))
    else
        images+=("$argument")
    fi
done

# One line per import, as zelvora writes them; delay-load imports are another table.
readobj_entries() {
    "$readobj" --coff-imports "$1" | awk '
        /^Import \{/ { inside = 1; next }
        /^[A-Za-z]+ \{/ { inside = 0; next }
        /^\}/ { inside = 0; next }
        inside && /^  Name: / { module = substr($0, 9); next }
        inside && /^  Symbol: / {
            line = substr($0, 11)
            ordinal = line; sub(/.*\(/, "", ordinal); sub(/\)$/, "", ordinal)
            name = line; sub(/ \([0-9]+\)$/, "", name)
            if (name == "") print module ": #" ordinal; else print module ": " name
        }'
}

# zelvora's lines for one image, both streams; a Windows program's without their CR, once
# every line is seen to end in one.
listing() {
    local lines
    if [[ ${#runner[@]} -eq 0 ]]; then
        "$zelvora" "$1" 2>&1
        return
    fi
    lines=$("${runner[@]}" "$zelvora" "$1" 2>&1)
    tr -d '\r' <<<"$lines"
    if [[ $(grep -c $'\r$' <<<"$lines") -ne $(wc -l <<<"$lines") ]]; then
        echo "NOT EVERY LINE ENDS IN CR LF"
    fi
}

passed=0
failed=0
for image in "${images[@]}"; do
    expected=$(readobj_entries "$image")
    actual=$(listing "$image" | tail -n +2)
    if [[ "$expected" == "$actual" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "DIFFERS: $image"
        diff <(echo "$expected") <(echo "$actual") | head -20
    fi
done
# PE32+ images: llvm-readobj reads them, zelvora reports that it cannot.
for image in "${wide_images[@]}"; do
    if [[ $(format_of "$image") != COFF-x86-64 ]]; then
        echo "NOT PE32+: $image ($(format_of "$image"))"
        failed=$((failed + 1))
    elif [[ $(listing "$image") != "Imports for $image:"$'\n'"GetImportList() failed" ]]; then
        echo "PE32+ NOT REPORTED AS A FAILURE: $image"
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
done
if [[ $failed -ne 0 || $named_wrong -ne 0 ]]; then
    fail "$((failed + named_wrong)) of the $((passed + failed + named_wrong)) images named did not" \
         "hold (above); $passed did"
fi
# A run that found nothing to compare proves nothing.
[[ $passed -ge 3 ]] || fail "only $passed images compared: too few to show anything"
case ${#wide_images[@]} in
    0) pe32plus="" ;;
    1) pe32plus="; the PE32+ image, which llvm-readobj reads, reported as a file zelvora cannot read" ;;
    *) pe32plus="; the ${#wide_images[@]} PE32+ images, which llvm-readobj reads, reported as files zelvora cannot read" ;;
esac
pass "all ${#images[@]} PE32 images listed as llvm-readobj reads them, entry for entry$pe32plus"
