"""The console lister's job done from Python with the package zelvora: for each path, its
header line and its entries on standard output, or the failure line on standard error.
The whole-process figure of bench/python_bench.py runs it against the console's zelvora.

    python3 python_lister.py FILE...
"""

import sys

import zelvora


def main(paths: list[str]) -> int:
    out = sys.stdout.buffer
    for path in paths:
        out.write(b"Imports for %s:\n" % path.encode("utf-8", "surrogateescape"))
        try:
            entries = zelvora.imports(path)
        except zelvora.ImportListError:
            sys.stderr.write("GetImportList() failed\n")
            continue
        out.write("".join(entry + "\n" for entry in entries).encode("latin-1"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
