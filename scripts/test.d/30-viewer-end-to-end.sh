#!/bin/bash
# The viewer as a person uses it: zelvoragui.exe under Wine on a private Xvfb display, real
# files dropped on its window from X11 with the XDND protocol, a real left Ctrl+C typed with
# xdotool, and the clipboard read back from X11 with xclip and by a Windows program. Both must
# be the tree that zelvora lists for the same files. Closing the window (as the close button of
# a window manager asks for it) then ends the viewer with status 0.
#   30-viewer-end-to-end.sh [NATIVE-BUILD-DIR [WINDOWS-BUILD-DIR [GO-IMAGES-DIR [VIEWER]]]]
#   (build/native, build/win64, build/go: tests/go/build-images.sh makes the last; VIEWER:
#   the Windows build's zelvoragui.exe). WINDOWS-BUILD-DIR gives the Windows programs that read
#   the viewer's state and the clipboard; ZELVORA_WINE runs them and the viewer in one prefix:
#   scripts/wine-run (wine64) by default; scripts/wine32 for the 32-bit build and the shipped
#   zelvoragui.exe. Either makes the prefix on its first run.
# ZELVORA_SCREENSHOT=FILE.png also saves a picture of the filled window, first file opened.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/test-helpers.sh"
native=$(realpath "${1:-$root/build/native}")
windows=$(realpath "${2:-$root/build/win64}")
go_images=$(realpath "${3:-$root/build/go}")
viewer=$(realpath "${4:-$windows/viewer/zelvoragui.exe}")
if [[ -z ${ZELVORA_ON_PRIVATE_DISPLAY:-} ]]; then
    ZELVORA_ON_PRIVATE_DISPLAY=1 exec "$root/scripts/with-display" "$0" "$native" "$windows" \
        "$go_images" "$viewer"
fi

zelvora=$native/console/zelvora
drop=$native/tests/clipboard/xdnd_drop
close_request=$native/tests/clipboard/x_close_request
find_window=$native/tests/clipboard/x_find_window
printer=$windows/tests/clipboard/clipboard_print.exe
viewer_state=$windows/tests/clipboard/viewer_state.exe
go_image=$go_images/dlls.exe
for program in "$zelvora" "$drop" "$close_request" "$find_window" "$viewer" "$printer" \
               "$viewer_state" "$go_image"; do
    [[ -x $program ]] || fail "$program has not been built"
done
wine=${ZELVORA_WINE:-$root/scripts/wine-run}
echo "end-to-end: $viewer under $wine"
# Every wait below is for a condition, and ends as soon as it holds; this bounds a wait for one
# that never comes (a loaded or emulated machine is slow, not stuck). The tools read it too.
export ZELVORA_WAIT_SECONDS=${ZELVORA_WAIT_SECONDS:-180}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-end-to-end-XXXXXX")
viewer_pid=""
cleanup() {
    if [[ -n $viewer_pid ]]; then kill "$viewer_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# The files: PE32 images that the i686 toolchain ships (one in a folder with a blank in its
# name), one that Go's linker made, a 64-bit image and a text file, which the reader rejects.
toolchain_image() {
    find /usr/i686-w64-mingw32 /usr/lib/gcc/i686-w64-mingw32 -name "$1" -type f 2>/dev/null |
        sort | head -n 1
}
mkdir -p "$scratch/files/with blank"
first_drop=("$scratch/files/libwinpthread-1.dll")
cp "$(toolchain_image libwinpthread-1.dll)" "${first_drop[0]}"
second_drop=("$scratch/files/with blank/libssp-0.dll" "$scratch/files/the-viewer.exe"
             "$scratch/files/libwinpthread-1.dll" "$scratch/files/go-dlls.exe" "$scratch/files/notes.txt")
cp "$(toolchain_image libssp-0.dll)" "${second_drop[0]}"
cp "$viewer" "${second_drop[1]}"
cp "$go_image" "${second_drop[3]}"
echo "not an image" >"${second_drop[4]}"

# The tree that the viewer should show, rendered from zelvora's listing: the file's path as
# Wine hands it to Windows programs, its modules at one tab and their functions at two;
# neighbouring entries of one module share its line, and so do equal neighbours.
expected_text() {
    local separator="" file dos
    for file in "$@"; do
        dos="Z:$(realpath "$file" | tr / '\\')"
        printf '%s' "$separator"
        separator=$'\r\n'
        "$zelvora" "$file" >"$scratch/listing" 2>"$scratch/errors"
        if grep -q 'GetImportList() failed' "$scratch/errors"; then
            printf 'Could not read %s\r\n' "$dos"
            continue
        fi
        printf '%s\r\n' "$dos"
        tail -n +2 "$scratch/listing" | awk '
            {
                cut = index($0, ": ")
                module = substr($0, 1, cut - 1)
                function_text = substr($0, cut + 2)
                if (cut == 0 || module == "" || function_text == "" || index(function_text, ": ")) {
                    print "end-to-end: not a MODULE: FUNCTION entry: " $0 > "/dev/stderr"
                    exit 1
                }
                if (module != last_module) {
                    printf "\t%s\r\n", module
                    last_module = module
                    last_function = ""
                }
                if (function_text != last_function) {
                    printf "\t\t%s\r\n", function_text
                    last_function = function_text
                }
            }'
    done
}

# Drops the files on the window, waits until the viewer has taken the drop and its tree has
# as many items as zelvora's listing makes, then types left Ctrl+C into the focused window and
# waits until X11 clients can paste the expected text (Wine hands CF_TEXT to X11 with LF line
# ends) and Windows programs get it byte for byte.
items_shown=0
: >"$scratch/before"
drop_and_copy() {
    local what=$1
    shift
    expected_text "$@" >"$scratch/expected"
    printf '\0' >>"$scratch/expected"
    tr -d '\r\0' <"$scratch/expected" >"$scratch/expected-x11"
    local items
    items=$(grep -c . "$scratch/expected-x11")

    "$drop" "$window" "$@" || fail "$what: the drop failed"
    "$wine" "$viewer_state" tree-count "$items_shown" "$items" ||
        fail "$what: the viewer's tree is not the $items items of zelvora's listing"
    items_shown=$items

    timeout "$ZELVORA_WAIT_SECONDS" xdotool windowfocus --sync "$window" ||
        fail "$what: the window did not take the focus within ${ZELVORA_WAIT_SECONDS} s"
    "$wine" "$viewer_state" foreground || fail "$what: the window is not where keys go"
    xdotool key Control_L+c || fail "$what: xdotool could not type left Ctrl+C"
    # Until the copy, X11 clients paste the previous copy's text (nothing before the first).
    # A read that the clipboard's owner leaves unanswered is given up and made again.
    local limit=$((SECONDS + ZELVORA_WAIT_SECONDS))
    until timeout 10 xclip -selection clipboard -o >"$scratch/x11" 2>/dev/null &&
        ! cmp -s "$scratch/x11" "$scratch/before"; do
        kill -0 "$viewer_pid" 2>/dev/null || fail "$what: the viewer ended after left Ctrl+C"
        ((SECONDS <= limit)) ||
            fail "$what: ${ZELVORA_WAIT_SECONDS} s after left Ctrl+C the clipboard still held" \
                "what it held before ($(wc -c <"$scratch/before") bytes)"
        sleep 0.05
    done
    cmp -s "$scratch/x11" "$scratch/expected-x11" ||
        fail "$what: the text pasted in X11 differs from zelvora's tree:"$'\n'"$(
            diff "$scratch/expected-x11" "$scratch/x11" | head -20)"
    "$wine" "$printer" >"$scratch/windows" || fail "$what: a Windows program could not read CF_TEXT"
    cmp -s "$scratch/windows" "$scratch/expected" ||
        fail "$what: CF_TEXT differs from zelvora's tree and one zero byte:"$'\n'"$(
            cmp "$scratch/windows" "$scratch/expected" 2>&1)"
    cp "$scratch/expected-x11" "$scratch/before"
    echo "end-to-end: $what: $(($(wc -c <"$scratch/expected") - 1)) bytes," \
        "$(grep -c $'\r$' "$scratch/expected") lines, as zelvora lists them"
}

"$wine" "$viewer" &
viewer_pid=$!
# The window can take drops, focus and keys once it is mapped and announces XDND.
window=$("$find_window" ZelvoraGui "$viewer_pid") || fail "the viewer's window did not appear"

drop_and_copy "one file dropped" "${first_drop[@]}"
drop_and_copy "five files dropped, replacing it" "${second_drop[@]}"

if [[ -n ${ZELVORA_SCREENSHOT:-} ]]; then
    # Open the first file and its first module with clicks on their buttons, as a person
    # would; then select the module's first function.
    xdotool mousemove --window "$window" 9 8 click 1
    sleep 0.5
    xdotool mousemove --window "$window" 28 24 click 1
    sleep 0.5
    xdotool mousemove --window "$window" 80 40 click 1
    sleep 1
    import -window "$window" "$ZELVORA_SCREENSHOT"
    echo "end-to-end: window pictured in $ZELVORA_SCREENSHOT"
fi

"$close_request" "$window" || fail "the close request could not be sent"
limit=$((SECONDS + ZELVORA_WAIT_SECONDS))
while kill -0 "$viewer_pid" 2>/dev/null; do
    ((SECONDS <= limit)) || fail "the viewer did not end within ${ZELVORA_WAIT_SECONDS} s of the close request"
    sleep 0.05
done
status=0
wait "$viewer_pid" || status=$?
viewer_pid=""
[[ $status -eq 0 ]] || fail "the viewer ended with status $status"
echo "end-to-end: passed"
