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
    """one_name_many_times, padded with zeros after its section to 4 MiB, so that the
    reader's budget (8 bytes of texts per byte of the image plus 1 MiB) is its ceiling,
    32 MiB: an image of `entries` entries, many more than a real image has, which lists if
    their texts stay within that ceiling."""
    return _padded(one_name_many_times(entries, name))


def many_descriptors(descriptors: int) -> bytes:
    """`descriptors` import descriptors, all naming M.dll and the same one function, padded
    as many_entries() pads: a long walk for modules() as well."""
    thunks = 20 * (descriptors + 1)
    hint_name = thunks + 8
    module_name = hint_name + len(b"\0\0F\0")
    data = bytearray(struct.pack("<5I", 0, 0, 0, SECTION_RVA + module_name, SECTION_RVA + thunks) * descriptors)
    data += bytes(20) + struct.pack("<II", SECTION_RVA + hint_name, 0) + b"\0\0F\0" + b"M.dll\0"
    return _padded(_headers(0x200, len(data), 20 * (descriptors + 1)) + data)


def _padded(image: bytes) -> bytes:
    return image + bytes(max(0, (4 << 20) - len(image)))


# What image() puts in a record: module, name, ordinal, hint, IAT slot's RVA, as zelvora.Import.
Record = tuple[str, "str | None", "int | None", "int | None", int]


def image(modules: list[Module], delay_modules: list[Module] | None = None, *, pe32_plus: bool = False,
          delay_by_address: bool = False, image_base: int = 0x10000000) -> tuple[bytes, list[Record], list[Record]]:
    """An image of either layout importing `modules` through its import directory and
    `delay_modules` through its delay-load import directory, and the records that it holds
    for each directory, in order. Each descriptor has a lookup table apart from its address
    table (so that an IAT slot is known from its own table), each name its own hint (10, 11,
    ...). delay_by_address: delay-load descriptors of the old form (Attributes 0), whose
    fields and by-name entries hold addresses (image_base + RVA) instead of RVAs."""
    delay_modules = delay_modules or []
    thunk = 8 if pe32_plus else 4
    ordinal_flag = 1 << (63 if pe32_plus else 31)
    data = bytearray(20 * (len(modules) + 1) + (32 * (len(delay_modules) + 1) if delay_modules else 0))
    delay_table = 20 * (len(modules) + 1)
    hints = iter(range(10, 1 << 16))

    def reserve(size: int) -> int:
        at = len(data)
        data.extend(bytes(size))
        return at

    def place_text(text: bytes, hint: int | None = None) -> int:
        at = reserve(0)
        data.extend((b"" if hint is None else struct.pack("<H", hint)) + text + b"\0")
        return at

    def tables(functions: list[Function], address: int) -> tuple[int, int, list[tuple[int, Function, int | None]]]:
        """A lookup table and an address table for `functions`; each entry's slot offset."""
        lookup, slots = reserve(thunk * (len(functions) + 1)), reserve(thunk * (len(functions) + 1))
        entries = []
        for index, function in enumerate(functions):
            if isinstance(function, int):
                value, hint = ordinal_flag | function, None
            else:
                hint = next(hints)
                value = address + SECTION_RVA + place_text(_text(function), hint)
            data[lookup + thunk * index:lookup + thunk * (index + 1)] = value.to_bytes(thunk, "little")
            data[slots + thunk * index:slots + thunk * (index + 1)] = value.to_bytes(thunk, "little")
            entries.append((slots + thunk * index, function, hint))
        return lookup, slots, entries

    def records(module: bytes | str, entries: list[tuple[int, Function, int | None]]) -> list[Record]:
        name = _text(module).decode("latin-1")
        return [(name, None, function, None, SECTION_RVA + slot) if isinstance(function, int) else
                (name, _text(function).decode("latin-1"), None, hint, SECTION_RVA + slot)
                for slot, function, hint in entries]

    imported: list[Record] = []
    for index, (module, functions) in enumerate(modules):
        lookup, slots, entries = tables(functions, 0)
        name = place_text(_text(module))
        struct.pack_into("<5I", data, 20 * index, SECTION_RVA + lookup, 0, 0, SECTION_RVA + name, SECTION_RVA + slots)
        imported += records(module, entries)
    delayed: list[Record] = []
    address = image_base if delay_by_address else 0
    for index, (module, functions) in enumerate(delay_modules):
        names, slots, entries = tables(functions, address)
        handle = reserve(thunk)
        name = place_text(_text(module))
        fields = [address + SECTION_RVA + offset for offset in (name, handle, slots, names)]
        struct.pack_into("<8I", data, delay_table + 32 * index, 0 if delay_by_address else 1,
                         *(field & 0xFFFFFFFF for field in fields), 0, 0, 0)
        delayed += records(module, entries)
    directories = {1: (SECTION_RVA, 20 * (len(modules) + 1)) if modules else (0, 0)}
    if delay_modules:
        directories[13] = (SECTION_RVA + delay_table, 32 * (len(delay_modules) + 1))
    return _headers_of_either_layout(len(data), directories, pe32_plus, image_base) + bytes(data), imported, delayed


def _headers_of_either_layout(section_size: int, directories: dict[int, tuple[int, int]], pe32_plus: bool,
                              image_base: int, section_offset: int = 0x200) -> bytes:
    """image()'s headers: 16 data directories, one section at RVA 0x1000 and `section_offset`."""
    optional_size = PE32_PLUS_OPTIONAL_HEADER_SIZE if pe32_plus else PE32_OPTIONAL_HEADER_SIZE
    optional = NT_HEADERS + 24
    head = bytearray(section_offset)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 60, NT_HEADERS)
    head[NT_HEADERS:NT_HEADERS + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", head, NT_HEADERS + 4, 0x8664 if pe32_plus else 0x14C, 1, 0, 0, 0, optional_size,
                     0x2022 if pe32_plus else 0x2102)
    struct.pack_into("<H", head, optional, 0x20B if pe32_plus else 0x10B)
    if pe32_plus:
        struct.pack_into("<Q", head, optional + 24, image_base)
    else:
        struct.pack_into("<I", head, optional + 28, image_base)
    struct.pack_into("<II", head, optional + 32, 0x1000, 0x200)  # SectionAlignment, FileAlignment
    first_directory = optional + (112 if pe32_plus else 96)
    struct.pack_into("<I", head, first_directory - 4, 16)  # NumberOfRvaAndSizes
    for index, (rva, size) in directories.items():
        struct.pack_into("<II", head, first_directory + 8 * index, rva, size)
    section = struct.pack("<8sIIIIIIHHI", b".idata", section_size, SECTION_RVA, section_size,
                          section_offset, 0, 0, 0, 0, 0xC0000040)
    head[optional + optional_size:optional + optional_size + 40] = section
    return bytes(head)


def with_directory(data: bytes, index: int, rva: int, *, pe32_plus: bool = False) -> bytes:
    """image()'s bytes with data directory `index` pointing at `rva` (its size as it was)."""
    at = NT_HEADERS + 24 + (112 if pe32_plus else 96) + 8 * index
    return data[:at] + struct.pack("<I", rva) + data[at + 4:]


# An address table entry: a function's RVA (0: an empty slot), or a forwarder's text (str),
# which exports_image() places inside the export directory.
Slot = int | str


def exports_image(slots: list[Slot], names: list[tuple[bytes | str, int]], *, dll_name: bytes | str = "sample.dll",
                  base: int = 1, pe32_plus: bool = False, machine: int | None = None, dll: bool = True) -> bytes:
    """An image of either layout whose export directory has `slots` in its address table and
    `names` in its name table, each (name, slot index), in the order given; its Machine the
    layout's (x86, x64) unless given, IMAGE_FILE_DLL set when `dll`. The directory's Size
    covers the tables and every text, as linkers write it."""
    directory = 40
    functions = directory
    pointers = functions + 4 * len(slots)
    ordinals = pointers + 4 * len(names)
    data = bytearray(ordinals + 2 * len(names))

    def place(text: bytes) -> int:
        at = len(data)
        data.extend(text + b"\0")
        return SECTION_RVA + at

    name_rva = place(_text(dll_name))
    for index, slot in enumerate(slots):
        struct.pack_into("<I", data, functions + 4 * index, place(_text(slot)) if isinstance(slot, str) else slot)
    for index, (name, slot) in enumerate(names):
        struct.pack_into("<I", data, pointers + 4 * index, place(_text(name)))
        struct.pack_into("<H", data, ordinals + 2 * index, slot)
    struct.pack_into("<IIHHIIIIIII", data, 0, 0, 0, 0, 0, name_rva, base, len(slots), len(names),
                     SECTION_RVA + functions, SECTION_RVA + pointers, SECTION_RVA + ordinals)
    head = bytearray(_headers_of_either_layout(len(data), {0: (SECTION_RVA, len(data))}, pe32_plus, 0x10000000))
    struct.pack_into("<H", head, NT_HEADERS + 4, machine if machine is not None else (0x8664 if pe32_plus else 0x14C))
    characteristics = struct.unpack_from("<H", head, NT_HEADERS + 22)[0]
    struct.pack_into("<H", head, NT_HEADERS + 22, characteristics | 0x2000 if dll else characteristics & ~0x2000)
    return bytes(head) + bytes(data)
