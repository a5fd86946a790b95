"""zelvora.scan.scan() in a process of its own, for a test to watch or kill: one line per
record, "PATH<TAB>IMPHASH<TAB>IMPORTS" (its error for a failure), flushed as it comes, the
path as its bytes.

    python3 child_scan.py JOBS PATH...
"""

from __future__ import annotations

import os
import sys

import zelvora.scan


def main() -> int:
    jobs = int(sys.argv[1])
    for record in zelvora.scan.scan(sys.argv[2:], jobs=jobs):
        summary = record["error"] if "error" in record else f"{record['imphash']}\t{len(record['imports'])}"
        # The path's own bytes, which need not be UTF-8.
        sys.stdout.buffer.write(os.fsencode(record["path"]) + f"\t{summary}\n".encode())
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
