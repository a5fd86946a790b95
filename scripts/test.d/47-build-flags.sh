#!/bin/bash
# A packager's flags (about 20 seconds):
# - the release preset configured with Debian's own flags (dpkg-buildflags, hardening=+all)
#   in CPPFLAGS, CFLAGS, CXXFLAGS and LDFLAGS: every compile line of the project's sources
#   carries them in full, in their order, after the build type's and the project's own
#   flags (of two contradicting flags the compilers take the last), and the program's link
#   line carries LDFLAGS after the project's; the program builds so, warnings as errors;
# - CFLAGS=-DZELVORA_PROBE=1 alone reaches the C sources; the sanitizer preset takes the
#   environment's flags too, after its own;
# - -Werror comes with the presets only: a plain `cmake -S .` has none; a packager's
#   CFLAGS=CXXFLAGS=-Wno-error comes after it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-build-flags-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source scripts/test-helpers.sh

# configure LOG CMAKE-ARGUMENT...: with the compile lines written to compile_commands.json.
configure() {
    local log=$1
    shift
    cmake "$@" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$log" 2>&1 || fail "cmake $*:"$'\n'"$(tail -20 "$log")"
}

# flags_follow BUILD LANGUAGE-SUFFIX FIRST PROJECT FLAGS: every compile line of the tree's
# own files of that kind (not GoogleTest's) holds FLAGS as one run of words, in order, after
# the word FIRST and each word of PROJECT, none of which comes again after the run. Prints
# the number of lines checked, or what is wrong.
flags_follow() {
    python3 - "$@" "$root" <<'PYTHON'
import json, shlex, sys
def fail(message):
    print(message)
    sys.exit(1)
build, suffix, first, project, flags, root = sys.argv[1:]
project, flags = project.split(), flags.split()
checked = 0
for entry in json.load(open(build + "/compile_commands.json")):
    source = entry["file"]
    if not source.startswith(root + "/") or "/build/" in source[len(root):] or not source.endswith(suffix):
        continue
    words = shlex.split(entry["command"])
    runs = [i for i in range(len(words)) if words[i:i + len(flags)] == flags]
    if not runs:
        fail(f"{source}: the flags {' '.join(flags)} are not in its compile line: {entry['command']}")
    run = range(runs[0], runs[0] + len(flags))
    for word in [first] + project:
        outside = [i for i in range(len(words)) if words[i] == word and i not in run]
        if not outside or outside[0] > runs[0]:
            fail(f"{source}: {word} missing or after {' '.join(flags)}: {entry['command']}")
        if outside[-1] > runs[0]:
            fail(f"{source}: {word} again after {' '.join(flags)}: {entry['command']}")
    checked += 1
if not checked:
    fail(f"no {suffix} file of the tree in {build}/compile_commands.json")
print(checked)
PYTHON
}

echo "=== the release preset with dpkg-buildflags' flags"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS) cflags=$(dpkg-buildflags --get CFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS) ldflags=$(dpkg-buildflags --get LDFLAGS)
unset DEB_BUILD_MAINT_OPTIONS
hardening="-fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=3"
# The packager's own fortify level replaces the project's rather than redefining it.
debian_hardening=$hardening
[[ $cppflags == *-D_FORTIFY_SOURCE=* ]] && debian_hardening=${hardening% *}
CPPFLAGS=$cppflags CFLAGS=$cflags CXXFLAGS=$cxxflags LDFLAGS=$ldflags \
    configure "$scratch/debian.log" --preset release -B "$scratch/debian" -DZELVORA_BUILD_BENCHMARKS=ON  # and C
lines=$(flags_follow "$scratch/debian" .cpp -O2 "$debian_hardening" "$cxxflags $cppflags") || fail "$lines"
pass "C++: CXXFLAGS and CPPFLAGS in full after -O2 and $debian_hardening ($lines compile lines):" \
     "$cxxflags $cppflags"
lines=$(flags_follow "$scratch/debian" .c -O2 "$debian_hardening" "$cflags $cppflags") || fail "$lines"
pass "C: CFLAGS and CPPFLAGS in full after the project's flags ($lines compile lines)"
link=$(cat "$scratch/debian/console/CMakeFiles/zelvora.dir/link.txt")
[[ $link == *"-Wl,-z,now $ldflags"* ]] || fail "the program's link line lacks LDFLAGS after -Wl,-z,now: $link"
pass "the program's link line: LDFLAGS after the project's -Wl,-z,relro -Wl,-z,now"
cmake --build "$scratch/debian" --parallel 2 --target zelvora >>"$scratch/debian.log" 2>&1 ||
    fail "the program with dpkg-buildflags' flags:"$'\n'"$(tail -20 "$scratch/debian.log")"
pass "zelvora builds with them, warnings as errors"

echo "=== one define from the environment; the sanitizer preset"
CFLAGS=-DZELVORA_PROBE=1 configure "$scratch/probe.log" --preset release -B "$scratch/probe" \
    -DZELVORA_BUILD_BENCHMARKS=ON  # its C program (bench/floor.c)
lines=$(flags_follow "$scratch/probe" .c -O2 "$hardening" -DZELVORA_PROBE=1) || fail "$lines"
pass "CFLAGS=-DZELVORA_PROBE=1 cmake --preset release: the define in the C compile lines ($lines)"
CXXFLAGS=-DZELVORA_PROBE=1 configure "$scratch/sanitize.log" --preset sanitize -B "$scratch/sanitize"
lines=$(flags_follow "$scratch/sanitize" .cpp -g -fsanitize=address,undefined -DZELVORA_PROBE=1) || fail "$lines"
pass "the sanitize preset: CXXFLAGS after its sanitizer flags ($lines compile lines)"

echo "=== warnings as errors"
# -Werror itself, not -Werror=format-security.
grep -qE -- '-Werror( |")' "$scratch/probe/compile_commands.json" || fail "the release preset: no -Werror"
# The packager's -Wno-error comes after the preset's -Werror, in C and C++: it wins.
CFLAGS=-Wno-error CXXFLAGS=-Wno-error configure "$scratch/no-error.log" --preset release -B "$scratch/no-error" \
    -DZELVORA_BUILD_BENCHMARKS=ON
for suffix in .cpp .c; do
    lines=$(flags_follow "$scratch/no-error" $suffix -O2 -Werror -Wno-error) || fail "$lines"
done
pass "CFLAGS=CXXFLAGS=-Wno-error cmake --preset release: -Wno-error after -Werror in every compile line"
configure "$scratch/plain.log" -S . -B "$scratch/plain" -DZELVORA_BUILD_TESTS=OFF
if grep -qE -- '-Werror( |")' "$scratch/plain/compile_commands.json"; then
    fail "a plain cmake -S . compiles with -Werror"
fi
pass "-Werror in the presets, not in a plain cmake -S ."
echo "build flags: $checks checks passed"
