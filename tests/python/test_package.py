"""The package as a whole: its version, its documentation, and ImportListError passing from
process to process."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import importlib.metadata
import pickle
import pydoc
import re
from pathlib import Path

import pytest

import conftest
import zelvora


def test_version_is_the_trees() -> None:
    top_level = (conftest.ROOT / "CMakeLists.txt").read_text()
    version = re.search(r"project\(Zelvora\s+VERSION\s+([0-9.]+)", top_level)
    assert version is not None
    assert zelvora.__version__ == version.group(1) == importlib.metadata.version("zelvora")


def test_every_name_is_documented() -> None:
    page = pydoc.render_doc(zelvora, renderer=pydoc.plaintext)
    for name in zelvora.__all__:
        assert name in page
        if name != "__version__":
            assert getattr(zelvora, name).__doc__, name
    for member in zelvora.Failure:
        assert member.name in zelvora.Failure.__doc__
    for member in zelvora.Layout:
        assert member.name in zelvora.Layout.__doc__
    for field in zelvora.Import._fields:
        assert field in zelvora.Import.__doc__
    for field in dataclasses.fields(zelvora.Image):
        assert field.name in zelvora.Image.__doc__


@pytest.mark.parametrize("path", [None, "/missing/image.dll", b"/missing/\xff.dll", Path("/missing/image.dll")])
def test_errors_pickle(path: object) -> None:
    error = zelvora.ImportListError(zelvora.Failure.NOT_OPENED, path)  # type: ignore[arg-type]
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is zelvora.ImportListError
    assert (copy.reason, copy.path, str(copy), copy.args) == (error.reason, error.path, str(error), error.args)


def test_errors_reach_the_caller_of_a_process_pool() -> None:
    with concurrent.futures.ProcessPoolExecutor(max_workers=1) as pool:
        with pytest.raises(zelvora.ImportListError) as caught:
            pool.submit(zelvora.imports, "/missing/image.dll").result()
    assert (caught.value.reason, caught.value.path) == (zelvora.Failure.NOT_OPENED, "/missing/image.dll")
    assert type(caught.value) is zelvora.ImportListFileNotFoundError
    assert str(caught.value) == "[Errno 2] No such file or directory: '/missing/image.dll'"
