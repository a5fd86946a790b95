"""zelvora-scan: what every file under the given paths imports, as JSON Lines.

The command line (zelvora-scan, or python3 -m zelvora) is main(); scan() gives the same
objects to a Python program. Both walk the paths in a fixed order, read each regular file
with zelvora.read in worker processes (or threads, or on a Dask cluster), and give the
results in the walk's order, holding a bounded window of them at a time however many files
there are. Processes, not threads, by default: zelvora.read lets go of the interpreter's lock
while it reads, but building a file's records and its JSON line takes the lock, and takes
longer than the read.
"""

from __future__ import annotations

import argparse
import contextlib
import collections
import concurrent.futures
import fcntl
import functools
import gc
import importlib
import json
import json.encoder
import multiprocessing
import os
import signal
import stat
import struct
import sys
import threading
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from typing import Any, NamedTuple, Optional, cast

import zelvora

__all__ = ["NOT_REGULAR", "OUT_OF_MEMORY", "WALK_FAILED", "main", "scan", "walk"]

# The "error" values of failures that are not the reader's (which give a Failure's name).
WALK_FAILED = "WALK_FAILED"  # a directory that could not be listed, or that contains itself
NOT_REGULAR = "NOT_REGULAR"  # a FIFO, socket or device in a tree: never opened
OUT_OF_MEMORY = "OUT_OF_MEMORY"  # the texts of one image did not fit in memory

# A str as a JSON string of ASCII, as json.dumps writes it: the C function json.dumps
# uses (which the stubs of the json module do not name).
_quote: Callable[[str], str] = getattr(json.encoder, "encode_basestring_ascii")
_LAYOUTS = {"PE32": "PE32", "PE32_PLUS": "PE32+"}
_FIELDS = ("module", "name", "ordinal", "hint", "iat_rva")
# Files per task: enough to make a task's own cost small beside its reads.
_BATCH = 16
_DASK_BATCH = 64
# Tasks in flight per thread (or Dask worker thread): the window that keeps each busy while
# the results go out in order.
_WINDOW_PER_THREAD = 4
# Batches in flight per worker process: more, as a worker that has sent a result goes on
# only with what is queued until this process wakes, which on a loaded machine takes
# milliseconds.
_WINDOW_PER_PROCESS = 16
_F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux's; Python names it from 3.10 on
# A worker's chunk of lines: its files and failures, then the lines.
_COUNTS = struct.Struct("=II")
# multiprocessing.Connection's framing of a message: its size, big-endian.
_SIZE = struct.Struct("!i")
_LARGE_SIZE = struct.Struct("!Q")


class Item(NamedTuple):
    """One path of the walk: a file to read (done None), or a failure found by the walk."""

    path: str
    done: Optional[dict[str, Any]]


class Chunk(NamedTuple):
    """What a task gives back: its files' output, how many, how many failed."""

    output: Any
    files: int
    failures: int


_KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFSOCK: "a socket", stat.S_IFCHR: "a character device",
          stat.S_IFBLK: "a block device"}


def _failure(path: str, error: str, message: str) -> dict[str, Any]:
    return {"path": path, "error": error, "message": message}


def _not_regular(path: str, mode: int) -> dict[str, Any]:
    kind = _KINDS.get(stat.S_IFMT(mode), "not a regular file")
    return _failure(path, NOT_REGULAR, f"{kind}, not opened")


def _walk_failed(path: str, what: str, error: OSError) -> dict[str, Any]:
    return _failure(path, WALK_FAILED, f"{what}: {error.strerror or error}")


def _sorted_entries(directory: str) -> list[os.DirEntry[str]]:
    with os.scandir(directory) as listing:
        entries = list(listing)
    # By the names' bytes: the same order in every locale, as LC_ALL=C ls gives it.
    entries.sort(key=lambda entry: os.fsencode(entry.name))
    return entries


def walk(paths: Iterable[str]) -> Iterator[Item]:
    """Every regular file under `paths`, and every failure of the walk, in a fixed order.

    A path that is a directory (a symbolic link to one too: it is named) is walked depth
    first, each directory's entries sorted by their names' bytes, a subdirectory's files at
    its name's place. In a tree, symbolic links are not followed and give nothing; FIFOs,
    sockets and devices are never opened and give NOT_REGULAR; a directory that cannot be
    listed, or that contains itself (a bind mount), gives WALK_FAILED. A path that does not
    exist is left to the reader, which says why. The stack is a list, not recursion, so a
    deep tree costs no Python frames.
    """
    for path in paths:
        path = os.fsdecode(path)
        try:
            status = os.stat(path)
        except (OSError, ValueError):
            yield Item(path, None)  # the reader's failure tells why
            continue
        if stat.S_ISDIR(status.st_mode):
            yield from _walk_tree(path, (status.st_dev, status.st_ino))
        elif stat.S_ISREG(status.st_mode):
            yield Item(path, None)
        else:
            yield Item(path, _not_regular(path, status.st_mode))


def _walk_tree(top: str, top_identity: tuple[int, int]) -> Iterator[Item]:
    try:
        entries = _sorted_entries(top)
    except OSError as error:
        yield Item(top, _walk_failed(top, "cannot list the directory", error))
        return
    # Each level: its remaining entries and the directory's (device, inode), to tell a
    # directory that is its own ancestor.
    stack: list[tuple[Iterator[os.DirEntry[str]], tuple[int, int]]] = [(iter(entries), top_identity)]
    while stack:
        entry = next(stack[-1][0], None)
        if entry is None:
            stack.pop()
            continue
        try:
            if entry.is_symlink():
                continue
            if entry.is_file(follow_symlinks=False):
                yield Item(entry.path, None)
                continue
            status = entry.stat(follow_symlinks=False)
        except OSError as error:
            yield Item(entry.path, _walk_failed(entry.path, "vanished or unreadable", error))
            continue
        if not stat.S_ISDIR(status.st_mode):
            yield Item(entry.path, _not_regular(entry.path, status.st_mode))
            continue
        identity = (status.st_dev, status.st_ino)
        if any(identity == ancestor for _, ancestor in stack):
            yield Item(entry.path, _failure(entry.path, WALK_FAILED, "the directory contains itself"))
            continue
        try:
            entries = _sorted_entries(entry.path)
        except OSError as error:
            yield Item(entry.path, _walk_failed(entry.path, "cannot list the directory", error))
            continue
        stack.append((iter(entries), identity))


@functools.lru_cache(maxsize=None)
def _message(reason: zelvora.Failure) -> str:
    return str(zelvora.ImportListError(reason))  # without a path: the reason's text alone


def _read(path: str) -> Any:
    """The file's zelvora.Image, or its failure's record."""
    try:
        return zelvora.read(path)
    except zelvora.ImportListError as error:
        message = _message(error.reason)
        reason = getattr(error, "strerror", None)  # a file not opened: the system's why
        return _failure(path, error.reason.name, f"{message}: {reason}" if reason else message)
    except MemoryError:
        return _failure(path, OUT_OF_MEMORY, "out of memory")


def _layout(image: Any) -> str:
    return _LAYOUTS.get(image.layout.name, image.layout.name)


def _record(path: str) -> dict[str, Any]:
    """One file's result, as its JSON line has it."""
    image = _read(path)
    if isinstance(image, dict):
        return image
    return {
        "path": path,
        "layout": _layout(image),
        "imphash": image.imphash,
        "imports": [dict(zip(_FIELDS, entry)) for entry in image.imports],
        "delay_imports": [dict(zip(_FIELDS, entry)) for entry in image.delay_imports],
    }


def _records(items: Sequence[Item]) -> Chunk:
    records = [item.done if item.done is not None else _record(item.path) for item in items]
    return Chunk(records, len(records), sum("error" in record for record in records))


def _imports_json(imports: list[Any]) -> str:
    """A list of imports as JSON, as json.dumps writes the records' dicts, three times as
    fast: no dict per import, and each module's name quoted once."""
    quoted: dict[str, str] = {}

    def one(entry: Any) -> str:
        module, name, ordinal, hint, iat_rva = entry
        text = quoted.get(module)
        if text is None:
            text = quoted[module] = _quote(module)
        return (f'{{"module":{text},"name":{"null" if name is None else _quote(name)},'
                f'"ordinal":{"null" if ordinal is None else ordinal},"hint":{"null" if hint is None else hint},'
                f'"iat_rva":{iat_rva}}}')

    return "[" + ",".join(map(one, imports)) + "]"


def _json_line(path: str) -> tuple[str, bool]:
    """The file's JSON line, and whether it is a failure's."""
    image = _read(path)
    if isinstance(image, dict):
        return json.dumps(image, separators=(",", ":")), True
    return (f'{{"path":{_quote(path)},"layout":"{_layout(image)}","imphash":"{image.imphash}",'
            f'"imports":{_imports_json(image.imports)},"delay_imports":{_imports_json(image.delay_imports)}}}'), False


def _json_lines(items: Sequence[Item]) -> Chunk:
    lines = []
    failures = 0
    for item in items:
        if item.done is not None:
            line, failed = json.dumps(item.done, separators=(",", ":")), True
        else:
            line, failed = _json_line(item.path)
        lines.append(line)
        failures += failed
    # ASCII only: a lone surrogate of a name that is not UTF-8 is a \udcXX escape.
    return Chunk(("\n".join(lines) + "\n").encode("ascii"), len(lines), failures)


def _escaped(path: str) -> bytes:
    """A path's bytes in a line of --imphash: a backslash and a newline escaped."""
    return os.fsencode(path).replace(b"\\", b"\\\\").replace(b"\n", b"\\n")


def _imphash_lines(items: Sequence[Item]) -> Chunk:
    lines = []
    failures = 0
    for item in items:
        digest = "-"
        if item.done is None:
            try:
                digest = zelvora.imphash(item.path)
            except (zelvora.ImportListError, MemoryError):
                pass
        if digest == "-":
            failures += 1
        lines.append(digest.encode("ascii") + b"\t" + _escaped(item.path) + b"\n")
    return Chunk(b"".join(lines), len(lines), failures)


def _batches(items: Iterable[Item], size: int) -> Iterator[list[Item]]:
    batch: list[Item] = []
    for item in items:
        batch.append(item)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


def _in_order(submit: Callable[[list[Item]], Any], result: Callable[[Any], Chunk], items: Iterable[Item],
              batch: int, window: int) -> Iterator[Chunk]:
    """The tasks' results in the walk's order, at most `window` tasks in flight."""
    pending: collections.deque[Any] = collections.deque()
    for chunk in _batches(items, batch):
        pending.append(submit(chunk))
        if len(pending) >= window:
            yield result(pending.popleft())
    while pending:
        yield result(pending.popleft())


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class WorkerDied(Exception):
    """A worker process ended before it sent the results of its files (killed, or crashed)."""


def _serve(batches: Any, chunks: Any, work: Callable[[Sequence[Item]], Chunk], inherited: list[Any]) -> None:
    """A worker process: batches in, their chunks out, until None comes."""
    # Ctrl+C reaches every process of the terminal's group: the parent alone answers it,
    # and ends the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for other in inherited:
        other.close()  # the parent's ends of the earlier workers' pipes: theirs to close alone
    try:
        while True:
            batch = batches.recv()
            if batch is None:
                return
            chunk = work(batch)
            if isinstance(chunk.output, bytes):
                # Lines as they are, behind their counts: no pickle to copy them once more.
                chunks.send_bytes(_COUNTS.pack(chunk.files, chunk.failures) + chunk.output)
            else:
                chunks.send(chunk)
    except (EOFError, OSError):
        return  # the parent is gone


def _read_exactly(descriptor: int, view: memoryview) -> None:
    while view:
        got = os.readv(descriptor, [view])
        if got == 0:
            raise EOFError
        view = view[got:]


def _message_of(descriptor: int) -> bytearray:
    """One message that Connection.send_bytes sent, read into one buffer: recv_bytes would
    copy it twice more, and this process's copies are what two workers wait for."""
    header = bytearray(4)
    _read_exactly(descriptor, memoryview(header))
    size = _SIZE.unpack(header)[0]
    if size == -1:  # a message of 2 GiB or more: the size follows in 8 bytes
        header = bytearray(8)
        _read_exactly(descriptor, memoryview(header))
        size = _LARGE_SIZE.unpack(header)[0]
    data = bytearray(size)
    _read_exactly(descriptor, memoryview(data))
    return data


def _run_processes(work: Callable[[Sequence[Item]], Chunk], items: Iterable[Item],
                   jobs: int) -> Generator[Chunk, None, None]:
    """The chunks from `jobs` worker processes, started at once.

    Batch i goes to worker i mod jobs and its chunk is taken back from there in the same
    order, so the order needs no bookkeeping, and a pipe to each worker is all there is:
    no thread in this process, whose wake-ups cost more on a virtual machine than the
    pipes' writes (a process pool's threads and futures took more time than the reads).
    """
    # fork, cheap and with zelvora loaded, only while this is the process's one thread: a
    # fork copies no other thread, and a lock that one of them held would stay locked.
    forks = threading.active_count() == 1
    context: Any = multiprocessing.get_context("fork" if forks else "forkserver")
    # The objects a fork inherits are kept out of the collector's walks, which would write to
    # each of them and so copy every page of the heap into every worker.
    gc.freeze()
    to_workers: list[Any] = []
    connections: list[Any] = []  # from the workers
    workers: list[Any] = []
    try:
        for _ in range(jobs):
            batches_in, to_worker = context.Pipe(duplex=False)
            from_worker, chunks_out = context.Pipe(duplex=False)
            # Room for many chunks, so that a worker goes on while this process is not
            # scheduled (a pipe holds 64 KiB, a batch's lines some 45 KiB).
            with contextlib.suppress(OSError):
                fcntl.fcntl(chunks_out.fileno(), _F_SETPIPE_SZ, 1 << 20)
            inherited = to_workers + connections if forks else []
            worker = context.Process(target=_serve, args=(batches_in, chunks_out, work, inherited),
                                     name="zelvora-scan", daemon=True)
            worker.start()
            batches_in.close()
            chunks_out.close()
            to_workers.append(to_worker)
            connections.append(from_worker)
            workers.append(worker)
    finally:
        gc.unfreeze()

    def chunks() -> Generator[Chunk, None, None]:
        window = _WINDOW_PER_PROCESS * jobs
        sent = received = 0

        def died(index: int) -> WorkerDied:
            workers[index].join()
            return WorkerDied(f"a worker process ended (status {workers[index].exitcode}) before its files "
                              "were read")

        def receive() -> Chunk:
            try:
                if work is _records:
                    return cast(Chunk, connections[received % jobs].recv())
                data = _message_of(connections[received % jobs].fileno())
            except (EOFError, OSError):
                raise died(received % jobs) from None
            files, failures = _COUNTS.unpack_from(data)
            return Chunk(memoryview(data)[_COUNTS.size:], files, failures)

        done = False
        try:
            for batch in _batches(items, _BATCH):
                try:
                    to_workers[sent % jobs].send(batch)
                except OSError:
                    raise died(sent % jobs) from None
                sent += 1
                if sent - received == window:
                    yield receive()
                    received += 1
            while received < sent:
                yield receive()
                received += 1
            done = True
        finally:
            for connection, worker in zip(to_workers, workers):
                if done:
                    try:
                        connection.send(None)
                    except OSError:
                        pass  # a worker already gone
                else:
                    worker.terminate()  # ended early: what the workers read is not wanted
            for connection, back, worker in zip(to_workers, connections, workers):
                worker.join()
                connection.close()
                back.close()

    return chunks()


def _run_locally(work: Callable[[Sequence[Item]], Chunk], items: Iterable[Item], jobs: int,
                 processes: bool) -> Generator[Chunk, None, None]:
    """The chunks, read here (jobs 1), by worker processes started at once, or by threads;
    the pool ends with the generator (its end or its close())."""
    if jobs == 1:
        return (work(chunk) for chunk in _batches(items, _BATCH))
    if processes:
        return _run_processes(work, items, jobs)
    pool = concurrent.futures.ThreadPoolExecutor(jobs, thread_name_prefix="zelvora-scan")

    def result(future: concurrent.futures.Future[Chunk]) -> Chunk:
        return future.result()

    def chunks() -> Generator[Chunk, None, None]:
        try:
            yield from _in_order(lambda chunk: pool.submit(work, chunk), result, items, _BATCH,
                                 _WINDOW_PER_THREAD * jobs)
        finally:
            pool.shutdown(wait=True, cancel_futures=True)

    return chunks()


def _run_dask(work: Callable[[Sequence[Item]], Chunk], items: Iterable[Item], scheduler: Any,
              jobs: int) -> Generator[Chunk, None, None]:
    import logging

    # Dask's calls are untyped: the module as Any.
    distributed: Any = importlib.import_module("dask.distributed")
    with contextlib.ExitStack() as stack:
        if isinstance(scheduler, distributed.Client):
            client = scheduler
        elif scheduler == "local":
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=jobs, threads_per_worker=1, processes=True, dashboard_address=None,
                silence_logs=logging.ERROR))
            client = stack.enter_context(distributed.Client(cluster))
        else:
            client = stack.enter_context(distributed.Client(scheduler))
        threads = max(1, sum(client.nthreads().values()))

        def result(future: Any) -> Chunk:
            return cast(Chunk, future.result())

        # pure=False: two batches of the same paths are two tasks, read twice.
        yield from _in_order(lambda chunk: client.submit(work, chunk, pure=False), result, items, _DASK_BATCH,
                             _WINDOW_PER_THREAD * threads)


def _run(work: Callable[[Sequence[Item]], Chunk], paths: Iterable[str], jobs: Optional[int],
         scheduler: Any, processes: bool = True) -> Generator[Chunk, None, None]:
    jobs = jobs or _cores()
    if jobs < 1:
        raise ValueError(f"jobs must be 1 or more, not {jobs}")
    if scheduler is None:
        return _run_locally(work, walk(paths), jobs, processes)
    return _run_dask(work, walk(paths), scheduler, jobs)


def scan(paths: Iterable[str | bytes | os.PathLike[str] | os.PathLike[bytes]], *, jobs: Optional[int] = None,
         scheduler: Any = None, processes: bool = True) -> Iterator[dict[str, Any]]:
    """What every file under `paths` imports: one dict per file, in the walk's order (see walk).

    A read image: {"path", "layout" ("PE32" or "PE32+"), "imphash", "imports",
    "delay_imports"}, each import a dict of an Import's fields. A failure: {"path", "error"
    (a Failure's name, or WALK_FAILED, NOT_REGULAR, OUT_OF_MEMORY), "message"}. Paths are str,
    os.fsdecode's (bytes that are not UTF-8 as lone surrogates: os.fsencode gives them back).

    jobs: how many read at once (default: one per core the process may run on); 1 reads in
    this thread. processes: with jobs above 1, worker processes (True), or threads of this
    process (False), which the interpreter's lock lets build the records only one at a time.
    scheduler: None (this machine), "local" (a Dask LocalCluster of `jobs` worker processes),
    a scheduler's address, or a dask.distributed.Client. The results stream: only a bounded
    window of them is held.
    """
    for chunk in _run(_records, (os.fsdecode(path) for path in paths), jobs, scheduler, processes):
        yield from chunk.output


class _Progress:
    """The progress bar on standard error: files done, files per second, failures, and once a
    second walk has counted the files (on a thread of its own), the total and the time left."""

    def __init__(self, paths: Sequence[str]) -> None:
        tqdm: Any = importlib.import_module("tqdm")  # untyped, as Any
        self.bar = tqdm.tqdm(file=sys.stderr, unit=" files", dynamic_ncols=True, smoothing=0.1)
        self.failures = 0
        self.bar.set_postfix_str("0 failed", refresh=False)
        self.counted: Optional[int] = None
        self.stop = threading.Event()
        self.counter = threading.Thread(target=self._count, args=(paths,), daemon=True)
        self.counter.start()

    def _count(self, paths: Sequence[str]) -> None:
        count = 0
        for _ in walk(paths):
            if self.stop.is_set():
                return
            count += 1
        self.counted = count

    def update(self, chunk: Chunk) -> None:
        if self.counted is not None and self.bar.total is None:
            self.bar.total = self.counted
        self.failures += chunk.failures
        self.bar.set_postfix_str(f"{self.failures} failed", refresh=False)
        self.bar.update(chunk.files)

    def close(self) -> None:
        self.stop.set()
        self.bar.close()


EPILOG = r"""
output:
  One line per file, a JSON object (JSON Lines), in the walk's order: each directory's
  entries sorted by their names' bytes, a subdirectory's files at its place.
    {"path":"a.dll","layout":"PE32+","imphash":"0123...","imports":[{"module":"KERNEL32.dll",
     "name":"ExitProcess","ordinal":null,"hint":372,"iat_rva":8192},...],"delay_imports":[]}
    {"path":"notes.txt","error":"NO_DOS_SIGNATURE","message":"no MZ signature"}
  "imphash" is "" for an image that imports nothing. "error" is a zelvora.Failure's name,
  or one of the walk's own: WALK_FAILED (a directory that cannot be listed or that contains
  itself), NOT_REGULAR (a FIFO, socket or device in a tree: never opened), OUT_OF_MEMORY.
  Texts are the file's bytes one character per byte (Latin-1). The output is ASCII: a path
  holding bytes that are not UTF-8 has each such byte as a \udcXX escape (Python's
  surrogateescape), so that in Python os.fsencode(json.loads(line)["path"]) gives the path's
  bytes back exactly.
  With --imphash: "IMPHASH<TAB>PATH" lines, "-" for a failure, an empty field for an image
  that imports nothing; the path as its bytes, a backslash written \\ and a newline \n.

  Symbolic links are followed only when named; in a tree they are skipped.

exit status:
  0 every file was read; 1 some could not be (their lines say why); 2 a usage error, no
  scheduler reached, a worker process killed, or standard output could not be written. A
  closed pipe (| head) ends the scan quietly by SIGPIPE, as it ends any Unix tool.

examples:
  zelvora-scan /usr/lib/x86_64-linux-gnu/wine > wine.jsonl
  zelvora-scan --imphash samples/ | cut -f1 | sort | uniq -c | sort -rn | head
  zelvora-scan --scheduler local --jobs 4 samples/
  zelvora-scan --scheduler tcp://scheduler.example:8786 /shared/samples
"""


def _parser() -> argparse.ArgumentParser:
    def jobs(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = 0
        if value < 1:
            raise argparse.ArgumentTypeError(f"not a number of 1 or more: {text!r}")
        return value

    parser = argparse.ArgumentParser(
        prog="zelvora-scan", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EPILOG,
        description="Lists what every file under each PATH imports: the files named, and every regular\n"
                    "file of the directories named, walked recursively. Files are only read, never\n"
                    "loaded or run; each file's line comes out in a fixed order, whatever --jobs is.")
    parser.add_argument("paths", metavar="PATH", nargs="+", help="a file or a directory")
    parser.add_argument("--imphash", action="store_true",
                        help='write "IMPHASH<TAB>PATH" lines instead of JSON (for sort | uniq -c)')
    parser.add_argument("-j", "--jobs", type=jobs, default=None, metavar="N",
                        help="read with N worker processes (default: one per core, here %d; 1 reads in "
                             "this process); with --scheduler local, a cluster of N" % _cores())
    parser.add_argument("--threads", action="store_true",
                        help="with --jobs above 1: threads of this process instead of worker processes "
                             "(Python's lock lets only one of them build records at a time)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar (there is one only when standard error is a terminal)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="read on a Dask cluster (python3-distributed): a scheduler's address, e.g. "
                             "tcp://host:8786, whose workers have zelvora and the same paths; or 'local' "
                             "for a LocalCluster of --jobs worker processes on this machine")
    return parser


class _OutputFailed(Exception):
    """Standard output could not be written: a full disk, an I/O error, a closed descriptor."""


def _write(output: Any, data: bytes) -> None:
    try:
        output.write(data)
        if not data:
            output.flush()
    except BrokenPipeError:
        raise
    except (OSError, ValueError) as error:
        raise _OutputFailed(getattr(error, "strerror", None) or error) from error


def _die_of_sigpipe() -> None:
    """Ends the process as SIGPIPE ends a Unix tool whose reader has gone: no message."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())  # the interpreter's last flush must not fail
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command zelvora-scan; returns its exit status."""
    parser = _parser()
    options = parser.parse_args(argv)
    if sys.stdout is None:
        print("zelvora-scan: no standard output", file=sys.stderr)
        return 2
    if options.scheduler is not None:
        try:
            importlib.import_module("dask.distributed")
        except ImportError:
            parser.error("--scheduler needs Dask's distributed scheduler (python3-distributed)")
    output = sys.stdout.buffer
    work = _imphash_lines if options.imphash else _json_lines
    failures = 0
    try:
        # The pool first: its processes are forked before the progress bar's threads exist.
        chunks = _run(work, options.paths, options.jobs, options.scheduler, not options.threads)
        progress = None
        try:
            if not options.quiet and sys.stderr is not None and sys.stderr.isatty():
                try:
                    progress = _Progress(options.paths)
                except ImportError:
                    pass  # no tqdm: no bar
            for chunk in chunks:
                _write(output, chunk.output)
                failures += chunk.failures
                if progress is not None:
                    progress.update(chunk)
            _write(output, b"")
        finally:
            chunks.close()  # the pool or the cluster shut down, whatever ended the loop
            if progress is not None:
                progress.close()
    except BrokenPipeError:
        _die_of_sigpipe()
    except _OutputFailed as failed:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())  # no second try at exit
        print(f"zelvora-scan: cannot write standard output: {failed}", file=sys.stderr)
        return 2
    except (OSError, WorkerDied) as error:  # the scheduler not reached, a worker killed
        print(f"zelvora-scan: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    return 1 if failures else 0
