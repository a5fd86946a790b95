#!/bin/bash
# Compares zelvora's entries with llvm-readobj --coff-imports, rendered in the same
# one-line form, for real PE32 images; every image must agree entry for entry.
#   compare_with_readobj.sh ZELVORA [--toolchain-images] [IMAGE...]
# --toolchain-images adds every PE32 .dll and .exe that the i686 mingw-w64 toolchain ships.
set -uo pipefail
zelvora=$1
shift
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14) || {
    echo "llvm-readobj not found" >&2
    exit 1
}

images=()
for argument in "$@"; do
    if [[ $argument == --toolchain-images ]]; then
        while IFS= read -r file; do
            images+=("$file")
        done < <(find /usr/lib/gcc/i686-w64-mingw32 /usr/i686-w64-mingw32 \
                     \( -name '*.dll' -o -name '*.exe' \) -type f 2>/dev/null | sort)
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

passed=0
failed=0
for image in "${images[@]}"; do
    if ! "$readobj" --file-headers "$image" 2>/dev/null | grep -q '^Format: COFF-i386'; then
        continue  # not a PE32 image
    fi
    expected=$(readobj_entries "$image")
    actual=$("$zelvora" "$image" 2>&1 | tail -n +2)
    if [[ "$expected" == "$actual" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "DIFFERS: $image"
        diff <(echo "$expected") <(echo "$actual") | head -20
    fi
done
echo "compared $((passed + failed)) PE32 images with llvm-readobj"
echo "$passed passed, $failed failed"
# A run that found nothing to compare proves nothing.
[[ $failed -eq 0 && $passed -ge 3 ]]
