#!/bin/bash
# scripts/backports-source on apt folders made for each case: the backports source follows
# the release's own mirror in either form of source, and nothing is added where one exists.
#   backports_source_test.sh [BACKPORTS-SOURCE]
set -uo pipefail
program=${1:-$(dirname "$0")/../scripts/backports-source}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-backports-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# The release on a mirror, and its security archive, as Debian 12 writes them.
deb822_release="Types: deb
# a comment inside the paragraph
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: $keyring

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: $keyring"
one_line_release="# deb http://commented.example/debian bookworm main
deb [arch=amd64 signed-by=$keyring] http://mirror.example/debian bookworm main contrib
deb http://security.example/debian-security bookworm-security main"
expected_backports="Types: deb
URIs: http://mirror.example/debian
Suites: bookworm-backports
Components: main contrib
Signed-By: $keyring"

passed=0
failed=0
# check NAME EXPECTED-STATUS EXPECTED-OUTPUT [FILE CONTENT]...: FILE is relative to the folder.
check() {
    local name=$1 status=$2 expected=$3 folder actual code=0
    shift 3
    folder=$scratch/$((passed + failed))
    mkdir -p "$folder/sources.list.d"
    while (($# >= 2)); do
        printf '%s\n' "$2" >"$folder/$1"
        shift 2
    done
    actual=$("$program" bookworm "$folder" 2>/dev/null) || code=$?
    if [[ $code -eq $status && $actual == "$expected" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name: status $code (expected $status)"
        diff <(echo "$expected") <(echo "$actual") | head -20
    fi
}

check "deb822 form: the release's paragraph, the backports suite alone" 0 "$expected_backports" \
    sources.list.d/debian.sources "$deb822_release"
check "one-line form in sources.list: its URI, components and keyring" 0 "$expected_backports" \
    sources.list "$one_line_release"
check "one-line form in sources.list.d/*.list" 0 "$expected_backports" \
    sources.list.d/debian.list "$one_line_release"
check "a file apt ignores is ignored" 1 "" \
    sources.list.d/debian.sources.disabled "$deb822_release"
check "a paragraph with Enabled: no is ignored" 1 "" \
    sources.list.d/debian.sources "$(sed '1a Enabled: no' <<<"$deb822_release")"
check "deb-src only is no source of packages" 1 "" \
    sources.list.d/debian.sources "$(sed 's/^Types: deb$/Types: deb-src/' <<<"$deb822_release")"
check "backports named already (one-line form): nothing to add" 0 "" \
    sources.list.d/debian.sources "$deb822_release" \
    sources.list.d/backports.list "deb http://other.example/debian bookworm-backports main"
check "backports named already (deb822 form): nothing to add" 0 "" \
    sources.list "$one_line_release" \
    sources.list.d/backports.sources "$(sed 's/bookworm bookworm-updates/bookworm-backports/' <<<"$deb822_release")"
check "no source of the release: no mirror to take" 1 "" \
    sources.list "deb http://mirror.example/debian trixie main"

echo "backports-source: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
