"""Small PE32 images built in memory, each showing one thing the reader meets.

The layout: the DOS header, the NT headers at 0x40 with one section (the import section),
whose data (descriptors, address tables, hint/name entries, module names) starts at
`section_offset` in the file and at RVA 0x1000.
"""

from __future__ import annotations

import struct

NT_HEADERS = 0x40
SECTION_RVA = 0x1000
PE32_OPTIONAL_HEADER_SIZE = 224
PE32_PLUS_OPTIONAL_HEADER_SIZE = 240

# A function imported by name (bytes or str) or by ordinal (int).
Function = bytes | str | int
Module = tuple[bytes | str, list[Function]]


def _text(value: bytes | str) -> bytes:
    return value.encode("latin-1") if isinstance(value, str) else value


def pe32(modules: list[Module], *, section_offset: int = 0x200, pe32_plus: bool = False) -> bytes:
    """An image importing `modules` in this order. pe32_plus: a PE32+ optional header."""
    descriptors = 20 * (len(modules) + 1)
    thunk_arrays = []
    at = descriptors
    for _, functions in modules:
        thunk_arrays.append(at)
        at += 4 * (len(functions) + 1)
    data = bytearray(at)
    names: dict[bytes, int] = {}  # each text once, as linkers share a name between thunks

    def place(text: bytes, hint: bool) -> int:
        key = (b"\0\0" if hint else b"") + text
        if key not in names:
            names[key] = len(data)
            data.extend(key + b"\0")
        return SECTION_RVA + names[key]

    for index, (module, functions) in enumerate(modules):
        for slot, function in enumerate(functions):
            value = 0x80000000 | function if isinstance(function, int) else place(_text(function), hint=True)
            struct.pack_into("<I", data, thunk_arrays[index] + 4 * slot, value)
        name = place(_text(module), hint=False)
        struct.pack_into("<5I", data, 20 * index, 0, 0, 0, name, SECTION_RVA + thunk_arrays[index])

    return _headers(section_offset, len(data), descriptors, pe32_plus) + bytes(data)


def _headers(section_offset: int, section_size: int, directory_size: int, pe32_plus: bool = False) -> bytes:
    """The headers before the import section, padded to its offset."""
    optional_size = PE32_PLUS_OPTIONAL_HEADER_SIZE if pe32_plus else PE32_OPTIONAL_HEADER_SIZE
    section_table = NT_HEADERS + 24 + optional_size
    head = bytearray(section_offset)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 60, NT_HEADERS)
    head[NT_HEADERS:NT_HEADERS + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", head, NT_HEADERS + 4, 0x14C, 1, 0, 0, 0, optional_size, 0x102)
    struct.pack_into("<H", head, NT_HEADERS + 24, 0x20B if pe32_plus else 0x10B)
    # NumberOfRvaAndSizes: the 16 data directories, so that other tools read the image too.
    struct.pack_into("<I", head, NT_HEADERS + 24 + (108 if pe32_plus else 92), 16)
    # The 32-bit layout's import directory entry; in a PE32+ header this is LoaderFlags, 0.
    if not pe32_plus:
        struct.pack_into("<II", head, NT_HEADERS + 128, SECTION_RVA, directory_size)
    section = struct.pack("<8sIIIIIIHHI", b".idata", section_size, SECTION_RVA, section_size,
                          section_offset, 0, 0, 0, 0, 0xC0000040)
    head[section_table:section_table + 40] = section
    return bytes(head)


GOOD_MODULES: list[Module] = [
    ("KERNEL32.dll", ["ExitProcess", 7, "Sleep"]),
    ("USER32.dll", ["MessageBoxA"]),
]
GOOD_ENTRIES = ["KERNEL32.dll: ExitProcess", "KERNEL32.dll: #7", "KERNEL32.dll: Sleep",
                "USER32.dll: MessageBoxA"]
GOOD_MODULE_NAMES = ["KERNEL32.dll", "USER32.dll"]


def good() -> bytes:
    """An image of GOOD_ENTRIES."""
    return pe32(GOOD_MODULES)


def too_large(descriptors: int = 2000, name_length: int = 1000) -> bytes:
    """Few bytes that name many long texts, in either mode: every descriptor names one long
    module name, and imports one long function name."""
    return pe32([(b"M" * name_length, [b"N" * name_length])] * descriptors)


def one_name_many_times(thunks: int, name: bytes) -> bytes:
    """One module whose `thunks` functions all bear `name`: texts of about 8 bytes per byte,
    the most the reader's budget allows, so that a large image holds much memory."""
    thunk_array = 40  # after the descriptor and the terminating one
    hint_name = thunk_array + 4 * (thunks + 1)
    module_name = hint_name + 2 + len(name) + 1
    data = bytearray(struct.pack("<5I", 0, 0, 0, SECTION_RVA + module_name, SECTION_RVA + thunk_array))
    data += bytes(20)
    data += struct.pack("<I", SECTION_RVA + hint_name) * thunks + bytes(4)
    data += b"\0\0" + name + b"\0" + b"M.dll\0"
    return _headers(0x200, len(data), 40) + data


def many_entries(entries: int, name: bytes) -> bytes:
    """one_name_many_times, padded with zeros after its section until the reader's budget of
    8 bytes of texts per byte of the image (plus 1 MiB) allows all its texts: an image that
    lists `entries` entries, many more than a real image has."""
    image = one_name_many_times(entries, name)
    texts = entries * (len(b"M.dll: ") + 2 * len(name) + STRING_SIZE) + len(b"M.dll") + STRING_SIZE
    return image + bytes(max(0, (texts - (1 << 20)) // 8 + 4096 - len(image)))


# What the reader's budget counts for each text beside its characters: sizeof(std::string)
# of the 64-bit C++ library.
STRING_SIZE = 32
