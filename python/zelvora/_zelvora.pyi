# The extension module's calls, as zelvora/__init__.py uses them.
from typing import TypeVar

from _typeshed import ReadableBuffer, StrOrBytesPath

_Record = TypeVar("_Record", bound=tuple[object, ...])

version: str
NOT_OPENED: int
NOT_MAPPED: int
NO_DOS_SIGNATURE: int
NO_PE_SIGNATURE: int
PE32_PLUS_IMAGE: int
NO_IMPORT_DIRECTORY: int
OUTSIDE_FILE: int
CHANGED: int
TOO_LARGE: int

def list_file(path: StrOrBytesPath, mode: int) -> list[str] | tuple[int, int]: ...
def list_buffer(data: ReadableBuffer, mode: int) -> list[str] | tuple[int, int]: ...
def read_file(path: StrOrBytesPath, record_type: type[_Record]) -> tuple[int, list[_Record], list[_Record], str, int] | tuple[int, int]: ...
def read_buffer(data: ReadableBuffer, record_type: type[_Record]) -> tuple[int, list[_Record], list[_Record], str, int] | tuple[int, int]: ...
def imphash_file(path: StrOrBytesPath) -> str | tuple[int, int]: ...
def imphash_buffer(data: ReadableBuffer) -> str | tuple[int, int]: ...
def describe(failure: int) -> str: ...
