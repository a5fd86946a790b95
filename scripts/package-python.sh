#!/bin/bash
# Builds the Python package zelvora into OUT, each file with a .sha256 beside it:
#   zelvora-VERSION.tar.gz                     the sdist (python3 -m build --no-isolation)
#   zelvora-VERSION-cpXY-cpXY-linux_ARCH.whl   the wheel, built from that sdist
#   python3-zelvora_VERSION_ARCH.deb           the wheel's files for Debian's python3, and the
#                                              command zelvora-scan with its manual page
# DOCS is a folder that holds Debian's copyright and changelog.gz for the project, as the
# release build makes them (build/package/release/packaging after scripts/package.sh).
#
# Reproducible as scripts/package.sh's packages are: every time stamp is SOURCE_DATE_EPOCH,
# which must be set (package.sh sets it), and nothing of the builder's environment counts.
#   package-python.sh OUT DOCS
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:?usage: package-python.sh OUT DOCS}")
docs=$(realpath "${2:?usage: package-python.sh OUT DOCS}")
: "${SOURCE_DATE_EPOCH:?package-python.sh: set SOURCE_DATE_EPOCH (scripts/package.sh does)}"
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
unset LANGUAGE CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
umask 022
python=/usr/bin/python3
for file in copyright changelog.gz; do
    [[ -f $docs/$file ]] || { echo "package-python.sh: no $file in $docs" >&2; exit 1; }
done

mkdir -p "$out"
rm -f "$out"/zelvora-*.tar.gz* "$out"/zelvora-*.whl* "$out"/python3-zelvora_*.deb*
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvora-python-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

echo "=== package: the Python package's sdist and wheel"
# Without isolation: Debian's scikit-build-core and pybind11, no download.
(cd "$root" && "$python" -m build --no-isolation --outdir "$scratch/dist" .) >"$scratch/build.log" 2>&1 || {
    cat "$scratch/build.log" >&2
    exit 1
}
sdist=$(echo "$scratch"/dist/zelvora-*.tar.gz)
wheel=$(echo "$scratch"/dist/zelvora-*.whl)
version=$(basename "$sdist" .tar.gz)
version=${version#zelvora-}

echo "=== package: python3-zelvora"
# The wheel's package and its metadata under Debian's folder for python3 modules, as Debian's
# own python3 packages lay them out: no RECORD (dpkg keeps the list of files), no licence file
# beside the copyright file.
stage=$scratch/stage
modules=$stage/usr/lib/python3/dist-packages
mkdir -p "$modules" "$stage/usr/share/doc/python3-zelvora" "$stage/DEBIAN"
"$python" -m zipfile -e "$wheel" "$modules"
rm -r "$modules/zelvora-$version.dist-info/RECORD" "$modules/zelvora-$version.dist-info/licenses"
cp "$docs/copyright" "$docs/changelog.gz" "$stage/usr/share/doc/python3-zelvora/"
# The scanner as a command, as Debian's tools write a console script's wrapper, with its
# manual page.
mkdir -p "$stage/usr/bin" "$stage/usr/share/man/man1"
printf '%s\n' '#!/usr/bin/python3' 'import sys' '' 'from zelvora.scan import main' '' 'sys.exit(main())' \
    >"$stage/usr/bin/zelvora-scan"
sed "s/@PROJECT_VERSION@/$version/" "$root/packaging/zelvora-scan.1" | gzip -9n >"$stage/usr/share/man/man1/zelvora-scan.1.gz"
extension=$(echo "$modules"/zelvora/_zelvora.*.so)
# The compiler's version notes out of the module, as Debian's packaging tools take them out
# (the wheel's build strips only the symbols).
strip --remove-section=.comment --remove-section=.note "$extension"

# Depends: the libraries that the module is linked against, as dpkg-shlibdeps names their
# packages, and the one python3 whose ABI it is built for.
mkdir -p "$scratch/shlibdeps/debian"
touch "$scratch/shlibdeps/debian/control"
libraries=$(cd "$scratch/shlibdeps" && dpkg-shlibdeps -O "$extension" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $libraries ]] || { echo "package-python.sh: dpkg-shlibdeps named no libraries" >&2; exit 1; }
read -r major minor < <("$python" -c 'import sys; print(*sys.version_info[:2])')
architecture=$(dpkg --print-architecture)
cat >"$stage/DEBIAN/control" <<EOF
Package: python3-zelvora
Source: zelvora
Version: $version
Architecture: $architecture
Maintainer: The Zelvora developers <developers@zelvora.invalid>
Installed-Size: $(du -sk --apparent-size "$stage/usr" | cut -f1)
Depends: python3 (>= $major.$minor~), python3 (<< $major.$((minor + 1))), python3-tqdm, $libraries
Suggests: python3-distributed
Section: python
Priority: optional
Homepage: https://zelvora.invalid
Description: lists the functions a Windows PE image imports (Python 3)
 zelvora reads the import directories of Windows PE images (executables and
 DLLs, 32-bit and 64-bit) without loading them: zelvora.read() gives one
 record per imported function (module, name or ordinal, hint, IAT slot),
 delay-loaded ones included, and the image's import hash; zelvora.imports()
 gives one text per imported function of a 32-bit image, and
 zelvora.modules() the modules. Malformed or hostile files raise an
 exception that says why, never a crash.
 .
 The command zelvora-scan lists every file of a folder tree as JSON Lines
 (or import hashes), on threads or on a Dask cluster (python3-distributed).
 .
 This package provides the module for Python 3.
EOF
(cd "$stage" && find usr -type f | sort | xargs md5sum) >"$stage/DEBIAN/md5sums"
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage/usr/bin/zelvora-scan"
find "$stage" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
deb=$out/python3-zelvora_${version}_$architecture.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null

cp "$sdist" "$wheel" "$out/"
for file in "$deb" "$out/$(basename "$sdist")" "$out/$(basename "$wheel")"; do
    (cd "$out" && sha256sum "$(basename "$file")" >"$(basename "$file").sha256")
done
echo "Python packages in $out:"
(cd "$out" && ls -1 "$(basename "$sdist")" "$(basename "$wheel")" "$(basename "$deb")")
