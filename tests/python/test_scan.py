"""The scanner, python3 -m zelvora, run as a process as its users run it: its lines, their
order whatever --jobs is, paths that round-trip to their bytes, every kind of bad entry in
a tree, its exit statuses and a closed pipe, the progress bar on a terminal only, and the
same output from a Dask cluster."""

from __future__ import annotations

import fcntl
import json
import os
import pty
import signal
import socket
import stat
import struct
import subprocess
import sys
import termios
import threading
from pathlib import Path

import pytest

import conftest
import pe_images
import zelvora
import zelvora.scan

WINE_64_FOLDER = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
FIELDS = ("module", "name", "ordinal", "hint", "iat_rva")
# No test here waits on a clock; this bound only turns a hang (a FIFO opened by the walk)
# into a failure with a message.
HANG = 60


def scan(*arguments: str | bytes, cwd: Path | str | None = None, **options) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([sys.executable, "-m", "zelvora", *arguments], capture_output=True, cwd=cwd,
                          timeout=HANG, **options)


def lines(output: bytes) -> list[dict]:
    return [json.loads(line) for line in output.decode("ascii").splitlines()]


def expected_record(path: bytes) -> dict:
    """What the line of `path` holds, from zelvora's own calls."""
    text = os.fsdecode(path)
    try:
        image = zelvora.read(path)
    except zelvora.ImportListError as error:
        record = {"path": text, "error": error.reason.name, "message": str(zelvora.ImportListError(error.reason))}
        with open(path, "rb") as file:
            if file.read(2) != b"MZ":
                record["skipped"] = True
        return record
    return {"path": text, "layout": {"PE32": "PE32", "PE32_PLUS": "PE32+"}[image.layout.name],
            "imphash": image.imphash,
            "imports": [dict(zip(FIELDS, entry)) for entry in image.imports],
            "delay_imports": [dict(zip(FIELDS, entry)) for entry in image.delay_imports],
            "machine": image.machine.name}


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """A tree of good images and bad entries, under names of every kind."""
    top = tmp_path / "tree"
    good = pe_images.good()
    (top / "sub" / "deeper").mkdir(parents=True)
    (top / "empty dir").mkdir()
    (top / "a.dll").write_bytes(good)
    (top / "notes.txt").write_bytes(b"not an image")
    (top / "empty").write_bytes(b"")
    (top / "sub" / "deeper" / "z.exe").write_bytes(good)
    (top / "sub" / "B.dll").write_bytes(pe_images.pe32([("ONE.dll", ["One"])]))
    # Texts that JSON must escape: a quote, a backslash, a control byte, bytes above 0x7F.
    (top / "sub" / "odd texts.dll").write_bytes(pe_images.pe32([(b'M\xfcdule "q".dll', [b'F\xe9\x01\\"x', 5]),
                                                                ("\x7fDEL.dll", ["\x1f"])]))
    os.mkfifo(top / "sub" / "pipe")
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(top / "socket"))
    listening.close()
    # Names that are no UTF-8, hold a newline, a backslash, a tab and a quote.
    raw = os.fsencode(top)
    for name in (b"\xff\xfe latin-1 \xe9.dll", b"line\nbreak.dll", b'back\\slash\t"quoted".dll'):
        with open(raw + b"/" + name, "wb") as file:
            file.write(good)
    # Symbolic links in a tree are not followed: to a file, to the top, and a loop.
    (top / "link to a.dll").symlink_to("a.dll")
    (top / "sub" / "up").symlink_to("..")
    (top / "loop").symlink_to("loop")
    return top


def walked(top: Path) -> list[bytes]:
    """The order the scanner promises, by a walk of its own: depth first, every directory's
    entries by their names' bytes, symbolic links left out."""
    found = []
    for entry in sorted(os.scandir(os.fsencode(top)), key=lambda entry: entry.name):
        if entry.is_symlink():
            continue
        if entry.is_dir():
            found += walked(Path(os.fsdecode(entry.path)))
        else:
            found.append(entry.path)
    return found


def test_a_tree_gives_a_line_per_file_in_the_walks_order(tree: Path) -> None:
    run = scan(str(tree), "--all")
    assert run.returncode == 1, run.stderr
    assert run.stderr == b""
    records = lines(run.stdout)
    assert [os.fsencode(record["path"]) for record in records] == walked(tree)
    for record in records:
        path = os.fsencode(record["path"])
        if record.get("error") == zelvora.scan.NOT_REGULAR:
            assert not stat.S_ISREG(os.lstat(path).st_mode)
            assert record == {"path": record["path"], "error": "NOT_REGULAR",
                              "message": f"{'a FIFO' if path.endswith(b'pipe') else 'a socket'}, not opened"}
        else:
            assert record == expected_record(path)
    by_name = {os.path.basename(os.fsencode(record["path"])): record for record in records}
    assert by_name[b"a.dll"]["layout"] == "PE32"
    assert [entry["name"] for entry in by_name[b"a.dll"]["imports"]] == ["ExitProcess", None, "Sleep", "MessageBoxA"]
    assert by_name[b"a.dll"]["imports"][1]["ordinal"] == 7
    assert by_name[b"\xff\xfe latin-1 \xe9.dll"]["imports"] == by_name[b"a.dll"]["imports"]
    assert by_name[b"odd texts.dll"]["imports"][0]["module"] == 'M\xfcdule "q".dll'
    assert by_name[b"odd texts.dll"]["imports"][0]["name"] == 'F\xe9\x01\\"x'
    assert by_name[b"notes.txt"]["error"] == "NO_DOS_SIGNATURE" and by_name[b"notes.txt"]["skipped"] is True
    assert by_name[b"empty"]["error"] == "NOT_MAPPED" and by_name[b"empty"]["skipped"] is True


def test_the_output_is_ascii_and_paths_give_their_bytes_back(tree: Path) -> None:
    run = scan(str(tree), "--imphash", "--all")
    json_run = scan(str(tree), "--all")
    json_run.stdout.decode("ascii")
    for record in lines(json_run.stdout):
        os.lstat(os.fsencode(record["path"]))  # the entry is there: its name's bytes came back exactly
    assert rb"\udcff\udcfe latin-1 \udce9.dll" in json_run.stdout
    # --imphash: the path's own bytes, a newline and a backslash escaped, one line per file.
    hashes = dict(line.split(b"\t", 1)[::-1] for line in run.stdout.splitlines())
    top = os.fsencode(tree)
    assert hashes[top + b"/\xff\xfe latin-1 \xe9.dll"] == zelvora.imphash(top + b"/a.dll").encode()
    assert hashes[top + b"/line\\nbreak.dll"] == hashes[top + b"/a.dll"]
    assert hashes[top + b'/back\\\\slash\t"quoted".dll'] == hashes[top + b"/a.dll"]
    assert hashes[top + b"/notes.txt"] == b"-"
    assert hashes[top + b"/sub/pipe"] == b"-"
    assert len(hashes) == len(walked(tree))


def test_paths_named_are_followed_and_each_gives_its_line(tree: Path, tmp_path: Path) -> None:
    (tmp_path / "to tree").symlink_to(tree)
    (tmp_path / "missing.dll").symlink_to("nowhere")
    run = scan("to tree/sub", "tree/a.dll", "tree/loop", "missing.dll", "tree/sub/pipe", "tree/link to a.dll",
               cwd=tmp_path)
    assert run.returncode == 1
    assert [(record["path"], record.get("error")) for record in lines(run.stdout)] == [
        ("to tree/sub/B.dll", None),
        ("to tree/sub/deeper/z.exe", None),
        ("to tree/sub/odd texts.dll", None),
        ("to tree/sub/pipe", "NOT_REGULAR"),
        ("tree/a.dll", None),
        ("tree/loop", "NOT_OPENED"),
        ("missing.dll", "NOT_OPENED"),
        ("tree/sub/pipe", "NOT_REGULAR"),
        ("tree/link to a.dll", None),
    ]


def test_a_deep_tree_is_walked_without_recursion(tmp_path: Path) -> None:
    # Deeper than Python's recursion limit (1,000): a walk by recursion fails here. Made and
    # removed a level at a time, as pathlib and shutil would recurse too.
    levels = ["d"] * 1500
    deepest = tmp_path
    for level in levels:
        deepest = deepest / level
        os.mkdir(deepest)
    (deepest / "x.dll").write_bytes(pe_images.good())
    try:
        run = scan("d", "--imphash", cwd=tmp_path)
        assert run.returncode == 0, run.stderr[-2000:]
        assert run.stdout == f"{zelvora.imphash(deepest / 'x.dll')}\t{'/'.join(levels)}/x.dll\n".encode()
    finally:
        (deepest / "x.dll").unlink()
        for _ in levels:
            deepest.rmdir()
            deepest = deepest.parent


def test_a_directory_that_cannot_be_listed_gives_its_line_and_the_walk_goes_on(tmp_path: Path) -> None:
    top = tmp_path / "top"
    for name in ("a", "locked", "z"):
        (top / name).mkdir(parents=True)
        (top / name / "image.dll").write_bytes(pe_images.good())
    (top / "locked").chmod(0o300)  # no read: cannot be listed
    command = [sys.executable, "-m", "zelvora", "--imphash", str(top)]
    if os.geteuid() == 0:
        # Root lists every directory: the scan runs without the capabilities that let it.
        command = ["setpriv", "--bounding-set=-dac_read_search,-dac_override", *command]
    try:
        run = subprocess.run(command, capture_output=True, timeout=HANG)
        assert run.returncode == 1, run.stderr
        image = zelvora.imphash(top / "a" / "image.dll")
        assert run.stdout.decode().splitlines() == [f"{image}\t{top}/a/image.dll", f"-\t{top}/locked",
                                                    f"{image}\t{top}/z/image.dll"]
        command.remove("--imphash")
        json_run = subprocess.run(command, capture_output=True, timeout=HANG)
        assert lines(json_run.stdout)[1] == {"path": f"{top}/locked", "error": "WALK_FAILED",
                                             "message": "cannot list the directory: Permission denied"}
    finally:
        (top / "locked").chmod(0o700)  # for pytest to remove


def test_what_vanishes_during_the_walk_gives_its_line(tmp_path: Path) -> None:
    for name in ("a", "b", "c"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "image.dll").write_bytes(pe_images.good())
    (tmp_path / "a" / "second.dll").write_bytes(pe_images.good())
    items = zelvora.scan.walk([str(tmp_path)])
    first = next(items)  # a/image.dll: the top and a are listed by now
    (tmp_path / "a" / "second.dll").unlink()
    (tmp_path / "b" / "image.dll").unlink()
    (tmp_path / "b").rmdir()
    rest = list(items)
    assert first == (f"{tmp_path}/a/image.dll", None)
    assert rest == [(f"{tmp_path}/a/second.dll", None),
                    (f"{tmp_path}/b", {"path": f"{tmp_path}/b", "error": "WALK_FAILED",
                                       "message": "vanished or unreadable: No such file or directory"}),
                    (f"{tmp_path}/c/image.dll", None)]
    # a/second.dll, listed and then gone, is the reader's to report: NOT_OPENED, as for a
    # missing file named (test_paths_named_are_followed_and_each_gives_its_line).


def test_devices_are_listed_and_never_opened(tmp_path: Path) -> None:
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    os.mknod(tmp_path / "zero", 0o600 | stat.S_IFCHR, os.makedev(1, 5))
    os.mknod(tmp_path / "loop", 0o600 | stat.S_IFBLK, os.makedev(7, 200))
    run = scan(str(tmp_path))
    assert [(os.path.basename(record["path"]), record["message"]) for record in lines(run.stdout)] == [
        ("loop", "a block device, not opened"), ("zero", "a character device, not opened")]


def test_a_file_that_changes_while_it_is_read(tmp_path: Path) -> None:
    """A file rewritten all the time: every read of it gives a line, read or failed, and the
    scan goes on to the end."""
    image = tmp_path / "changing.dll"
    image.write_bytes(pe_images.good())
    links = tmp_path / "links"
    links.mkdir()
    for index in range(300):
        os.link(image, links / f"{index:03}.dll")
    (links / "zz last.dll").write_bytes(pe_images.good())
    stop = threading.Event()

    def rewrite() -> None:
        with open(image, "r+b") as file:
            while not stop.is_set():
                file.truncate(0)
                file.write(pe_images.good()[:100])
                file.seek(0)
                file.truncate(0)
                file.write(pe_images.good())
                file.seek(0)

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        run = scan(str(links), "--jobs", "4", "--all")
    finally:
        stop.set()
        writer.join()
    records = lines(run.stdout)
    assert len(records) == 301 and records[-1]["path"].endswith("zz last.dll") and "error" not in records[-1]
    assert {record.get("error") for record in records} <= {None, "NOT_MAPPED", "NO_DOS_SIGNATURE",
                                                         "NO_PE_SIGNATURE", "OUTSIDE_FILE", "CHANGED",
                                                         "NO_IMPORT_DIRECTORY"}


def corpus() -> list[str]:
    return [conftest.WINE_IMAGES_FOLDER, WINE_64_FOLDER, str(conftest.ROOT / "fuzz" / "corpus")]


def test_the_order_is_the_same_whatever_jobs_is() -> None:
    # One process, worker processes, and threads.
    runs = {" ".join(jobs): scan(*corpus(), "--all", "--jobs", *jobs)
            for jobs in (["1"], ["2"], ["7"], ["3", "--threads"])}
    first = runs["1"]
    assert first.returncode == 0  # the fuzz seeds that fail the reader are no images: skipped
    records = lines(first.stdout)
    assert len(records) > 1400
    assert [os.fsencode(record["path"]) for record in records] == [
        path for folder in corpus() for path in walked(Path(folder))]
    for jobs, run in runs.items():
        assert run.stdout == first.stdout, f"--jobs {jobs}"
    # The same from Python: zelvora.scan.scan's records, as the lines hold them.
    assert list(zelvora.scan.scan(corpus(), jobs=3)) == records
    assert list(zelvora.scan.scan(corpus(), jobs=2, processes=False)) == records
    imphash = {jobs: scan(*corpus(), "--all", "--jobs", jobs, "--imphash").stdout for jobs in ("1", "5")}
    assert imphash["1"] == imphash["5"] == scan(*corpus(), "--all", "--jobs", "2", "--threads", "--imphash").stdout
    assert [line.split(b"\t")[0] for line in imphash["1"].splitlines()] == [
        (record.get("imphash") or "").encode() if "error" not in record else b"-" for record in records]


def test_exit_statuses(tree: Path, tmp_path: Path) -> None:
    good = tmp_path / "good"
    good.mkdir()
    (good / "one.dll").write_bytes(pe_images.good())
    broken = tmp_path / "broken.dll"
    broken.write_bytes(b"MZ" + bytes(200))  # an image's start, and no PE header
    notes, empty = str(tree / "notes.txt"), str(tree / "empty")
    skipped = b"zelvora-scan: %s skipped: not PE images\n"
    # The arguments, the status, what standard error says (all of it below 2), how many lines.
    cases = {
        "every file read": ([str(good)], 0, b"", 1),
        "an empty directory": ([str(tree / "empty dir")], 0, b"", 0),
        "files that are no image, skipped": ([str(good), notes, empty], 0, skipped % b"2 files", 1),
        "a file that is no image alone": ([notes], 0, skipped % b"1 file", 0),
        "no image, listed with --all": (["--all", str(good), notes, empty], 0, b"", 3),
        "an image that cannot be read": ([str(good), str(broken)], 1, b"", 2),
        "a failure beside a file skipped": ([str(broken), notes], 1, skipped % b"1 file", 1),
        "a path that does not exist": (["/no/such/file.dll"], 1, b"", 1),
        "no path": ([], 2, b"the following arguments are required: PATH", 0),
        "no jobs": (["--jobs", "0", str(good)], 2, b"not a number of 1 or more: '0'", 0),
        "jobs not a number": (["--jobs", "two", str(good)], 2, b"not a number of 1 or more: 'two'", 0),
        "an unknown option": (["--follow", str(good)], 2, b"unrecognized arguments: --follow", 0),
    }
    for case, (arguments, status, message, count) in cases.items():
        for jobs in ("1", "2"):
            run = scan(*arguments, "--jobs", jobs) if status < 2 else scan(*arguments)
            assert run.returncode == status, case
            assert (run.stderr == message) if status < 2 else (message in run.stderr), (case, run.stderr)
            assert len(run.stdout.splitlines()) == count, case
    assert [record["error"] for record in lines(scan(str(broken), notes, "--all").stdout)] == [
        "NO_PE_SIGNATURE", "NO_DOS_SIGNATURE"]


def test_version() -> None:
    run = scan("--version")
    assert (run.returncode, run.stdout, run.stderr) == (0, f"zelvora-scan {zelvora.__version__}\n".encode(), b"")
    assert zelvora.__version__.count(".") == 2


def test_an_output_that_cannot_be_written_gives_2(tmp_path: Path) -> None:
    for output, message in (("/dev/full", b"zelvora-scan: cannot write standard output: No space left on device\n"),
                            (None, b"zelvora-scan: no standard output\n")):
        with open(output or os.devnull, "wb") as out:
            run = subprocess.run([sys.executable, "-m", "zelvora", *corpus()], stdout=out if output else None,
                                 stderr=subprocess.PIPE, timeout=HANG,
                                 **({} if output else {"preexec_fn": lambda: os.close(1)}))
        assert (run.returncode, run.stderr) == (2, message)


@pytest.mark.parametrize("arguments", [[], ["--jobs", "4"], ["--imphash", "--jobs", "1"]])
def test_a_closed_pipe_ends_it_quietly(arguments: list[str]) -> None:
    process = subprocess.Popen([sys.executable, "-m", "zelvora", *arguments, *corpus()], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    assert process.stdout is not None and process.stderr is not None
    process.stdout.readline()
    process.stdout.close()  # as head does after its lines
    assert process.wait(HANG) == -signal.SIGPIPE
    assert process.stderr.read() == b""


def test_a_worker_killed_ends_the_scan_with_2() -> None:
    process = subprocess.Popen([sys.executable, "-m", "zelvora", "--jobs", "2", *corpus() * 10],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout is not None and process.stderr is not None
    process.stdout.readline()  # the workers are started, and the scan is far from its end
    with open(f"/proc/{process.pid}/task/{process.pid}/children") as children:
        workers = [int(pid) for pid in children.read().split()]
    assert len(workers) == 2
    os.kill(workers[0], signal.SIGKILL)
    _, stderr = process.communicate(timeout=HANG)
    assert process.returncode == 2
    assert stderr == b"zelvora-scan: a worker process ended (status -9) before its files were read\n"


def run_on_a_terminal(*arguments: str) -> bytes:
    """What the scanner writes to standard error when it is a terminal of 80 columns."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    with subprocess.Popen([sys.executable, "-m", "zelvora", *arguments], stdout=subprocess.DEVNULL,
                          stderr=terminal) as process:
        os.close(terminal)
        written = b""
        while True:
            try:
                data = os.read(controller, 65536)
            except OSError:  # EIO: the terminal's last writer has closed it
                break
            if not data:
                break
            written += data
        process.wait(HANG)
    os.close(controller)
    return written


def test_a_progress_bar_on_a_terminal_only() -> None:
    arguments = [*corpus(), "/no/such/file.dll"]
    shown = run_on_a_terminal(*arguments).decode()
    files = len(list(zelvora.scan.walk(arguments)))
    records = list(zelvora.scan.scan(arguments, jobs=1))
    skipped = sum("skipped" in record for record in records)
    failed = sum("error" in record for record in records) - skipped
    assert skipped > 0 and failed > 0
    # The last state: every file, a rate, the failures and files skipped; the total once
    # counted. Then the summary of the files skipped.
    *bar, summary = [line for line in shown.replace("\r", "\n").splitlines() if line]
    assert f"{files}/{files}" in bar[-1] or f"{files} files" in bar[-1], shown
    assert "files/s" in bar[-1] and f"{failed} failed, {skipped} skipped" in bar[-1], shown
    assert summary == f"zelvora-scan: {skipped} files skipped: not PE images"
    assert run_on_a_terminal("--quiet", *arguments) == f"{summary}\r\n".encode()
    assert scan(*arguments).stderr == f"{summary}\n".encode()  # standard error a pipe: no bar


def test_a_local_dask_cluster_gives_the_output_of_one_thread() -> None:
    arguments = [*corpus(), "/no/such/file.dll"]
    alone = scan(*arguments, "--jobs", "1")
    cluster = scan(*arguments, "--scheduler", "local", "--jobs", "2")
    assert (cluster.returncode, cluster.stderr) == (1, alone.stderr)
    assert cluster.stdout == alone.stdout
    assert scan(*arguments, "--scheduler", "local", "--jobs", "2", "--imphash").stdout == \
        scan(*arguments, "--jobs", "1", "--imphash").stdout


def test_the_cluster_of_two_workers_shares_the_work() -> None:
    from dask.distributed import Client, LocalCluster, get_task_stream

    expected = list(zelvora.scan.scan(corpus(), jobs=1))
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client, get_task_stream(client) as tasks:
        assert list(zelvora.scan.scan(corpus(), scheduler=client)) == expected
    assert len(tasks.data) == -(-len(expected) // zelvora.scan._DASK_BATCH)
    assert len({task["worker"] for task in tasks.data}) == 2


def test_files_that_are_no_image_are_skipped_and_counted(tree: Path) -> None:
    every = scan(str(tree), "--all")
    run = scan(str(tree))
    skipped = [record for record in lines(every.stdout) if "skipped" in record]
    assert sorted(os.path.basename(record["path"]) for record in skipped) == ["empty", "notes.txt"]
    assert lines(run.stdout) == [record for record in lines(every.stdout) if "skipped" not in record]
    assert run.stderr == b"zelvora-scan: 2 files skipped: not PE images\n" and every.stderr == b""
    assert run.returncode == every.returncode == 1  # the FIFO and the socket: never opened, failures still
    hashes = scan(str(tree), "--imphash").stdout.splitlines()
    assert hashes == [line for line in scan(str(tree), "--imphash", "--all").stdout.splitlines()
                      if not line.endswith((b"/notes.txt", b"/empty"))]
    # scan() gives every file's record, as before; those of files that are no image say so.
    assert [record for record in zelvora.scan.scan([str(tree)], jobs=2) if "skipped" in record] == skipped


def test_a_folder_of_libraries_gives_its_images_alone() -> None:
    """MinGW-w64's folders hold import libraries, objects and headers beside a few DLLs: a
    line for each DLL, and a count of the rest."""
    folders = ["/usr/x86_64-w64-mingw32/lib", "/usr/i686-w64-mingw32/lib"]
    files = [item.path for item in zelvora.scan.walk(folders)]
    images = []
    for path in files:
        with open(path, "rb") as file:
            if file.read(2) == b"MZ":
                images.append(path)
    assert 0 < len(images) < len(files) // 10
    run = scan(*folders, "--imphash")
    assert run.returncode == 0
    assert [line.split(b"\t")[1].decode() for line in run.stdout.splitlines()] == images
    assert b"-\t" not in run.stdout
    assert run.stderr == f"zelvora-scan: {len(files) - len(images)} files skipped: not PE images\n".encode()


class WithDelayFailure:
    """An image read whose delay-load directory could not be: its ordinary imports, and the
    failure beside them, as zelvora.read gives such an image."""

    def __init__(self, image: zelvora.Image, failure: zelvora.Failure) -> None:
        self.layout, self.imports, self.imphash = image.layout, image.imports, image.imphash
        self.machine = image.machine
        self.delay_imports: list[zelvora.Import] = []
        self.delay_imports_failure = failure


def test_a_delay_load_failure_beside_the_imports(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                 capfd: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "delayed.dll"
    path.write_bytes(pe_images.good())
    read = zelvora.read
    monkeypatch.setattr(zelvora, "read", lambda file: WithDelayFailure(read(file), zelvora.Failure.OUTSIDE_FILE))
    read_as_usual = expected_record(os.fsencode(path))
    machine = read_as_usual.pop("machine")
    expected = {**read_as_usual, "delay_imports_error": "OUTSIDE_FILE",
                "delay_imports_message": str(zelvora.ImportListError(zelvora.Failure.OUTSIDE_FILE)),
                "machine": machine}
    record = next(zelvora.scan.scan([str(path)], jobs=1))
    assert record == expected
    assert list(record)[-4:] == ["delay_imports", "delay_imports_error", "delay_imports_message", "machine"]
    # The command's line: the same keys in the same order, and the file counts as read.
    assert zelvora.scan.main(["--jobs", "1", str(path)]) == 0
    assert capfd.readouterr() == (json.dumps(expected, separators=(",", ":")) + "\n", "")


def test_the_readers_delay_load_failure_goes_into_the_line(tmp_path: Path) -> None:
    data, _, _ = pe_images.image([("KERNEL32.dll", ["ExitProcess"])], [("USER32.dll", ["MessageBoxA"])])
    image = bytearray(data)
    # The delay-load directory (entry 13 of a PE32 header's) moved far past the file's end.
    struct.pack_into("<I", image, pe_images.NT_HEADERS + 24 + 96 + 8 * 13, 0x7FFF0000)
    path = tmp_path / "bad delay.dll"
    path.write_bytes(image)
    try:
        failure = getattr(zelvora.read(path), "delay_imports_failure", None)
    except zelvora.ImportListError:
        failure = None
    if failure is None:
        pytest.skip("this reader fails the whole image for a bad delay-load directory")
    run = scan(str(path))
    (record,) = lines(run.stdout)
    assert run.returncode == 0
    assert (record["delay_imports_error"], record["delay_imports_message"]) == (
        failure.name, str(zelvora.ImportListError(failure)))
    assert record["imports"][0]["name"] == "ExitProcess"
