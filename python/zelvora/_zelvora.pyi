# The extension module's calls, as zelvora/__init__.py uses them.
from _typeshed import ReadableBuffer, StrOrBytesPath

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
def describe(failure: int) -> str: ...
