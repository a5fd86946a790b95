#!/bin/bash
# Takes the picture of a filled viewer window for the documentation, inside a Wine virtual
# desktop (which draws the caption and frame that a bare X server lacks).
#   tests/viewer/make_screenshot.sh BUILD-DIR OUTPUT.png [FILE...]
# BUILD-DIR is a win64 build. Runs itself under scripts/with-display when no display is set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [[ -z ${DISPLAY:-} || -z ${WINEPREFIX:-} ]]; then
    exec "$root/scripts/with-display" "$0" "$@"
fi
build=$(cd "$1" && pwd)
output=$(realpath -m "$2")
shift 2
if [[ $# -eq 0 ]]; then
    mingw=$(dirname "$(i686-w64-mingw32-gcc-posix -print-libgcc-file-name)")
    set -- "$mingw/libssp-0.dll" "$mingw/libgcc_s_dw2-1.dll" "$root/README.md"
fi
demo="$build/tests/viewer/viewer_screenshot_demo.exe"
source "$root/scripts/wine-prefix.sh"
make_wine_prefix /usr/lib/wine/wine64 make_screenshot.sh
# Wine's own fonts (fonts-wine) draw the caption buttons and the labels; a prefix made by
# the bare wine64 loader may lack them.
if [[ -d /usr/share/wine/fonts ]]; then
    mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
    cp -n /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-shot-XXXXXX")
"$root/scripts/wine-run" explorer /desktop=ZelvoraGui,1024x768 "$demo" 20 "$@" &
desktop=$!
for _ in $(seq 100); do
    xdotool search --name '^ZelvoraGui - Wine desktop$' >/dev/null 2>&1 && break
    sleep 0.2
done
sleep 5
import -window root -crop 1024x768+0+0 +repage "$scratch/desktop.png"
# The window is what stands out from the desktop's plain background.
convert "$scratch/desktop.png" -fuzz 2% -trim +repage "$output"
identify -format '%wx%h\n' "$output"
wait "$desktop" || true
rm -rf "$scratch"
