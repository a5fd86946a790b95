"""The cases that need a process of their own: a file shrunk during a call under
faulthandler (whose SIGBUS handler must stay the one in place), SIGINT during a call of a
long list, and running out of memory under a limit of the address space."""

from __future__ import annotations

import concurrent.futures
import subprocess
import sys
from pathlib import Path

import pytest

import pe_images

HERE = Path(__file__).resolve().parent
# The import section 1 MiB into the file, so that a shrink to the first page takes it away.
SECTION_OFFSET = 1 << 20


def run_child(*arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *arguments], capture_output=True, text=True, check=False)


def test_a_file_shrunk_during_a_call_fails_it_and_leaves_faulthandler_in_place(tmp_path: Path) -> None:
    image = tmp_path / "shrinking.dll"
    image.write_bytes(pe_images.pe32(pe_images.GOOD_MODULES, section_offset=SECTION_OFFSET))
    child = run_child("-X", "faulthandler", str(HERE / "child_shrinking_file.py"), str(image),
                      str(SECTION_OFFSET), "200000")
    assert child.returncode == 0, child.stdout + child.stderr


# Enough entries that building their texts or records takes a tenth of a second, within the
# ceiling of 32 MiB of the reader's budget (an entry counts its 23 characters, the name once
# more, and sizeof(std::string); a record about twice that).
MANY_ENTRIES = {"file": 1 << 19, "buffer": 1 << 19, "read-file": 1 << 18, "read-buffer": 1 << 18}


@pytest.mark.parametrize("kind", MANY_ENTRIES)
def test_ctrl_c_stops_the_building_of_a_long_list_and_frees_it(tmp_path: Path, kind: str) -> None:
    image = tmp_path / "many.dll"
    image.write_bytes(pe_images.many_entries(MANY_ENTRIES[kind], b"Function"))
    child = run_child(str(HERE / "child_interrupted_list.py"), kind, str(image), str(MANY_ENTRIES[kind]))
    assert child.returncode == 0, child.stdout + child.stderr


def test_out_of_memory_is_a_memory_error_and_leaks_nothing(tmp_path: Path) -> None:
    """At every amount of memory left, 3 MiB apart, from little up to enough for the whole
    budget: memory runs out in the walk's large allocations and, near the top, in its small
    ones, where the C library then has nothing left for a thread's first thread-local data."""
    large = tmp_path / "large.dll"
    small = tmp_path / "small.dll"
    # 16 MiB of thunks, whose texts the budget allows up to its ceiling, 32 MiB.
    large.write_bytes(pe_images.one_name_many_times(4 << 20, b"SomeFunctionName"))
    small.write_bytes(pe_images.good())
    spares = range(4, 48, 3)

    def with_spare(spare: int) -> subprocess.CompletedProcess[str]:
        return run_child(str(HERE / "child_out_of_memory.py"), str(large), str(small), str(spare))

    ran_out = 0
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for spare, child in zip(spares, pool.map(with_spare, spares)):
            if child.returncode == 3:
                break  # memory enough for the budget: no more to see above
            assert child.returncode == 0, f"{spare} MiB left: {child.stdout}{child.stderr}"
            ran_out += 1
    assert ran_out >= 8, f"memory ran out only with {ran_out} amounts left"
