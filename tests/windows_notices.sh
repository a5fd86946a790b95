#!/bin/bash
# Checks that a notices file carries, word for word, the copyright line and licence text of
# each MinGW-w64 run-time part that the Windows programs are linked with statically, as
# Debian's copyright file of the installed run-time states them; so a notice that is left
# out, or that the run-time's next version changes, is caught.
#   windows_notices.sh NOTICES.txt [COPYRIGHT]
# COPYRIGHT: default the i686 run-time's, /usr/share/doc/mingw-w64-i686-dev/copyright.
set -uo pipefail
notices=${1:?usage: windows_notices.sh NOTICES.txt [COPYRIGHT]}
copyright=${2:-/usr/share/doc/mingw-w64-i686-dev/copyright}
[[ -f $copyright ]] || { echo "windows_notices.sh: no $copyright (mingw-w64-i686-dev)" >&2; exit 1; }

# The parts that the linker takes in (its map names their archive members): the start-up code
# and libmingw32 (Files: *), libmingwex's gdtoa and printf, libwinpthread and its pthread.h.
# Each is the copyright file's paragraph for a file of that part, and the licence it names.
parts=(
    "*"
    "mingw-w64-crt/gdtoa/*"
    "mingw-w64-libraries/winpthreads/*"
    "mingw-w64-libraries/winpthreads/include/pthread.h"
)

# field_of PATTERN FIELD: a field of the files paragraph whose Files: list holds PATTERN.
field_of() {
    awk -v pattern="$1" -v wanted="$2" '
        BEGIN { RS = ""; FS = "\n" }
        {
            files = ""; value = ""
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^Files:/) { files = substr($i, 7); field = "files"; continue }
                if ($i ~ /^[A-Za-z-]+:/) { field = tolower($i); sub(/:.*/, "", field) }
                else if (field == "files") { files = files " " $i; continue }
                if (field == tolower(wanted) && value == "") { value = $i; sub(/^[^:]*: */, "", value) }
            }
            n = split(files, names, /[ \t]+/)
            for (i = 1; i <= n; i++) if (names[i] == pattern) { print value; exit }
        }' "$copyright"
}
# licence_text NAME: the text of a stand-alone or files paragraph "License: NAME", its lines
# unindented and its " ." lines blank.
licence_text() {
    awk -v name="$1" '
        BEGIN { RS = ""; FS = "\n" }
        {
            for (i = 1; i <= NF; i++) {
                if ($i != "License: " name) continue
                text = ""
                for (j = i + 1; j <= NF && $j ~ /^[ \t]/; j++) {
                    line = $j; sub(/^[ \t]/, "", line)
                    text = text (line == "." ? "" : line) "\n"
                }
                if (text != "") { printf "%s", text; exit }
            }
        }' "$copyright"
}
# Words alone, so that line breaks, indentation and CR LF line ends do not count.
words() { tr -d '\r' | tr -s ' \t\n' ' ' | sed 's/^ //; s/ $//'; }

in_notices=$(words <"$notices")
failed=0
for part in "${parts[@]}"; do
    holder=$(field_of "$part" Copyright)
    licence=$(field_of "$part" License)
    text=$(licence_text "$licence" | words)
    if [[ -z $holder || -z $licence || -z $text ]]; then
        echo "MISSING IN $copyright: the paragraph of $part (copyright '$holder', licence '$licence')"
        failed=$((failed + 1))
        continue
    fi
    if ! grep -qiF -- "Copyright (c) $holder" <<<"$in_notices"; then
        echo "NO COPYRIGHT LINE for $part: Copyright (c) $holder"
        failed=$((failed + 1))
    fi
    if ! grep -qF -- "$text" <<<"$in_notices"; then
        echo "NO LICENCE TEXT for $part: $licence ($(wc -w <<<"$text") words)"
        failed=$((failed + 1))
    fi
done
if [[ $failed -ne 0 ]]; then
    echo "notices: $failed checks of ${#parts[@]} run-time parts did not hold (above)"
    exit 1
fi
echo "notices: each of ${#parts[@]} run-time parts with its copyright line and licence text"
