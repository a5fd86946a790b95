"""Calls from many threads at once give what one thread gives, failures included."""

from __future__ import annotations

import concurrent.futures
import random

import conftest
import zelvora


def listing(path: str) -> tuple[list[str], list[str]] | zelvora.Failure:
    try:
        return zelvora.imports(path), zelvora.modules(path)
    except zelvora.ImportListError as error:
        return error.reason


def test_eight_threads_list_as_one_does() -> None:
    paths = conftest.toolchain_images() + conftest.wine_images() + conftest.fuzz_seeds()
    expected = {path: listing(path) for path in paths}
    assert any(isinstance(result, zelvora.Failure) for result in expected.values())
    # Each thread in an order of its own, so that different files meet at the same moment.
    orders = [random.Random(seed).sample(paths, len(paths)) for seed in range(8)]

    def list_all(order: list[str]) -> dict[str, object]:
        return {path: listing(path) for path in order}

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for results in pool.map(list_all, orders):
            assert results == expected
