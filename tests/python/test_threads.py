"""Calls from many threads at once give what one thread gives, failures included; and so do
calls from a thread with the smallest stack that Python allows; and every call lets go of the
GIL while the reader walks."""

from __future__ import annotations

import concurrent.futures
import functools
import io
import random
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import pe_images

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


# Each call, its argument (the image's path or its bytes), and the extension's function.
GIL_CALLS = {
    "imports": (zelvora.imports, "path", "list_file"),
    "modules": (zelvora.modules, "path", "list_file"),
    "imports_from_buffer": (zelvora.imports_from_buffer, "data", "list_buffer"),
    "modules_from_buffer": (zelvora.modules_from_buffer, "data", "list_buffer"),
    "read": (zelvora.read, "path", "read_file"),
    "read_from_buffer": (zelvora.read_from_buffer, "data", "read_buffer"),
    "imphash": (zelvora.imphash, "path", "imphash_file"),
    "imphash_from_buffer": (zelvora.imphash_from_buffer, "data", "imphash_buffer"),
    "read_exports": (zelvora.read_exports, "path", "read_exports_file"),
    "read_exports_from_buffer": (zelvora.read_exports_from_buffer, "data", "read_exports_buffer"),
    "exphash": (zelvora.exphash, "path", "exphash_file"),
    "exphash_from_buffer": (zelvora.exphash_from_buffer, "data", "exphash_buffer"),
}


@pytest.fixture(scope="module")
def long_images(tmp_path_factory: pytest.TempPathFactory) -> dict[str, tuple[Path, bytes]]:
    """Images whose walk takes many milliseconds, by the calls that walk them: 262,144
    entries or records, 500,000 descriptors, 65,536 exports with a long name each (which keeps a record's cost
    within the budget that the file's size gives)."""
    folder = tmp_path_factory.mktemp("long")
    images = {}
    exports = pe_images.exports_image([0x2000] * (1 << 16), [(f"Function{slot:040}", slot) for slot in range(1 << 16)])
    for kind, data in (("entries", pe_images.many_entries(1 << 18, b"Function")),
                       ("modules", pe_images.many_descriptors(500_000)), ("exports", exports)):
        (folder / kind).write_bytes(data)
        images[kind] = folder / kind, data
    return images


@pytest.mark.parametrize("case", GIL_CALLS)
def test_a_call_lets_go_of_the_gil_while_it_walks(long_images: dict[str, tuple[Path, bytes]], case: str) -> None:
    """Another thread, which runs whenever it can take the GIL, runs during the call: a
    profiler that is C code alone logs the call's start and end in the same log as the other
    thread's lines, with no switch of threads between the call's end and its event."""
    call, argument, extension_call = GIL_CALLS[case]
    log = io.StringIO()
    started, stop = threading.Event(), threading.Event()

    def write_while_running() -> None:
        started.set()
        while not stop.is_set():
            log.write("other thread\n")
            time.sleep(0.0001)  # few lines: the thread asks for the GIL again at once

    other = threading.Thread(target=write_while_running)
    other.start()
    started.wait()
    sys.setprofile(functools.partial(print, file=log))
    try:
        kind = "modules" if case.startswith("modules") else "exports" if "exp" in case else "entries"
        call(long_images[kind][argument == "data"])
    finally:
        sys.setprofile(None)
        stop.set()
        other.join()
    lines = log.getvalue().splitlines()
    event = re.compile(rf"> (c_call|c_return) <built-in method {extension_call} ")
    start, end = (next(index for index, line in enumerate(lines) if (found := event.search(line)) and
                       found.group(1) == kind) for kind in ("c_call", "c_return"))
    assert "other thread" in lines[start:end], "no other thread ran during the call"
