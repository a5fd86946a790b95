"""Run by test_signals.py in a fresh interpreter with faulthandler on: lists an image while a
thread shrinks and restores it, until a call fails with CHANGED; then checks that the SIGBUS
action is faulthandler's still, and that the restored file lists in full.

    python3 -X faulthandler child_shrinking_file.py IMAGE-PATH SECTION-OFFSET MAX-CALLS
Prints the reasons met; exit status 0 when all holds, 1 with a message on standard error
when not.
"""

from __future__ import annotations

import collections
import ctypes
import faulthandler
import os
import signal
import sys
import threading

import zelvora


class Sigaction(ctypes.Structure):
    """The C library's struct sigaction (Linux, x86-64 and its like): the handler comes first."""

    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ubyte * 128),
                ("flags", ctypes.c_int), ("restorer", ctypes.c_void_p)]


def sigbus_handler() -> int | None:
    action = Sigaction()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.sigaction(signal.SIGBUS, None, ctypes.byref(action)) != 0:
        raise OSError(ctypes.get_errno(), "sigaction")
    return action.handler


def main(path: str, section_offset: int, max_calls: int) -> None:
    if not faulthandler.is_enabled():
        sys.exit("faulthandler is not enabled")
    before = sigbus_handler()
    with open(path, "rb") as file:
        image = file.read()
    expected = zelvora.imports_from_buffer(image)
    stop = threading.Event()

    def shrink_and_restore() -> None:
        with open(path, "r+b") as file:
            while not stop.is_set():
                os.ftruncate(file.fileno(), 4096)  # the import section is gone
                os.pwrite(file.fileno(), image[section_offset:], section_offset)

    changer = threading.Thread(target=shrink_and_restore)
    changer.start()
    reasons: collections.Counter[str] = collections.Counter()
    try:
        for _ in range(max_calls):
            try:
                entries = zelvora.imports(path)
                reasons["listed" if entries == expected else "a wrong list"] += 1
            except zelvora.ImportListError as error:
                reasons[error.reason.name] += 1
            if reasons["CHANGED"] or reasons["a wrong list"]:
                break
    finally:
        stop.set()
        changer.join()
    print(dict(reasons))
    after = sigbus_handler()
    if reasons["a wrong list"] or not reasons["CHANGED"]:
        sys.exit(f"no CHANGED in {max_calls} calls, or a wrong list: {dict(reasons)}")
    if after != before:
        sys.exit(f"the SIGBUS action changed from {before or 0:#x} (faulthandler's) to {after or 0:#x}")
    if zelvora.imports(path) != expected:
        sys.exit("the restored file does not list in full")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
