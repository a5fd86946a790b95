"""Uses every public name of zelvora as a program would, for mypy --strict (run by
scripts/test.d/50-python.sh): the package's types must let it through unchanged."""

from __future__ import annotations

import mmap
import os
import pathlib
import sys

import zelvora
from zelvora import Export, Exports, Failure, Image, Import, ImportListError, ImportListOSError, Layout, Machine


def describe(reason: Failure) -> str:
    return f"{reason.name} ({reason.value})"


def main(arguments: list[str]) -> int:
    print(zelvora.__version__, Machine(0x1234).name, Machine.ARM64EC.value)
    for argument in arguments:
        paths: list[str | bytes | os.PathLike[str]] = [argument, os.fsencode(argument), pathlib.Path(argument)]
        for path in paths:
            try:
                entries: list[str] = zelvora.imports(path)
                modules: list[str] = zelvora.modules(path)
            except ImportListOSError as error:
                number: int = error.errno
                text: str = error.strerror
                name: str | bytes = error.filename
                print(number, text, name, error.path, error.reason is Failure.NOT_OPENED)
            except ImportListError as error:
                where: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = error.path
                print(where, describe(error.reason), error)
            else:
                print(len(entries), len(modules), entries[0].encode("latin-1") if entries else b"")
            try:
                image: Image = zelvora.read(path)
                imphash: str = zelvora.imphash(path)
            except ImportListError as error:
                print(error.reason is Failure.TOO_LARGE)
                continue
            layout: Layout = image.layout
            print(layout is Layout.PE32_PLUS, layout.value, image.imphash == imphash, len(image.delay_imports))
            delay_failure: Failure | None = image.delay_imports_failure
            print(delay_failure is None or delay_failure.name)
            machine: Machine = image.machine
            print(machine is Machine.X64, machine.name, int(machine), image.is_dll is True)
            try:
                exports: Exports = zelvora.read_exports(path)
                exphash: str = zelvora.exphash(path)
            except ImportListError as error:
                print(error.reason)
            else:
                dll_name: str = exports.name
                base: int = exports.ordinal_base
                same: bool = exports.machine == machine and exports.is_dll == image.is_dll
                print(dll_name, base, same, exports.layout is layout, exports.exphash == exphash)
                for export in exports.exports:
                    each: Export = export
                    export_ordinal: int = each.ordinal
                    first: str | None = each.name
                    names: tuple[str, ...] = each.names
                    rva: int = each.rva
                    forwarder: str | None = each.forwarder
                    print(export_ordinal, first, ",".join(names), hex(rva), forwarder, each._asdict())
            for record in image.imports + image.delay_imports:
                one: Import = record
                module: str = one.module
                function: str | None = one.name
                ordinal: int | None = one.ordinal
                hint: int | None = one.hint
                slot: int = one.iat_rva
                print(module, function if ordinal is None else f"#{ordinal}", hint, hex(slot), one._asdict())
        try:
            zelvora.imports(os.path.join(argument, "missing"))
        except zelvora.ImportListFileNotFoundError as missing:
            print(missing.filename)
        except (zelvora.ImportListNotADirectoryError, zelvora.ImportListPermissionError) as other:
            print(other.errno)
        with open(argument, "rb") as file:
            data = file.read()
            view = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) if data else None
        try:
            print(zelvora.read_from_buffer(data).imphash == zelvora.imphash_from_buffer(memoryview(data)))
            print(zelvora.read_exports_from_buffer(data).exphash == zelvora.exphash_from_buffer(bytearray(data)))
        except ImportListError as error:
            print(error.path is None)
        for buffer in (data, bytearray(data), memoryview(data)[0:], view):
            if buffer is None:
                continue
            try:
                print(len(zelvora.imports_from_buffer(buffer)), len(zelvora.modules_from_buffer(buffer)))
            except ImportListError as error:
                assert error.path is None
                print(error.reason is Failure.TOO_LARGE)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
