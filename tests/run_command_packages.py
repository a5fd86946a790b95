"""Which Debian packages' files a traced command read, beyond those it may read.

    run_command_packages.py TRACE-FOLDER ALLOWED-PACKAGES-FILE

TRACE-FOLDER holds `strace -ff -y -o TRACE-FOLDER/trace` files; ALLOWED-PACKAGES-FILE names
one package a line. Each file that a traced call found (opened, executed, stat'ed, ...:
the call did not fail) is looked up in dpkg's file lists, both as named and with its
symbolic links resolved; a file that only packages outside the allowed ones ship is
printed as `PACKAGE PATH`, one line per package. Directories are skipped: many packages
share them.
"""
import glob
import os
import re
import sys

# name([dirfd</dir>, ]"path"...) = result; -y shows a descriptor, AT_FDCWD too, with its path.
CALL = re.compile(r'^[a-z_0-9]+\((?:(?:AT_FDCWD|-?\d+)(?:<([^>]*)>)?, )?"([^"]+)".*\) = (-?\d+)')
MERGED = ("/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/")


def merged(path):
    """The /usr-merged form of a path as dpkg lists it."""
    return "/usr" + path if path.startswith(MERGED) else path


def owners_by_path():
    owners = {}
    for listing in glob.glob("/var/lib/dpkg/info/*.list"):
        package = os.path.basename(listing)[: -len(".list")].split(":")[0]
        with open(listing, encoding="utf-8", errors="surrogateescape") as lines:
            for line in lines:
                owners.setdefault(merged(line.rstrip("\n")), set()).add(package)
    return owners


def paths_found(folder):
    found = set()
    for trace in glob.glob(os.path.join(folder, "trace*")):
        with open(trace, encoding="utf-8", errors="surrogateescape") as lines:
            for line in lines:
                call = CALL.match(line)
                if not call or int(call.group(3)) < 0:
                    continue
                directory, path = call.group(1), call.group(2)
                if not path.startswith("/"):
                    if not directory:
                        continue  # relative to a working folder that the trace does not show
                    path = os.path.join(directory, path)
                found.add(os.path.normpath(path))
    return found


def main():
    folder, allowed_file = sys.argv[1:3]
    with open(allowed_file, encoding="utf-8") as lines:
        allowed = {line.strip().split(":")[0] for line in lines if line.strip()}
    owners = owners_by_path()
    outside = {}
    for path in sorted(paths_found(folder)):
        if os.path.isdir(path):
            continue
        for form in {merged(path), merged(os.path.realpath(path))}:
            packages = owners.get(form, set())
            if packages and not packages & allowed:
                for package in packages:
                    outside.setdefault(package, form)
    for package, path in sorted(outside.items()):
        print(package, path)


main()
