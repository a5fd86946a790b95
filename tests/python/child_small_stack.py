"""Run by test_threads.py in a fresh interpreter: calls from a thread with the smallest stack
that Python allows (threading.stack_size(32768)) list as the main thread lists, from files
and from buffers, failures included; and the stack that one call takes, measured.

    python3 child_small_stack.py IMAGE...
Prints the deepest stack that a call of each kind took below its caller; exit status 0
when all holds, 1 with a message on standard error when not (a call that overflows the
stack ends the process with SIGSEGV).
The measure (x86-64 only): the thread's stack below the caller is filled with a pattern,
one call is made, and the lowest byte that no longer holds the pattern is the depth it
reached.
"""

from __future__ import annotations

import ctypes
import platform
import sys
import threading

import zelvora

SMALLEST_STACK = 32768
# The most that one call may take below its caller: a few times what it takes (about 1.4 KiB
# from a buffer, the binding's frame, pybind11's and the reader's), far below the 26 KiB that
# a 32 KiB thread has left under Python's own frames.
DEEPEST_CALL = 4096
PATTERN = 0xA5
# Left untouched below the stack pointer of the C call: memset's own frame, which is none.
MARGIN = 512


def listing(call, argument) -> object:
    try:
        return call(argument)
    except zelvora.ImportListError as error:
        return type(error), error.reason


def stack_pointer() -> int:
    """The stack pointer inside a C call made from here, as getcontext() saves it."""
    context = ctypes.create_string_buffer(4096)  # more than glibc's ucontext_t
    if ctypes.CDLL(None).getcontext(context) != 0:
        raise OSError("getcontext failed")
    return ctypes.c_uint64.from_buffer(context, 160).value  # uc_mcontext.gregs[REG_RSP]


def stack_mapping_start(address: int) -> int:
    """The lowest address of the mapping that holds `address` (above the guard page)."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            low, high = (int(bound, 16) for bound in line.split()[0].split("-"))
            if low <= address < high:
                return low
    raise RuntimeError(f"no mapping holds {address:#x}")


def stack_depth(call, argument) -> int:
    """How far below its caller's stack pointer the call's stack reached."""
    top = stack_pointer()
    bottom = stack_mapping_start(top)
    painted = top - MARGIN - bottom
    ctypes.memset(bottom, PATTERN, painted)
    call(argument)
    stack = ctypes.string_at(bottom, painted)
    untouched = len(stack) - len(stack.lstrip(bytes([PATTERN])))
    return top - (bottom + untouched)


def main(paths: list[str]) -> None:
    buffers = {}
    for path in paths:
        with open(path, "rb") as file:
            buffers[path] = file.read()
    calls = [(zelvora.imports, zelvora.imports_from_buffer), (zelvora.modules, zelvora.modules_from_buffer)]
    expected = {(path, index): listing(call, path) for path in paths for index, (call, _) in enumerate(calls)}
    results: dict[tuple[str, int, str], object] = {}
    depths: dict[str, int] = {}

    def on_a_small_stack() -> None:
        for path in paths:
            for index, (from_file, from_buffer) in enumerate(calls):
                results[path, index, "file"] = listing(from_file, path)
                results[path, index, "buffer"] = listing(from_buffer, buffers[path])
        if platform.machine() == "x86_64":
            deepest = max(paths, key=lambda path: len(buffers[path]))
            depths["file"] = stack_depth(zelvora.imports, deepest)
            depths["buffer"] = stack_depth(zelvora.imports_from_buffer, buffers[deepest])

    threading.stack_size(SMALLEST_STACK)
    thread = threading.Thread(target=on_a_small_stack)
    thread.start()
    thread.join()
    for (path, index, kind), result in sorted(results.items()):
        if result != expected[path, index]:
            sys.exit(f"{kind} call {index} of {path} on a {SMALLEST_STACK}-byte stack gave {result!r:.200}")
    if len(results) != 4 * len(paths):
        sys.exit(f"the thread made {len(results)} of {4 * len(paths)} calls")
    for kind, depth in depths.items():
        if depth > DEEPEST_CALL:
            sys.exit(f"a {kind} call took {depth} bytes of stack below its caller, more than {DEEPEST_CALL}")
    print(" ".join(f"{kind}: {depth} bytes" for kind, depth in depths.items()))


if __name__ == "__main__":
    main(sys.argv[1:])
