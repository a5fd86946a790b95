"""The C library's heap, as its malloc counts it: for the child scripts that check that a
call leaves no memory behind."""

from __future__ import annotations

import ctypes


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


# Looked up once: ctypes keeps something of each lookup.
mallinfo2 = ctypes.CDLL(None).mallinfo2
mallinfo2.restype = Mallinfo2


def heap_in_use() -> int:
    """Bytes that the C library's malloc has handed out and not had back."""
    info = mallinfo2()
    return info.uordblks + info.hblkhd
