#!/bin/bash
# Checks, with zelvora itself, that each 32-bit viewer image (the reader takes PE32 images
# only) imports what its window cannot do without. Wine registers the tree view class
# whether or not COMCTL32.dll is loaded, so no test under Wine notices a viewer that lost
# its InitCommonControls call and with it the whole import; on Windows its window cannot
# be created.
#   viewer_imports.sh ZELVORA IMAGE...
# Module names are compared without regard to case, as the loader does (the toolchain's
# import library names COMCTL32.DLL); function names exactly.
set -euo pipefail
if (($# < 2)); then
    echo "usage: $0 ZELVORA IMAGE..." >&2
    exit 1
fi
zelvora=$1
shift
source "$(dirname "$0")/../scripts/test-helpers.sh"

required=(
    "COMCTL32.dll: InitCommonControls"  # registers the tree view class
    "USER32.dll: CreateWindowExA"
    "USER32.dll: SetWindowLongA"  # the window procedure put in front of the tree view's
    "USER32.dll: CallWindowProcA"
    "USER32.dll: GetMessageA"
    "USER32.dll: DispatchMessageA"
    "SHELL32.dll: DragQueryFileA"  # dropped files
    "SHELL32.dll: DragFinish"
)

# "MODULE: function" with the module in upper case.
normalized() {
    awk '{ split_at = index($0, ": "); if (split_at == 0) print; else print toupper(substr($0, 1, split_at - 1)) substr($0, split_at) }'
}

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
for image in "$@"; do
    status=0
    listing=$("$zelvora" "$image" 2>"$errors") || status=$?
    [[ $status -eq 0 && ! -s $errors ]] || fail "$image not listed (status $status): $(cat "$errors")"
    entries=$(normalized <<<"$listing")
    missing=()
    for entry in "${required[@]}"; do
        grep -qxF -- "$(normalized <<<"$entry")" <<<"$entries" || missing+=("$entry")
    done
    ((${#missing[@]} == 0)) || fail "$image does not import $(printf '%s, ' "${missing[@]}" | sed 's/, $//')"
    pass "$image imports the ${#required[@]} functions its window needs"
done
