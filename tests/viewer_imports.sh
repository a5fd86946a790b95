#!/bin/bash
# Checks, with zelvora itself, that each 32-bit viewer image (the reader takes PE32 images
# only) imports what its window cannot do without. Wine registers the tree view class
# whether or not COMCTL32.dll is loaded, so no test under Wine notices a viewer that lost
# its InitCommonControls call and with it the whole import; on Windows its window cannot
# be created.
#   viewer_imports.sh ZELVORA IMAGE...
# Module names are compared without regard to case, as the loader does (the toolchain's
# import library names COMCTL32.DLL); function names exactly.
set -uo pipefail
if (($# < 2)); then
    echo "usage: $0 ZELVORA IMAGE..." >&2
    exit 1
fi
zelvora=$1
shift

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
failed=0
for image in "$@"; do
    listing=$("$zelvora" "$image" 2>"$errors")
    status=$?
    if ((status != 0)) || [[ -s $errors ]]; then
        echo "FAIL: $image not listed (status $status): $(cat "$errors")"
        failed=$((failed + 1))
        continue
    fi
    entries=$(normalized <<<"$listing")
    missing=0
    for entry in "${required[@]}"; do
        if ! grep -qxF -- "$(normalized <<<"$entry")" <<<"$entries"; then
            echo "FAIL: $image does not import $entry"
            missing=$((missing + 1))
        fi
    done
    if ((missing > 0)); then
        failed=$((failed + 1))
    else
        echo "ok: $image imports the ${#required[@]} functions its window needs"
    fi
done
if ((failed > 0)); then
    echo "viewer imports: $failed of $# images wrong"
    exit 1
fi
