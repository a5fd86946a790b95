"""Run by test_signals.py in a fresh interpreter: SIGINT, as a terminal's Ctrl+C sends it,
while the main thread lists an image of many entries; the call itself must raise
KeyboardInterrupt, before its list is complete, and leave no memory behind.

    python3 child_interrupted_list.py (file|buffer|read-file|read-buffer) IMAGE-PATH ENTRIES
(imports() or imports_from_buffer(), read() or read_from_buffer())
A thread of the child raises SIGINT once the main thread is inside the call (it can run only
while the call has let go of the GIL, in the reader's walk). A profiler that is C code
alone (print into a StringIO, so that no Python code runs between the call's end and its
event) logs the call's start and end in the same log as the signal: the call's
"c_exception" after "raised" means that the call raised, any other end after "raised" that
it ran to its end with the signal received. An attempt in which the signal came before the
call or after it is made again.
Exit status 0 when all holds, 1 with a message on standard error when not.
"""

from __future__ import annotations

import functools
import gc
import io
import operator
import re
import signal
import sys
import threading

import zelvora
from malloc_heap import heap_in_use

ATTEMPTS = 20


def attempt(call, argument, extension_call: str) -> str:
    """One call, interrupted; "inside", "after" or "" (not conclusive)."""
    log = io.StringIO()
    inside = threading.Event()

    def interrupt() -> None:
        inside.wait()
        # To this thread, delivered before raise_signal returns; logged by C code alone
        # (map's calls), so that no switch of threads comes between the signal and its line.
        list(map(operator.call, (functools.partial(signal.raise_signal, signal.SIGINT),
                                 functools.partial(log.write, "raised\n"))))

    helper = threading.Thread(target=interrupt)
    helper.start()
    caught = None
    try:
        sys.setprofile(functools.partial(print, file=log))
        inside.set()
        call(argument)
    except KeyboardInterrupt as error:
        caught = error
    finally:
        sys.setprofile(None)
    try:
        helper.join()
    except KeyboardInterrupt:  # the signal came after the call and its profiler were done
        pass
    # The call's events and the signal, in their order: "c_call", "raised", then the call's
    # end. A profiler's c_return may itself be cut short by the signal pending since the walk
    # (the interpreter looks at it while the event is delivered): then no end is logged.
    event = re.compile(rf"> (c_call|c_return|c_exception) <built-in method {extension_call} |^(raised)$")
    events = [found.group(found.lastindex or 0) for found in map(event.search, log.getvalue().splitlines())
              if found]
    if events[:2] != ["c_call", "raised"]:
        return ""  # the signal came before the call, or after it
    if events[2:] == ["c_exception"] and caught is not None:
        return "inside"
    return "after"


# The call of each kind, whether it takes the image's bytes, and the extension's function.
CALLS = {
    "file": (zelvora.imports, False, "list_file"),
    "buffer": (zelvora.imports_from_buffer, True, "list_buffer"),
    "read-file": (zelvora.read, False, "read_file"),
    "read-buffer": (zelvora.read_from_buffer, True, "read_buffer"),
}


def main(kind: str, path: str, entries: int) -> None:
    call, takes_bytes, extension_call = CALLS[kind]
    with open(path, "rb") as file:
        argument = file.read() if takes_bytes else path
    result = call(argument)
    if len(result.imports if isinstance(result, zelvora.Image) else result) != entries:
        sys.exit("the image does not list its entries")
    del result
    gc.collect()
    blocks, heap = sys.getallocatedblocks(), heap_in_use()
    verdicts = []
    for _ in range(ATTEMPTS):
        verdicts.append(attempt(call, argument, extension_call))
        if verdicts[-1]:
            break
    if verdicts[-1] != "inside":
        what = {"after": "the call ran to its end with the signal received during it",
                "": f"the signal came before or after the call in all {ATTEMPTS} attempts"}[verdicts[-1]]
        sys.exit(f"SIGINT during a call of {entries} entries: {what}")
    gc.collect()
    grown_blocks, grown_heap = sys.getallocatedblocks() - blocks, heap_in_use() - heap
    if grown_blocks > 1000 or grown_heap > 1 << 20:
        sys.exit(f"after the interrupted call, {grown_blocks} more Python objects and {grown_heap} more "
                 "bytes of the C heap are in use")
    print(f"interrupted inside the call, attempt {len(verdicts)}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
