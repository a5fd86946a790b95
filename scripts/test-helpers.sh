# Sourced by the test stages and scripts that stop at the first failed check:
#   pass WHAT...                      prints "ok: WHAT" and counts it in $checks
#   fail WHAT...                      prints "FAIL: WHAT" on standard error and ends the script
#                                     with status 1 (inside $(...) only that subshell ends)
#   expect_same WHAT EXPECTED ACTUAL  passes WHAT when the two texts are equal, else fails it
#                                     with the first lines of their difference
checks=0
pass() { checks=$((checks + 1)); echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_same() {
    [[ $2 == "$3" ]] || fail "$1"$'\n'"$(diff <(echo "$2") <(echo "$3") | head -20)"
    pass "$1"
}
