#!/bin/bash
# The Python package zelvora, installed and used as Python users do, offline:
# - pip install --no-build-isolation . from a copy of the tree as a clone has it (tracked
#   files and new ones, nothing ignored), into a venv made with --system-site-packages and,
#   outside any venv, into a user folder; each lists an image as the console does, and each
#   installs the command zelvora-scan, which scans as python3 -m zelvora does;
# - the pytest suite (tests/python) against that venv: results as the console's, records and
#   import hashes as pefile's and the C++ reader's, every reason, open failures as OSError,
#   buffers, paths, threads (the smallest stack, the GIL let go), pickling, memory, Ctrl+C
#   during a long list, the shrinking file under faulthandler, the scanner
#   (tests/python/test_scan.py) and the Dask example of examples/python on a local cluster;
# - mypy --strict accepts the installed package and a program using every name, and refuses
#   a wrong use; mypy's stubtest finds the stubs as the installed module is;
# - scripts/package-python.sh's sdist, wheel and python3-zelvora .deb: their files, lintian
#   --pedantic finds nothing, the .deb's module lists as the console does, its zelvora-scan
#   scans as the venv's does and its manual page renders without a warning, and a second build
#   from another path, later, in another time zone, locale and umask gives the same bytes.
# Uses build/native as scripts/test.sh built it (the console and the image import lister);
# makes Go's images in build/go and the delay-load images in build/delay-images if missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
lister=$root/build/native/console/zelvora
image_lister=$root/build/native/tests/image_imports_lister
exports_lister=$root/build/native/tests/image_exports_lister
python=/usr/bin/python3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-python-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source scripts/test-helpers.sh
[[ -x $lister && -x $image_lister && -x $exports_lister ]] || fail "build the native preset first, as scripts/test.sh does"
images=(/usr/lib/gcc/i686-w64-mingw32/*/libgcc_s_dw2-1.dll)
image=${images[0]}
[[ -f $image ]] || fail "no PE32 image: $image"
if [[ ! -f build/go/dlls.exe ]]; then
    echo "=== Go's images (about 40 s on a first run)"
    tests/go/build-images.sh build/go
fi
[[ -f build/delay-images/delay-x86_64.dll ]] || tests/delay/build-delay-images.sh build/delay-images
# No byte code or caches of the runs below in the tree.
export PYTHONDONTWRITEBYTECODE=1 PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1

echo "=== pip install --no-build-isolation ."
clone=$scratch/clone
mkdir -p "$clone"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$clone"
# lists_as_console WHAT PYTHON [ENVIRONMENT...]: the installed package, run from elsewhere,
# lists the image as the console lister does.
expected=$("$lister" "$image" | tail -n +2)
lists_as_console() {
    local what=$1 interpreter=$2
    shift 2
    expect_same "$what: zelvora.imports() lists as the console does" "$expected" \
        "$(cd "$scratch" && env "$@" "$interpreter" -c \
            'import sys, zelvora; print(*zelvora.imports(sys.argv[1]), sep="\n")' "$image")"
}
venv=$scratch/venv
"$python" -m venv --system-site-packages "$venv"
(cd "$clone" && "$venv/bin/pip" install -q --no-build-isolation .) >"$scratch/pip.log" 2>&1 ||
    fail "pip install into the venv:"$'\n'"$(tail -30 "$scratch/pip.log")"
lists_as_console "into a venv with --system-site-packages" "$venv/bin/python"
# Outside a venv Debian's pip installs only when told that the system's packages are not its.
(cd "$clone" && PYTHONUSERBASE=$scratch/user "$python" -m pip install -q --user --break-system-packages \
    --no-build-isolation .) >"$scratch/pip-user.log" 2>&1 ||
    fail "pip install --user:"$'\n'"$(tail -30 "$scratch/pip-user.log")"
lists_as_console "into a user folder" "$python" PYTHONUSERBASE="$scratch/user"
# scans_as_module WHAT COMMAND [ENVIRONMENT...]: the command zelvora-scan, as installed,
# writes what the venv's python3 -m zelvora writes for the image and a file that is none.
scanned=$(cd "$scratch" && "$venv/bin/python" -m zelvora --all "$image" "$root/LICENSE") && status=0 || status=$?
expect_same "python3 -m zelvora --all: an image and a file that is none, skipped, status 0" \
    "PE32 NO_DOS_SIGNATURE 0" \
    "$("$python" -c 'import json, sys; print(*(r.get("layout") or r["error"] for r in map(json.loads, sys.stdin)))' \
        <<<"$scanned") $status"
scans_as_module() {
    local what=$1 command=$2
    shift 2
    expect_same "$what: zelvora-scan scans as python3 -m zelvora does" "$scanned" \
        "$(cd "$scratch" && env "$@" "$command" --all "$image" "$root/LICENSE" || true)"
}
scans_as_module "into a venv" "$venv/bin/zelvora-scan"
scans_as_module "into a user folder" "$scratch/user/bin/zelvora-scan" PYTHONUSERBASE="$scratch/user"

echo "=== pytest (tests/python, about 30 s; 50 s on a busy machine)"
(cd tests/python && ZELVORA_CONSOLE=$lister ZELVORA_IMAGE_LISTER=$image_lister ZELVORA_EXPORTS_LISTER=$exports_lister \
    ZELVORA_GO_IMAGES=$root/build/go \
    ZELVORA_DELAY_IMAGES=$root/build/delay-images \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider) || fail "pytest: the cases above"
pass "pytest"

echo "=== mypy --strict"
mypy=(mypy --strict --python-executable "$venv/bin/python" --cache-dir "$scratch/mypy-cache")
for target in "-p zelvora" "$root/tests/python/uses_every_name.py"; do
    # shellcheck disable=SC2086 # "-p zelvora" is two words
    (cd "$scratch" && "${mypy[@]}" $target) >"$scratch/mypy.out" 2>&1 ||
        fail "mypy on $target:"$'\n'"$(cat "$scratch/mypy.out")"
done
pass "mypy --strict: the installed package and a program using every name"
# The stubs against the installed module: every name they declare exists at run time, with
# the same kind and signature, and every public name of the module is declared.
# The scanner's module is plain Python, its own stub: what it imports is no name of its own
# to declare.
echo 'zelvora\.scan\..*' >"$scratch/stubtest-allowlist"
(cd "$scratch" && "$venv/bin/python" -m mypy.stubtest --allowlist "$scratch/stubtest-allowlist" zelvora) \
    >"$scratch/stubtest.out" 2>&1 || fail "mypy.stubtest zelvora:"$'\n'"$(cat "$scratch/stubtest.out")"
pass "mypy.stubtest: the stubs match the installed module"
cat >"$scratch/wrong_uses.py" <<'EOF'
import zelvora
entries: list[int] = zelvora.imports("image.dll")
zelvora.modules(7)
zelvora.imports_from_buffer("text")
reason: str = zelvora.ImportListError(zelvora.Failure.CHANGED).reason
layout: str = zelvora.read("image.dll").layout
ordinal: int = zelvora.read_from_buffer(b"MZ").imports[0].ordinal
zelvora.imphash(b"image.dll").hex()
names: list[str] = zelvora.read_exports("image.dll").exports[0].names
machine: str = zelvora.read("image.dll").machine
zelvora.exphash_from_buffer("text")
EOF
if (cd "$scratch" && "${mypy[@]}" wrong_uses.py) >"$scratch/mypy.out" 2>&1; then
    fail "mypy --strict let wrong uses through"
fi
expect_same "mypy --strict: an error on each of the ten wrong uses" "2 3 4 5 6 7 8 9 10 11" \
    "$(sed -n 's/^wrong_uses\.py:\([0-9]*\): error:.*/\1/p' "$scratch/mypy.out" | sort -un | xargs)"

echo "=== the Python packages: sdist, wheel, python3-zelvora"
# The Debian documents, as configuring the release build makes them.
cmake --preset release -B "$scratch/release" -DZELVORA_BUILD_TESTS=OFF >/dev/null
docs=$scratch/release/packaging
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
started=$(date +%s)
scripts/package-python.sh "$scratch/dist" "$docs" >"$scratch/package.log" 2>&1 ||
    fail "package-python.sh:"$'\n'"$(tail -30 "$scratch/package.log")"
version=$("$venv/bin/python" -c 'import zelvora; print(zelvora.__version__)')
architecture=$(dpkg --print-architecture)
tag=$("$python" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
sdist=zelvora-$version.tar.gz
wheel=zelvora-$version-$tag-$tag-linux_$(uname -m).whl
deb=python3-zelvora_${version}_$architecture.deb
packages=("$sdist" "$wheel" "$deb")
(cd "$scratch/dist" && sha256sum --quiet -c "${packages[@]/%/.sha256}") ||
    fail "the packages and their checksums: $(ls "$scratch/dist")"
pass "sdist, wheel and .deb with their checksums, version $version"

expect_same "the sdist: the build's files, the reader's sources and nothing else" \
    "$({ printf '%s\n' CMakeLists.txt LICENSE PKG-INFO cmake/build-flags.cmake pyproject.toml python/CMakeLists.txt \
            python/README.md python/zelvora/__init__.py python/zelvora/__main__.py python/zelvora/_zelvora.pyi \
            python/zelvora/py.typed python/zelvora/scan.py python/zelvora_module.cpp
         git ls-files reader; } | sed "s|^|zelvora-$version/|" | sort)" \
    "$(tar -tzf "$scratch/dist/$sdist" | grep -v '/$' | sort)"
suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
expect_same "the wheel: the package, its scanner, extension, stub and marker, the metadata and command" \
    "$(printf '%s\n' "zelvora-$version.dist-info/"{METADATA,RECORD,WHEEL,entry_points.txt,licenses/LICENSE} \
        zelvora/{__init__.py,__main__.py,scan.py,_zelvora.pyi,py.typed} "zelvora/_zelvora$suffix" | sort)" \
    "$("$python" -c 'import sys, zipfile; print(*sorted(zipfile.ZipFile(sys.argv[1]).namelist()), sep="\n")' \
        "$scratch/dist/$wheel")"

status=0
lintian --pedantic "$scratch/dist/$deb" >"$scratch/lintian.out" 2>&1 ||
    status=$?
findings=$(grep -v '^running with root privileges' "$scratch/lintian.out" || true)
[[ $status -eq 0 && -z $findings ]] || fail "lintian --pedantic (status $status):"$'\n'"$findings"
pass "lintian $(lintian --version | sed 's/^Lintian v//') --pedantic: no error, warning or pedantic tag"
expect_same "$deb: name, version, section" "python3-zelvora $version python" \
    "$(dpkg-deb -f "$scratch/dist/$deb" Package Version Section | sed 's/^[^:]*: //' | xargs)"
dpkg -x "$scratch/dist/$deb" "$scratch/root"
lists_as_console "$deb unpacked" "$python" PYTHONPATH="$scratch/root/usr/lib/python3/dist-packages" \
    PYTHONNOUSERSITE=1
expect_same "$deb: the scanner's dependencies" "python3-tqdm; python3-distributed" \
    "$(dpkg-deb -f "$scratch/dist/$deb" Depends | grep -o 'python3-tqdm'); $(dpkg-deb -f "$scratch/dist/$deb" Suggests)"
expect_same "$deb: the command and its manual page" \
    "-rwxr-xr-x ./usr/bin/zelvora-scan -rw-r--r-- ./usr/share/man/man1/zelvora-scan.1.gz" \
    "$(dpkg-deb -c "$scratch/dist/$deb" | awk '$6 ~ /zelvora-scan/ {printf "%s%s %s", sep, $1, $6; sep=" "}')"
scans_as_module "$deb unpacked" "$scratch/root/usr/bin/zelvora-scan" \
    PYTHONPATH="$scratch/root/usr/lib/python3/dist-packages" PYTHONNOUSERSITE=1
page=$scratch/root/usr/share/man/man1/zelvora-scan.1.gz
expect_same "zelvora-scan.1: groff -ww and mandoc -Tlint find nothing" "" \
    "$(zcat "$page" | groff -ww -man -z 2>&1; mandoc -Tlint "$page" 2>&1)"
expect_same "zelvora-scan.1: whatis line" \
    "$page: \"zelvora-scan - list what every Windows PE image in a tree imports (JSON Lines)\"" "$(lexgrog "$page")"
rendered=$(LC_ALL=C MANWIDTH=80 MANPAGER=cat man -l "$page" 2>"$scratch/man.err")
expect_same "zelvora-scan.1: man -l writes nothing on standard error" "" "$(cat "$scratch/man.err")"
# Every option of --help has its paragraph in the manual page, and the version its footer.
options=$("$venv/bin/zelvora-scan" --help | sed -nE 's/^  (-[a-z]( [A-Z]+)?, )?--([a-z]+).*/\3/p' | sort | xargs)
expect_same "zelvora-scan.1: every option of --help, the version $version" "all exphash exports help imphash jobs quiet scheduler threads version yes" \
    "$(for option in $options; do grep -qE "^ {7}(-[a-z]( [a-z]+)?, )?--$option( |$)" <<<"$rendered" && echo "$option"; done | xargs) $(
        grep -q "^Zelvora $version " <<<"$rendered" && echo yes)"

# The second build: from the copy, later, under another time zone, locale and umask.
while [[ $(date +%s) -le $started ]]; do sleep 0.2; done
(cd "$clone" && umask 077 && TZ=JST-9 LC_ALL=C.UTF-8 scripts/package-python.sh "$scratch/dist2" "$docs") \
    >"$scratch/package2.log" 2>&1 || fail "package-python.sh in $clone:"$'\n'"$(tail -30 "$scratch/package2.log")"
for package in "${packages[@]}"; do
    cmp -s "$scratch/dist/$package" "$scratch/dist2/$package" ||
        fail "$package built twice differs:"$'\n'"$(diffoscope --no-progress --text - \
            "$scratch/dist/$package" "$scratch/dist2/$package" 2>&1 | head -40)"
done
pass "the same bytes, built again later in $clone (TZ=JST-9, LC_ALL=C.UTF-8, umask 077)"
echo "python: $checks checks passed"
