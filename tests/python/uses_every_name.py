"""Uses every public name of zelvora as a program would, for mypy --strict (run by
scripts/test.d/50-python.sh): the package's types must let it through unchanged."""

from __future__ import annotations

import mmap
import os
import pathlib
import sys

import zelvora
from zelvora import Failure, ImportListError, ImportListOSError


def describe(reason: Failure) -> str:
    return f"{reason.name} ({reason.value})"


def main(arguments: list[str]) -> int:
    print(zelvora.__version__)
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
                continue
            except ImportListError as error:
                where: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = error.path
                print(where, describe(error.reason), error)
                continue
        try:
            zelvora.imports(os.path.join(argument, "missing"))
        except zelvora.ImportListFileNotFoundError as missing:
            print(missing.filename)
        except (zelvora.ImportListNotADirectoryError, zelvora.ImportListPermissionError) as other:
            print(other.errno)
            print(len(entries), len(modules), entries[0].encode("latin-1") if entries else b"")
        with open(argument, "rb") as file:
            data = file.read()
            view = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) if data else None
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
