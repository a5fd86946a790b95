"""Run by test_signals.py in a fresh interpreter: with the address space limited, lists an
image whose texts need more memory than is left; each call must raise MemoryError and leave
the C library's heap as it was; afterwards a small image lists as before.

    python3 child_out_of_memory.py LARGE-IMAGE SMALL-IMAGE SPARE-MIB
Exit status 0 when all holds (a call may give TOO_LARGE instead, when it found memory enough
for the reader's whole budget), 1 with a message on standard error when not, 3 when every
call gave TOO_LARGE (SPARE-MIB left memory enough).
"""

from __future__ import annotations

import resource
import sys

import zelvora
from malloc_heap import heap_in_use


def address_space() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def main(large: str, small: str, spare_mib: int) -> None:
    expected = zelvora.imports(small)
    failed_call = 0
    limit = address_space() + spare_mib * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    in_use = []
    too_large = 0
    for _ in range(12):
        try:
            zelvora.imports(large)
        except MemoryError:
            failed_call += 1
        except zelvora.ImportListError as error:
            if error.reason is not zelvora.Failure.TOO_LARGE:
                raise
            too_large += 1
        in_use.append(heap_in_use())
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    if failed_call == 0 and too_large == 12:
        sys.exit(3)
    # Near the amount that the budget needs, a call may find memory enough where another did not.
    if failed_call + too_large != 12:
        sys.exit(f"{12 - failed_call - too_large} of 12 calls gave neither MemoryError nor TOO_LARGE")
    # From the second call on (the first may leave the interpreter's own caches filled).
    growth = in_use[-1] - in_use[1]
    if growth > 4096:
        sys.exit(f"the heap grew by {growth} bytes over 10 failed calls: {in_use}")
    if zelvora.imports(small) != expected:
        sys.exit("the small image lists otherwise after the failed calls")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
