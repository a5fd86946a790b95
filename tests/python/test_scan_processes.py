"""The scanner's worker processes under strain, the scanner run as its users run it: lines
far larger than a pipe holds under paths far longer than usual, SIGTERM and SIGINT to the
scanner's own process, the scanner killed, and an open-files limit too low for --jobs."""

from __future__ import annotations

import json
import multiprocessing
import os
import resource
import select
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import IO

import pytest

import pe_images
import zelvora
import zelvora.scan

HERE = Path(__file__).resolve().parent
# Only turns a hang that the checks below do not recognise into a failure with a message.
HANG = 120
# How long workers may take to notice that their parent was killed: "about a second",
# with room for a loaded machine.
WORKERS_GONE = 5
LINKS = 2000


def large_image() -> bytes:
    """An image whose JSON line is some 100 KB: the lines of a batch of 16 files are more
    than a pipe of 1 MiB holds."""
    return pe_images.pe32([("KERNEL32.dll", [f"Function{index:05}WithALongerName" for index in range(1000)])])


def links_of_a_large_image(folder: Path) -> Path:
    folder.mkdir(parents=True)
    first = folder / "0000.dll"
    first.write_bytes(large_image())
    for index in range(1, LINKS):
        os.link(first, folder / f"{index:04}.dll")
    return folder


@pytest.fixture(scope="module")
def long_paths(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """2,000 hard links of large_image() under folders of 250 bytes, 4,000 in all, that are
    not UTF-8 (each byte a lone surrogate, which pickles to 3 bytes): a batch of 16 paths
    pickles to some 180 KB, so that the 16 batches in flight to a worker are more than its
    pipe holds, even of 1 MiB (16 batches of 16 paths of 250 bytes are more than 64 KiB)."""
    folder = tmp_path_factory.mktemp("long")
    while len(os.fsencode(folder)) + 251 < 4000:
        folder /= os.fsdecode(b"\xe9" * 250)
    return links_of_a_large_image(folder)


@pytest.fixture(scope="module")
def large_lines(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """2,000 hard links of large_image() under a short path."""
    return links_of_a_large_image(tmp_path_factory.mktemp("large") / "lines")


def children(pid: int) -> list[int]:
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            return [int(child) for child in listed.read().split()]
    except FileNotFoundError:
        return []


def running(pids: list[int]) -> list[int]:
    """Those of `pids` that are still processes and not only their exit status (zombies)."""
    alive = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as status:
                if status.read().rsplit(")", 1)[1].split()[0] != "Z":
                    alive.append(pid)
        except FileNotFoundError:
            pass
    return alive


def waits_to_write_a_pipe(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/wchan") as wchan:
            return "pipe_write" in wchan.read()  # pipe_write, or anon_pipe_write from Linux 6.16
    except OSError:
        return False


@pytest.fixture
def started() -> Iterator[list[subprocess.Popen[bytes]]]:
    """The processes a test starts, each in a session of its own: whatever the test ends
    with, their whole group is killed, workers left behind too."""
    processes: list[subprocess.Popen[bytes]] = []
    yield processes
    for process in processes:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def start(started: list[subprocess.Popen[bytes]], command: list[str],
          stdout: IO[bytes] | int) -> subprocess.Popen[bytes]:
    process = subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE, start_new_session=True)
    started.append(process)
    return process


def finish(process: subprocess.Popen[bytes]) -> int:
    """The process's status when it ends; a failure at once when it and its workers all wait
    to write to a pipe, twice in a row: none of them reads, and they wait forever."""
    deadline = time.monotonic() + HANG
    stuck = 0
    while True:
        try:
            return process.wait(0.5)
        except subprocess.TimeoutExpired:
            pass
        processes = [process.pid, *children(process.pid)]
        stuck = stuck + 1 if all(map(waits_to_write_a_pipe, processes)) else 0
        if stuck == 2:
            pytest.fail(f"deadlock: the scanner and its {len(processes) - 1} workers all wait to write to a pipe")
        if time.monotonic() > deadline:
            pytest.fail(f"the scanner did not end in {HANG} s")


def scanner(*arguments: str) -> list[str]:
    return [sys.executable, "-m", "zelvora", *arguments]


def child_scan(jobs: str, *paths: str) -> list[str]:
    return [sys.executable, str(HERE / "child_scan.py"), jobs, *paths]


@pytest.mark.parametrize("jobs", ["2", "8"])
def test_long_paths_and_large_lines_through_the_command(long_paths: Path, tmp_path: Path,
                                                       started: list[subprocess.Popen[bytes]], jobs: str) -> None:
    with open(tmp_path / "out.jsonl", "wb") as out:
        process = start(started, scanner("--jobs", jobs, str(long_paths)), out)
        assert finish(process) == 0, process.stderr.read() if process.stderr else ""
    expected = sorted(str(path) for path in long_paths.iterdir())
    rest = None
    with open(tmp_path / "out.jsonl", "rb") as written:
        for count, line in enumerate(written):
            path, after = line.split(b',"layout":', 1)
            assert path == b'{"path":' + json.dumps(expected[count]).encode()
            rest = rest or after
            assert after == rest, f"line {count}"
    assert count + 1 == LINKS
    assert json.loads(b'{"layout":' + rest)["imports"][999]["name"] == "Function00999WithALongerName"


def test_long_paths_and_large_lines_through_scan(long_paths: Path, started: list[subprocess.Popen[bytes]]) -> None:
    process = start(started, child_scan("8", str(long_paths)), subprocess.PIPE)
    stdout = process.stdout
    assert stdout is not None
    # The records as they come: a reader that waits for them all would fill the pipe.
    lines: list[bytes] = []
    reader = threading.Thread(target=lambda: lines.extend(stdout.readlines()))
    reader.start()
    assert finish(process) == 0
    reader.join()
    digest = zelvora.imphash(long_paths / "0000.dll").encode()
    assert lines == [os.fsencode(path) + b"\t" + digest + b"\t1000\n"
                     for path in sorted(str(path) for path in long_paths.iterdir())]


def first_line(process: subprocess.Popen[bytes]) -> bytes:
    assert process.stdout is not None
    ready, _, _ = select.select([process.stdout], [], [], HANG)
    assert ready, f"no line in {HANG} s"
    return process.stdout.readline()


def read_all(stream: IO[bytes]) -> tuple[threading.Thread, list[bytes]]:
    """A thread reading `stream` to its end (so that the writer is never held up), and what it read."""
    data: list[bytes] = []
    reader = threading.Thread(target=lambda: data.append(stream.read()), daemon=True)
    reader.start()
    return reader, data


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_to_the_scanner_alone_ends_workers_and_output_at_a_lines_end(
        large_lines: Path, started: list[subprocess.Popen[bytes]], number: int) -> None:
    process = start(started, scanner("--jobs", "8", str(large_lines)), subprocess.PIPE)
    assert process.stdout is not None
    first = first_line(process)
    workers = children(process.pid)
    assert len(workers) == 8
    reader, rest = read_all(process.stdout)
    os.kill(process.pid, number)  # the scanner's process, not its group
    status = process.wait(HANG)
    assert running(workers) == [], "workers left running after the scanner ended"
    reader.join(HANG)
    output = first + rest[0]
    assert status == 128 + number
    assert output.endswith(b"\n") and len(output) < LINKS * len(first), len(output)
    for line in output.splitlines():
        json.loads(line)  # whole lines only


@pytest.mark.parametrize("through", ["command", "scan()"])
def test_workers_end_when_the_scanner_is_killed(large_lines: Path, started: list[subprocess.Popen[bytes]],
                                                 through: str) -> None:
    command = scanner("--jobs", "8", str(large_lines)) if through == "command" else child_scan("8", str(large_lines))
    process = start(started, command, subprocess.PIPE)
    assert process.stdout is not None
    first_line(process)
    workers = children(process.pid)
    assert len(workers) == 8
    reader, _ = read_all(process.stdout)
    os.kill(process.pid, signal.SIGKILL)
    process.wait()
    deadline = time.monotonic() + WORKERS_GONE
    while running(workers) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert running(workers) == [], f"workers still running {WORKERS_GONE} s after the scanner was killed"
    reader.join(HANG)
    assert not reader.is_alive(), "standard output still open"


@pytest.fixture(scope="module")
def images(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """200 small images: 13 batches, for 8 workers."""
    folder = tmp_path_factory.mktemp("images")
    for index in range(200):
        (folder / f"{index:03}.dll").write_bytes(pe_images.pe32([("KERNEL32.dll", [f"F{index}"])]))
    return folder


def with_open_files_limit(limit: int) -> None:
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


@pytest.mark.parametrize("kind", ["processes", "threads"])
def test_an_open_files_limit_too_low_for_the_jobs(images: Path, kind: str) -> None:
    expected = subprocess.run(scanner("--jobs", "1", "--imphash", str(images)), capture_output=True, check=True).stdout
    threads = ["--threads"] if kind == "threads" else []
    # From room for no second worker to room for all 8: the same lines, and a word of it
    # when there are fewer workers.
    said = {}
    for limit in (20, 30, 36, 44, 60, 200):
        run = subprocess.run(scanner("--jobs", "8", *threads, "--imphash", str(images)), capture_output=True,
                             timeout=HANG, preexec_fn=lambda: with_open_files_limit(limit))  # noqa: B023
        assert (run.returncode, run.stdout) == (0, expected), (limit, run.stderr)
        said[limit] = run.stderr.decode()
        prefix = f"zelvora-scan: the open-files limit ({limit}, ulimit -n) leaves room for "
        assert said[limit] == "" or (said[limit].startswith(prefix) and said[limit].count("\n") == 1 and
                                     f" of the 8 worker {kind}: reading " in said[limit]), (limit, said[limit])
    assert said[20] == f"zelvora-scan: the open-files limit (20, ulimit -n) leaves room for fewer than 2 of the 8 " \
                       f"worker {kind}: reading in this process\n"
    assert said[200] == ""
    assert "reading with " in said[30] or "reading with " in said[36]


def test_no_more_workers_than_batches(images: Path, tmp_path: Path) -> None:
    for name in ("a.dll", "b.dll", "c.dll"):
        (tmp_path / name).write_bytes(pe_images.good())
    # 3 files, one batch: read here. 40 files, 3 batches: 3 workers, not 8.
    forty = [str(path) for path in sorted(images.iterdir())[:40]]
    for paths, files, workers in (([str(tmp_path)], 3, 0), (forty, 40, 3)):
        records = zelvora.scan.scan(paths, jobs=8)
        next(records)
        assert len(multiprocessing.active_children()) == workers
        assert len(list(records)) == files - 1
    assert multiprocessing.active_children() == []
