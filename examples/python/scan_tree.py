"""Groups the files of a folder tree by import hash, read on a Dask cluster by the scanner
zelvora.scan: files that share a hash import the same functions in the same order, which
most often means the same code built the same way. Run it with the Python that has zelvora:
the README's virtual environment's, or /usr/bin/python3 with the Debian package python3-zelvora.

    ~/venv/bin/python3 scan_tree.py FOLDER              a local cluster of 2 worker processes
    ~/venv/bin/python3 scan_tree.py FOLDER --workers 8  ... of 8
    ~/venv/bin/python3 scan_tree.py FOLDER --scheduler tcp://scheduler.example:8786
                                                        a running cluster: every worker needs
                                                        zelvora installed and the files at
                                                        the same paths (a shared file system)

Prints the most shared hashes, each with its count and its first file, then the files that
could not be read, counted by reason. The command zelvora-scan --scheduler ... writes every
file's line instead.
"""

from __future__ import annotations

import argparse
import collections
import sys
from collections.abc import Iterable
from typing import Any

import zelvora.scan


SKIPPED = "skipped: not PE images"


def groups(records: Iterable[dict[str, Any]]) -> tuple[collections.Counter[str], dict[str, str],
                                                       collections.Counter[str]]:
    """Files per import hash, the first file of each hash, and failures per reason (files that
    are no PE image at all under SKIPPED)."""
    counts: collections.Counter[str] = collections.Counter()
    first: dict[str, str] = {}
    failures: collections.Counter[str] = collections.Counter()
    for record in records:
        if record.get("skipped"):
            failures[SKIPPED] += 1
        elif "error" in record:
            failures[record["error"]] += 1
        else:
            counts[record["imphash"]] += 1
            first.setdefault(record["imphash"], record["path"])
    return counts, first, failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--scheduler", default="local", help="a running scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--top", type=int, default=10, help="how many hashes to print")
    options = parser.parse_args()
    records = zelvora.scan.scan([options.folder], scheduler=options.scheduler, jobs=options.workers)
    counts, first, failures = groups(records)
    for digest, count in counts.most_common(options.top):
        print(f"{count:6} {digest or '(imports nothing)':32} {first[digest]}")
    for reason, count in sorted(failures.items()):
        print(f"{count:6} {reason}" if reason == SKIPPED else f"{count:6} not read: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
