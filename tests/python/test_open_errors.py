"""A file that cannot be opened raises what open() raises for the same path (the OSError
subclass of its errno, with errno, strerror and filename), which is also ImportListError
with reason NOT_OPENED: both kinds of `except` take it, and it pickles as itself."""

from __future__ import annotations

import errno
import os
import pickle
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

import pe_images
import zelvora
from zelvora import Failure

NOBODY = 65534


def no_permission(folder: Path) -> str:
    path = folder / "unreadable.dll"
    path.write_bytes(pe_images.good())
    path.chmod(0)
    return str(path)


def symlink_loop(folder: Path) -> str:
    (folder / "loop").symlink_to("loop")
    return str(folder / "loop")


def a_file_as_a_folder(folder: Path) -> str:
    (folder / "file").write_bytes(pe_images.good())
    return str(folder / "file" / "image.dll")


# A path that cannot be opened, made in a folder; the errno that open() fails with.
OPEN_FAILURES: dict[str, tuple[Callable[[Path], str], int]] = {
    "missing": (lambda folder: str(folder / "missing.dll"), errno.ENOENT),
    "in a missing folder": (lambda folder: str(folder / "missing" / "image.dll"), errno.ENOENT),
    "a directory": (str, errno.EISDIR),
    "a file as a folder": (a_file_as_a_folder, errno.ENOTDIR),
    "no permission": (no_permission, errno.EACCES),
    "a symbolic link loop": (symlink_loop, errno.ELOOP),
    "a name too long": (lambda folder: str(folder / ("x" * 300)), errno.ENAMETOOLONG),
}


def raised(call: Callable[[], object]) -> BaseException:
    """What `call` raises, where it can be seen: for root, in a child process that runs as
    nobody, since root opens a file without permission anyway."""
    if os.geteuid() != 0:
        with pytest.raises(BaseException) as caught:
            call()
        return caught.value
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(reading)
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            try:
                call()
                result: object = None
            except BaseException as error:  # noqa: BLE001 # handed to the parent as it is
                result = error
            os.write(writing, pickle.dumps(result))
        finally:
            os._exit(0)
    os.close(writing)
    with os.fdopen(reading, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(child, 0)
    assert data, f"the child wrote nothing (wait status {status:#x})"
    result = pickle.loads(data)
    assert isinstance(result, BaseException), f"{call} raised nothing"
    return result


@pytest.fixture
def folder() -> Iterator[Path]:
    """A folder that nobody can search (pytest's own are for their owner alone)."""
    with tempfile.TemporaryDirectory() as name:
        os.chmod(name, 0o755)
        yield Path(name)


@pytest.mark.parametrize("case", OPEN_FAILURES)
@pytest.mark.parametrize("call", [zelvora.imports, zelvora.modules, zelvora.read_exports, zelvora.exphash],
                         ids=["imports", "modules", "read_exports", "exphash"])
def test_an_open_failure_is_what_open_raises(folder: Path, case: str, call) -> None:
    make, expected_errno = OPEN_FAILURES[case]
    path = make(folder)
    opened = raised(lambda: open(path, "rb"))
    error = raised(lambda: call(path))
    assert isinstance(opened, OSError) and opened.errno == expected_errno
    assert isinstance(error, zelvora.ImportListError) and isinstance(error, type(opened))
    assert (error.reason, error.path) == (Failure.NOT_OPENED, path)
    assert (error.errno, error.strerror, error.filename, error.args, str(error)) == \
        (opened.errno, opened.strerror, opened.filename, opened.args, str(opened))


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


@pytest.mark.parametrize("given", [str, os.fsencode, Path, lambda path: BytesPath(os.fsencode(path))],
                         ids=["str", "bytes", "pathlib.Path", "PathLike of bytes"])
def test_the_path_as_given_and_the_filename_as_open_gives_it(tmp_path: Path, given) -> None:
    path = given(str(tmp_path / "missing.dll"))
    with pytest.raises(FileNotFoundError) as caught:
        zelvora.imports(path)
    assert caught.value.path is path  # type: ignore[attr-defined]
    assert caught.value.filename == os.fspath(path)


@pytest.mark.parametrize("case", OPEN_FAILURES)
def test_open_failures_pickle_as_themselves(folder: Path, case: str) -> None:
    path = Path(OPEN_FAILURES[case][0](folder))
    error = raised(lambda: zelvora.imports(path))
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error)
    assert (copy.reason, copy.path, copy.errno, copy.strerror, copy.filename, copy.args, str(copy)) == \
        (error.reason, error.path, error.errno, error.strerror, error.filename, error.args, str(error))


def test_an_errno_that_oserror_keeps_for_itself_and_one_of_each_subclass() -> None:
    """Every errno that Python's OSError maps to a subclass gives that subclass; the others
    give ImportListOSError, an OSError of no subclass."""
    for number in sorted(errno.errorcode):
        kind = type(OSError(number, "text"))
        error = zelvora._open_error(number, "image.dll")
        assert isinstance(error, kind) and isinstance(error, zelvora.ImportListOSError), errno.errorcode[number]
        assert (error.errno, error.reason) == (number, Failure.NOT_OPENED)
        if kind is OSError:
            assert type(error) is zelvora.ImportListOSError
        else:
            assert type(error).__name__ == f"ImportList{kind.__name__}"
            assert type(pickle.loads(pickle.dumps(error))) is type(error)


def test_other_failures_and_buffers_are_no_oserror(tmp_path: Path) -> None:
    (tmp_path / "empty.dll").write_bytes(b"")
    for call, argument in ((zelvora.imports, str(tmp_path / "empty.dll")), (zelvora.imports, os.devnull),
                           (zelvora.imports_from_buffer, b"")):
        with pytest.raises(zelvora.ImportListError) as caught:
            call(argument)
        assert not isinstance(caught.value, OSError)
