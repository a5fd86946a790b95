"""Calls from many threads at once give what one thread gives, failures included; and so do
calls from a thread with the smallest stack that Python allows."""

from __future__ import annotations

import concurrent.futures
import random
import signal
import subprocess
import sys
from pathlib import Path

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


def test_a_thread_with_the_smallest_stack_lists_as_the_main_thread_does() -> None:
    """threading.stack_size(32768): files and buffers, entries and modules, real images and
    hostile ones; and what one call takes of the stack, measured by the child."""
    paths = conftest.toolchain_images() + conftest.fuzz_seeds()
    child = subprocess.run([sys.executable, str(Path(__file__).resolve().parent / "child_small_stack.py"), *paths],
                           capture_output=True, text=True, check=False)
    ended = f"killed by {signal.Signals(-child.returncode).name}" if child.returncode < 0 else "failed"
    assert child.returncode == 0, f"the child {ended}: {child.stdout}{child.stderr}"
