"""zelvora-scan: what every file under the given paths imports (and exports), as JSON Lines.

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
import collections
import concurrent.futures
import contextlib
import errno
import fcntl
import functools
import gc
import importlib
import itertools
import json
import json.encoder
import multiprocessing
import os
import resource
import signal
import stat
import struct
import sys
import threading
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from multiprocessing.reduction import ForkingPickler
from types import FrameType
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
_F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux's; Python names them from 3.10 on
_F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)
_PAGE = resource.getpagesize()
# A worker's chunk of lines: its files, failures and files skipped, then the lines.
_COUNTS = struct.Struct("=III")
# multiprocessing.Connection's framing of a message: its size, big-endian.
_SIZE = struct.Struct("!i")
_LARGE_SIZE = struct.Struct("!Q")
# Descriptors that a scan holds beside those of its workers: the walk's listings, a fork
# server's, the file read here, the modules imported late. A worker process's: the ends of
# its two pipes in this process and of the pipe that tells when it ends.
_DESCRIPTORS_RESERVED = 16
_DESCRIPTORS_PER_PROCESS = 4
_DESCRIPTORS_PER_THREAD = 2  # the file it reads, opened twice while a lease is waited for


class Item(NamedTuple):
    """One path of the walk: a file to read (done None), or a failure found by the walk."""

    path: str
    done: Optional[dict[str, Any]]


class Chunk(NamedTuple):
    """What a task gives back: its files' output, how many, how many failed, how many were
    skipped as no PE image."""

    output: Any
    files: int
    failures: int
    skipped: int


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


def _not_an_image(path: str, reason: zelvora.Failure) -> bool:
    """Whether a file that the reader refused for `reason` does not begin with "MZ", and so is
    no PE image at all. The reader says so for a file of one byte or more; an empty file it
    calls NOT_MAPPED, as it does a file that was no longer regular when it was opened."""
    if reason is zelvora.Failure.NO_DOS_SIGNATURE:
        return True
    if reason is not zelvora.Failure.NOT_MAPPED:
        return False
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return False
    return stat.S_ISREG(status.st_mode) and status.st_size == 0


def _reason_text(error: zelvora.ImportListError) -> str:
    message = _message(error.reason)
    reason = getattr(error, "strerror", None)  # a file not opened: the system's why
    return f"{message}: {reason}" if reason else message


def _refused(path: str, error: zelvora.ImportListError) -> dict[str, Any]:
    """The record of a file that the reader refused; "skipped" when it is no PE image."""
    record = _failure(path, error.reason.name, _reason_text(error))
    if _not_an_image(path, error.reason):
        record["skipped"] = True
    return record


def _read(path: str) -> Any:
    """The file's zelvora.Image, or its failure's record."""
    try:
        return zelvora.read(path)
    except zelvora.ImportListError as error:
        return _refused(path, error)
    except MemoryError:
        return _failure(path, OUT_OF_MEMORY, "out of memory")


def _layout(image: Any) -> str:
    return _LAYOUTS.get(image.layout.name, image.layout.name)


def _machine(image: Any) -> str:
    """The COFF header's Machine by its name ("X64", "X86", ...; "0x1234" for one unnamed), as
    the layout is written by its name."""
    return cast(str, image.machine.name)


def _read_exports(path: str) -> Any:
    """The file's zelvora.Exports, or its failure's (error, message): the file was read for
    its imports already, so a failure here is the export directory's alone."""
    try:
        return zelvora.read_exports(path)
    except zelvora.ImportListError as error:
        return error.reason.name, _reason_text(error)
    except MemoryError:
        return OUT_OF_MEMORY, "out of memory"


def _exports_record(path: str) -> dict[str, Any]:
    """The keys that --exports adds to an image's record: "exports" and "exphash", or
    "exports_error" and "exports_message"."""
    exports = _read_exports(path)
    if isinstance(exports, tuple):
        return {"exports_error": exports[0], "exports_message": exports[1]}
    return {"exports": [{"ordinal": entry.ordinal, "name": entry.name, "names": list(entry.names),
                         "rva": entry.rva, "forwarder": entry.forwarder} for entry in exports.exports],
            "exphash": exports.exphash}


def _delay_failure(image: Any) -> Optional[zelvora.Failure]:
    """Why the delay-load directory of an image read could not be, or None: its ordinary
    imports are read all the same."""
    return cast(Optional[zelvora.Failure], getattr(image, "delay_imports_failure", None))


def _record(path: str, exports: bool = False) -> dict[str, Any]:
    """One file's result, as its JSON line has it."""
    image = _read(path)
    if isinstance(image, dict):
        return image
    record = {
        "path": path,
        "layout": _layout(image),
        "imphash": image.imphash,
        "imports": [dict(zip(_FIELDS, entry)) for entry in image.imports],
        "delay_imports": [dict(zip(_FIELDS, entry)) for entry in image.delay_imports],
    }
    failure = _delay_failure(image)
    if failure is not None:
        record["delay_imports_error"] = failure.name
        record["delay_imports_message"] = _message(failure)
    record["machine"] = _machine(image)
    if exports:
        record.update(_exports_record(path))
    return record


def _counted(records: Sequence[dict[str, Any]]) -> tuple[int, int]:
    """How many of the records are failures, and how many files skipped as no PE image."""
    skipped = sum("skipped" in record for record in records)
    return sum("error" in record for record in records) - skipped, skipped


def _records(items: Sequence[Item], exports: bool = False) -> Chunk:
    records = [item.done if item.done is not None else _record(item.path, exports) for item in items]
    return Chunk(records, len(records), *_counted(records))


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


def _exports_json(path: str) -> str:
    """The keys that --exports adds to an image's line, with their leading comma, as
    json.dumps writes _exports_record's."""
    exports = _read_exports(path)
    if isinstance(exports, tuple):
        return f',"exports_error":"{exports[0]}","exports_message":{_quote(exports[1])}'

    def one(entry: Any) -> str:
        ordinal, name, names, rva, forwarder = entry
        # Most functions have one name: quoted once for both keys.
        if name is None:
            name_text = "null"
            names_text = ",".join(map(_quote, names))
        else:
            name_text = _quote(name)
            names_text = name_text if len(names) == 1 else ",".join(map(_quote, names))
        return (f'{{"ordinal":{ordinal},"name":{name_text},"names":[{names_text}],"rva":{rva},'
                f'"forwarder":{"null" if forwarder is None else _quote(forwarder)}}}')

    return f',"exports":[{",".join(map(one, exports.exports))}],"exphash":"{exports.exphash}"'


def _json_line(path: str, exports: bool = False) -> tuple[str, Optional[dict[str, Any]]]:
    """The file's JSON line, and its failure's record (None for an image read)."""
    image = _read(path)
    if isinstance(image, dict):
        return json.dumps(image, separators=(",", ":")), image
    failure = _delay_failure(image)
    delay_failure = "" if failure is None else (
        f',"delay_imports_error":"{failure.name}","delay_imports_message":{_quote(_message(failure))}')
    return (f'{{"path":{_quote(path)},"layout":"{_layout(image)}","imphash":"{image.imphash}",'
            f'"imports":{_imports_json(image.imports)},"delay_imports":{_imports_json(image.delay_imports)}'
            f'{delay_failure},"machine":"{_machine(image)}"{_exports_json(path) if exports else ""}}}'), None


def _json_lines(items: Sequence[Item], every_file: bool = False, exports: bool = False) -> Chunk:
    """The items' lines; of files that are no PE image, only with `every_file`; with `exports`,
    each image's exports too."""
    lines = []
    failures = skipped = 0
    for item in items:
        failure: Optional[dict[str, Any]] = item.done
        if failure is not None:
            line = json.dumps(failure, separators=(",", ":"))
        else:
            line, failure = _json_line(item.path, exports)
        if failure is not None and "skipped" in failure:
            skipped += 1
            if not every_file:
                continue
        elif failure is not None:
            failures += 1
        lines.append(line)
    # ASCII only: a lone surrogate of a name that is not UTF-8 is a \udcXX escape.
    return Chunk("".join(line + "\n" for line in lines).encode("ascii"), len(items), failures, skipped)


def _escaped(path: str) -> bytes:
    """A path's bytes in a line of --imphash or --exphash: a backslash and a newline escaped."""
    return os.fsencode(path).replace(b"\\", b"\\\\").replace(b"\n", b"\\n")


def _hash_lines(items: Sequence[Item], every_file: bool = False,
                hash_of: Callable[[str], str] = zelvora.imphash) -> Chunk:
    """The items' "HASH<TAB>PATH" lines, of zelvora.imphash or zelvora.exphash."""
    lines = []
    failures = skipped = 0
    for item in items:
        digest = "-"
        not_an_image = False
        if item.done is None:
            try:
                digest = hash_of(item.path)
            except zelvora.ImportListError as error:
                not_an_image = _not_an_image(item.path, error.reason)
            except MemoryError:
                pass
        if not_an_image:
            skipped += 1
            if not every_file:
                continue
        elif digest == "-":
            failures += 1
        lines.append(digest.encode("ascii") + b"\t" + _escaped(item.path) + b"\n")
    return Chunk(b"".join(lines), len(items), failures, skipped)


def _batches(items: Iterable[Item], size: int) -> Iterator[list[Item]]:
    batch: list[Item] = []
    for item in items:
        batch.append(item)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


def _in_order(submit: Callable[[list[Item]], Any], result: Callable[[Any], Chunk], batches: Iterator[list[Item]],
              window: int, end: Callable[[bool], None]) -> Generator[Chunk, None, None]:
    """The tasks' results in the walk's order, at most `window` tasks in flight, the first
    ones submitted at once. `end(done)` is called when the generator ends or is closed: done,
    whether every result was taken."""
    pending: collections.deque[Any] = collections.deque()

    def fill() -> None:
        for batch in itertools.islice(batches, window - len(pending)):
            pending.append(submit(batch))

    try:
        fill()
    except BaseException:
        end(False)
        raise

    def results() -> Generator[Chunk, None, None]:
        done = False
        try:
            while pending:
                chunk = result(pending.popleft())
                fill()  # before the chunk goes out: the workers go on meanwhile
                yield chunk
            done = True
        finally:
            end(done)

    return results()


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _jobs(jobs: Optional[int]) -> int:
    jobs = jobs or _cores()
    if jobs < 1:
        raise ValueError(f"jobs must be 1 or more, not {jobs}")
    return jobs


def _open_files_limit() -> int:
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def _jobs_within_open_files_limit(jobs: int, processes: bool) -> int:
    """As many of `jobs` workers as the open-files limit leaves descriptors for; 1 (reading in
    this process) when that is fewer than 2."""
    limit = _open_files_limit()
    if jobs <= 1 or limit == resource.RLIM_INFINITY:
        return jobs
    try:
        in_use = len(os.listdir("/proc/self/fd")) - 1  # less the listing's own
    except OSError as error:
        return 1 if error.errno == errno.EMFILE else jobs  # no /proc: the limit is not checked
    each = _DESCRIPTORS_PER_PROCESS if processes else _DESCRIPTORS_PER_THREAD
    room = (limit - in_use - _DESCRIPTORS_RESERVED) // each
    return min(jobs, room) if room >= 2 else 1


class WorkerDied(Exception):
    """A worker process ended before it sent the results of its files (killed, or crashed)."""


def _serve(batches: Any, chunks: Any, work: Callable[[Sequence[Item]], Chunk], inherited: list[Any]) -> None:
    """A worker process: batches in, their chunks out, until None comes."""
    # Ctrl+C reaches every process of the terminal's group: the parent alone answers it,
    # and ends the workers. SIGTERM ends a worker (a fork copies the parent's handler).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    # The parent's ends of this worker's pipes and of the earlier workers': with them closed,
    # a parent that is gone, even killed, is an end of file or EPIPE here, and the worker
    # ends. Standard output is the parent's alone, so that its reader sees the end with it.
    for other in inherited:
        other.close()
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    try:
        while True:
            batch = batches.recv()
            if batch is None:
                return
            chunk = work(batch)
            if isinstance(chunk.output, bytes):
                # Lines as they are, behind their counts: no pickle to copy them once more.
                chunks.send_bytes(_COUNTS.pack(chunk.files, chunk.failures, chunk.skipped) + chunk.output)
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


def _pipe_room(size: int) -> int:
    """What a message of `size` bytes may take of a pipe: its header and data written apart
    (Connection.send_bytes writes a large one so), each starting a page of its own."""
    return (size + _SIZE.size + _PAGE - 1) // _PAGE * _PAGE + _PAGE


class _Worker:
    """A worker process, its pipes seen from this process, and what is in flight to it: the
    room of each batch sent whose chunk has not been taken yet."""

    def __init__(self, context: Any, work: Callable[[Sequence[Item]], Chunk], forks: bool,
                 earlier: list[_Worker]) -> None:
        batches_in, self.to_worker = context.Pipe(duplex=False)
        self.from_worker, chunks_out = context.Pipe(duplex=False)
        # Room for many chunks, so that a worker goes on while this process is not
        # scheduled (a pipe holds 64 KiB, a batch's lines some 45 KiB); and for many
        # batches, since this process sends a worker no more than its pipe holds.
        for end in (chunks_out, self.to_worker):
            with contextlib.suppress(OSError):
                fcntl.fcntl(end.fileno(), _F_SETPIPE_SZ, 1 << 20)
        try:
            self.room = fcntl.fcntl(self.to_worker.fileno(), _F_GETPIPE_SZ)
        except OSError:
            self.room = 1 << 16  # Linux's size of a pipe
        self.in_flight: collections.deque[int] = collections.deque()
        self.bytes_in_flight = 0
        # A fork inherits every descriptor of this process: the worker closes those it must
        # not hold.
        inherited = [end for worker in (*earlier, self) for end in (worker.to_worker, worker.from_worker)
                     if forks]
        self.process = context.Process(target=_serve, args=(batches_in, chunks_out, work, inherited),
                                       name="zelvora-scan", daemon=True)
        try:
            self.process.start()
        finally:
            batches_in.close()
            chunks_out.close()

    def fits(self, size: int) -> bool:
        """Whether a batch of `size` bytes can be sent without waiting: it fits in the pipe
        beside those in flight, or none is, and the worker is reading (or about to)."""
        return not self.in_flight or self.bytes_in_flight + _pipe_room(size) <= self.room

    def send(self, data: Any) -> None:
        self.to_worker.send_bytes(data)
        self.in_flight.append(_pipe_room(len(data)))
        self.bytes_in_flight += self.in_flight[-1]

    def taken(self) -> None:
        self.bytes_in_flight -= self.in_flight.popleft()

    def died(self) -> WorkerDied:
        self.process.join()
        return WorkerDied(f"a worker process ended (status {self.process.exitcode}) before its files were read")

    def end(self, done: bool) -> None:
        if done:
            with contextlib.suppress(OSError):  # a worker already gone
                self.to_worker.send(None)  # nothing in flight: the pipe is empty
        else:
            # Ended early: what the worker reads is not wanted. SIGKILL: a SIGTERM that
            # comes to a worker just forked, before the interpreter has set up its signals
            # there, is lost.
            self.process.kill()

    def close(self) -> None:
        self.process.join()
        self.to_worker.close()
        self.from_worker.close()


def _run_processes(work: Callable[[Sequence[Item]], Chunk], batches: Iterator[list[Item]],
                   jobs: int) -> Generator[Chunk, None, None]:
    """The chunks from `jobs` worker processes, started at once.

    Batch i goes to worker i mod jobs and its chunk is taken back from there in the same
    order, so the order needs no bookkeeping, and a pipe each way to each worker is all there
    is: no thread in this process, whose wake-ups cost more on a virtual machine than the
    pipes' writes (a process pool's threads and futures gave two workers 1.0 to 1.3 times
    the files per second of one, these pipes 1.5 to 1.6: docs/scanner.md). This process
    never waits to send while a worker may wait to send it a chunk: a batch goes to a worker
    only when it fits in the pipe beside those in flight to it, or when none is in flight;
    else the chunks due are taken first.
    """
    # fork, cheap and with zelvora loaded, only while this is the process's one thread: a
    # fork copies no other thread, and a lock that one of them held would stay locked.
    forks = threading.active_count() == 1
    context: Any = multiprocessing.get_context("fork" if forks else "forkserver")
    workers: list[_Worker] = []

    def end(done: bool) -> None:
        for worker in workers:
            worker.end(done)
        for worker in workers:
            worker.close()

    # The objects a fork inherits are kept out of the collector's walks, which would write to
    # each of them and so copy every page of the heap into every worker.
    gc.freeze()
    try:
        for _ in range(jobs):
            workers.append(_Worker(context, work, forks, workers))
    except BaseException:
        end(False)
        raise
    finally:
        gc.unfreeze()

    def chunks() -> Generator[Chunk, None, None]:
        window = _WINDOW_PER_PROCESS * jobs
        sent = received = 0

        def receive() -> Chunk:
            worker = workers[received % jobs]
            try:
                if getattr(work, "func", work) is _records:  # dicts, pickled; else lines
                    chunk = cast(Chunk, worker.from_worker.recv())
                else:
                    data = _message_of(worker.from_worker.fileno())
                    chunk = Chunk(memoryview(data)[_COUNTS.size:], *_COUNTS.unpack_from(data))
            except (EOFError, OSError):
                raise worker.died() from None
            worker.taken()
            return chunk

        done = False
        try:
            for batch in batches:
                worker = workers[sent % jobs]
                data = ForkingPickler.dumps(batch)
                while sent - received >= window or not worker.fits(len(data)):
                    yield receive()
                    received += 1
                try:
                    worker.send(data)
                except OSError:
                    raise worker.died() from None
                sent += 1
            while received < sent:
                yield receive()
                received += 1
            done = True
        finally:
            end(done)

    return chunks()


def _run_locally(work: Callable[[Sequence[Item]], Chunk], batches: Iterator[list[Item]], jobs: int,
                 processes: bool) -> Generator[Chunk, None, None]:
    """The chunks, read here (jobs 1), by worker processes started at once, or by threads;
    the pool ends with the generator (its end or its close())."""
    if jobs <= 1:
        return (work(batch) for batch in batches)
    if processes:
        return _run_processes(work, batches, jobs)
    pool = concurrent.futures.ThreadPoolExecutor(jobs, thread_name_prefix="zelvora-scan")

    def result(future: concurrent.futures.Future[Chunk]) -> Chunk:
        return future.result()

    return _in_order(lambda batch: pool.submit(work, batch), result, batches, _WINDOW_PER_THREAD * jobs,
                     lambda done: pool.shutdown(wait=True, cancel_futures=True))


def _run_dask(work: Callable[[Sequence[Item]], Chunk], batches: Iterator[list[Item]], scheduler: Any,
              jobs: int) -> Generator[Chunk, None, None]:
    import logging

    # Dask's calls are untyped: the module as Any.
    distributed: Any = importlib.import_module("dask.distributed")
    with contextlib.ExitStack() as stack:
        if isinstance(scheduler, distributed.Client):
            client = scheduler
        elif scheduler == "local":
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=max(1, jobs), threads_per_worker=1, processes=True, dashboard_address=None,
                silence_logs=logging.ERROR))
            client = stack.enter_context(distributed.Client(cluster))
        else:
            client = stack.enter_context(distributed.Client(scheduler))
        threads = max(1, sum(client.nthreads().values()))

        def result(future: Any) -> Chunk:
            return cast(Chunk, future.result())

        # pure=False: two batches of the same paths are two tasks, read twice.
        yield from _in_order(lambda batch: client.submit(work, batch, pure=False), result, batches,
                             _WINDOW_PER_THREAD * threads, lambda done: None)


def _run(work: Callable[[Sequence[Item]], Chunk], paths: Iterable[str], jobs: int, scheduler: Any,
         processes: bool = True) -> Generator[Chunk, None, None]:
    batches = _batches(walk(paths), _BATCH if scheduler is None else _DASK_BATCH)
    # No more workers than batches: a scan of a single batch reads in this process.
    first = list(itertools.islice(batches, jobs))
    batches = itertools.chain(first, batches)
    jobs = min(jobs, len(first))
    if scheduler is None:
        return _run_locally(work, batches, jobs, processes)
    return _run_dask(work, batches, scheduler, jobs)


def scan(paths: Iterable[str | bytes | os.PathLike[str] | os.PathLike[bytes]], *, jobs: Optional[int] = None,
         scheduler: Any = None, processes: bool = True, exports: bool = False) -> Iterator[dict[str, Any]]:
    """What every file under `paths` imports: one dict per file, in the walk's order (see walk).

    A read image: {"path", "layout" ("PE32" or "PE32+"), "imphash", "imports",
    "delay_imports"}, each import a dict of an Import's fields, and when the delay-load
    directory could not be read, "delay_imports_error" (a Failure's name) and
    "delay_imports_message"; then "machine" (a zelvora.Machine's name: "X64", "X86", ...,
    "0x1234" for a value without one). With `exports`, then "exports" (a dict of an Export's
    fields per export, "names" a list) and "exphash", or when the export directory could not
    be read, "exports_error" (a Failure's name, or OUT_OF_MEMORY) and "exports_message". A failure: {"path", "error" (a Failure's name, or WALK_FAILED,
    NOT_REGULAR, OUT_OF_MEMORY), "message"}; a file that does not begin with "MZ" (the
    command's skipped files) has "skipped": True besides. Paths are str, os.fsdecode's
    (bytes that are not UTF-8 as lone surrogates: os.fsencode gives them back).

    jobs: how many read at once (default: one per core the process may run on; fewer when
    the open-files limit leaves room for fewer, or there are fewer batches of 16 files); 1
    reads in this thread. processes: with jobs above 1, worker processes (True), or threads
    of this process (False), which the interpreter's lock lets build the records only one at
    a time. scheduler: None (this machine), "local" (a Dask LocalCluster of `jobs` worker
    processes), a scheduler's address, or a dask.distributed.Client. The results stream:
    only a bounded window of them is held. Worker processes end with the generator (its end
    or its close()), and by themselves when this process is killed.
    """
    count = _jobs(jobs)
    if scheduler is None:
        count = _jobs_within_open_files_limit(count, processes)
    work: Callable[[Sequence[Item]], Chunk] = _records
    if exports:
        work = functools.partial(_records, exports=True)
    for chunk in _run(work, (os.fsdecode(path) for path in paths), count, scheduler, processes):
        yield from chunk.output


class _Progress:
    """The progress bar on standard error: files done, files per second, failures, files
    skipped, and once a second walk has counted the files (on a thread of its own), the total
    and the time left."""

    def __init__(self, paths: Sequence[str]) -> None:
        tqdm: Any = importlib.import_module("tqdm")  # untyped, as Any
        self.bar = tqdm.tqdm(file=sys.stderr, unit=" files", dynamic_ncols=True, smoothing=0.1)
        self.failures = self.skipped = 0
        self.bar.set_postfix_str("0 failed, 0 skipped", refresh=False)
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
        self.skipped += chunk.skipped
        self.bar.set_postfix_str(f"{self.failures} failed, {self.skipped} skipped", refresh=False)
        self.bar.update(chunk.files)

    def close(self) -> None:
        self.stop.set()
        self.bar.close()


EPILOG = r"""
output:
  One line per PE image, a JSON object (JSON Lines), in the walk's order: each
  directory's entries sorted by their names' bytes, a subdirectory's files at its place.
    {"path":"a.dll","layout":"PE32+","imphash":"0123...","imports":[{"module":"KERNEL32.dll",
     "name":"ExitProcess","ordinal":null,"hint":372,"iat_rva":8192},...],"delay_imports":[],
     "machine":"X64"}
    {"path":"broken.dll","error":"NO_PE_SIGNATURE","message":"no PE signature"}
  "imphash" is "" for an image that imports nothing. An image whose delay-load directory
  could not be read has its imports all the same, and "delay_imports_error" and
  "delay_imports_message" after "delay_imports". "machine" is the COFF header's Machine by
  its zelvora.Machine name (X64, X86, ARM64, ...; 0x1234 for a value without a name).
  With --exports, after "machine": "exports", one object per export in ordinal order,
    {"ordinal":3,"name":"ActivateActCtx","names":["ActivateActCtx"],"rva":48420,"forwarder":null}
  and "exphash" ([] and "" without an export directory); or, when the export directory
  cannot be read, "exports_error" and "exports_message" in their place, the imports whole
  (the image counts as read). "error" is a zelvora.Failure's name, or
  one of the walk's own: WALK_FAILED (a directory that cannot be listed or that contains
  itself), NOT_REGULAR (a FIFO, socket or device in a tree: never opened), OUT_OF_MEMORY.
  Texts are the file's bytes one character per byte (Latin-1). The output is ASCII: a path
  holding bytes that are not UTF-8 has each such byte as a \udcXX escape (Python's
  surrogateescape), so that in Python os.fsencode(json.loads(line)["path"]) gives the path's
  bytes back exactly.
  With --imphash: "IMPHASH<TAB>PATH" lines, "-" for a failure, an empty field for an image
  that imports nothing; the path as its bytes, a backslash written \\ and a newline \n.
  With --exphash: "EXPHASH<TAB>PATH" lines in the same way, an empty field for an image
  whose exports have no name.

  Files that do not begin with "MZ" (empty ones too) are no PE images: they give no line,
  and standard error says at the end how many ("N files skipped: not PE images"); each
  gives its line with --all, with "skipped":true ("-" with --imphash). A file that begins
  with "MZ" and cannot be read is a failure, and gives its line.

  Symbolic links are followed only when named; in a tree they are skipped.

exit status:
  0 every image was read (files skipped as no PE image count for nothing); 1 some could
  not be (their lines say why); 2 a usage error, no scheduler reached, a worker process
  killed, or standard output could not be written; 130 and 143 SIGINT and SIGTERM, after
  the line being written and with the workers ended. A closed pipe (| head) ends the scan
  quietly by SIGPIPE, as it ends any Unix tool.

examples:
  zelvora-scan /usr/lib/x86_64-linux-gnu/wine > wine.jsonl
  zelvora-scan --imphash samples/ | cut -f1 | sort | uniq -c | sort -rn | head
  zelvora-scan --exports /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/kernel32.dll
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
    lines = parser.add_mutually_exclusive_group()
    lines.add_argument("--imphash", action="store_true",
                       help='write "IMPHASH<TAB>PATH" lines instead of JSON (for sort | uniq -c)')
    lines.add_argument("--exphash", action="store_true",
                       help='write "EXPHASH<TAB>PATH" lines of the export hash instead of JSON')
    lines.add_argument("--exports", action="store_true",
                       help='add each image\'s exports and export hash to its JSON line')
    parser.add_argument("--all", action="store_true",
                        help='a line for every file, also those skipped as no PE image (not beginning with "MZ")')
    parser.add_argument("-j", "--jobs", type=jobs, default=None, metavar="N",
                        help="read with N worker processes (default: one per core, here %d; fewer when the "
                             "open-files limit leaves room for fewer; 1 reads in this process); with "
                             "--scheduler local, a cluster of N" % _cores())
    parser.add_argument("--threads", action="store_true",
                        help="with --jobs above 1: threads of this process instead of worker processes "
                             "(Python's lock lets only one of them build records at a time)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar (there is one only when standard error is a terminal)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="read on a Dask cluster (python3-distributed): a scheduler's address, e.g. "
                             "tcp://host:8786, whose workers have zelvora and the same paths; or 'local' "
                             "for a LocalCluster of --jobs worker processes on this machine")
    parser.add_argument("--version", action="version", version=f"%(prog)s {zelvora.__version__}")
    return parser


class _OutputFailed(Exception):
    """Standard output could not be written: a full disk, an I/O error, a closed descriptor."""


class _Stopped(BaseException):
    """SIGTERM or SIGINT asked the scan to stop (a BaseException, as KeyboardInterrupt)."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


class _Stop:
    """The handler of SIGTERM and SIGINT: it raises _Stopped at once, but during a write, or
    while the scan ends, it only notes the signal, and the write finishes its line."""

    def __init__(self) -> None:
        self.number: Optional[int] = None
        self.deferred = False
        self.process = os.getpid()

    def __call__(self, number: int, frame: Optional[FrameType]) -> None:
        if os.getpid() != self.process:
            # A worker just forked, before its first steps: Ctrl+C is the parent's to answer,
            # and SIGTERM (the pool's end of it) ends it as the default action would.
            if number != signal.SIGINT:
                signal.signal(number, signal.SIG_DFL)
                os.kill(os.getpid(), number)
            return
        if self.number is not None:
            return  # stopping already
        self.number = number
        if not self.deferred:
            raise _Stopped(number)

    @contextlib.contextmanager
    def handling(self) -> Iterator[None]:
        """This object handles SIGTERM and SIGINT within the block (from the main thread only,
        where Python lets a handler be set)."""
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = {number: signal.signal(number, self) for number in (signal.SIGTERM, signal.SIGINT)}
        try:
            yield
        finally:
            for number, handler in previous.items():
                signal.signal(number, signal.SIG_DFL if handler is None else handler)

    @contextlib.contextmanager
    def deferring(self) -> Iterator[None]:
        """Within the block a signal is only noted; after it, one noted raises _Stopped."""
        self.deferred = True
        try:
            yield
        finally:
            self.deferred = False
        if self.number is not None:
            raise _Stopped(self.number)


def _line_end(lines: memoryview, position: int) -> int:
    """The end of the line under way at `position` of `lines` (each line ending with a
    newline): `position` itself when a line starts there."""
    if position == 0 or lines[position - 1] == ord("\n"):
        return position
    return position + bytes(lines[position:]).index(b"\n") + 1  # once, when the scan stops


def _write(descriptor: int, data: Any, stop: _Stop) -> None:
    """Writes the lines of `data` (a bytes-like object): every byte, past the short writes
    that a signal makes; once SIGTERM or SIGINT has come, only up to the end of the line
    under way. os.write, not a buffered file, whose write a handled signal cuts short,
    losing the rest."""
    view = memoryview(data)
    position = 0
    end = len(view)
    with stop.deferring():
        try:
            while position < end:
                if stop.number is not None:
                    end = _line_end(view, position)
                    if position == end:
                        break
                position += os.write(descriptor, view[position:end])
        except BrokenPipeError:
            raise
        except OSError as error:
            raise _OutputFailed(error.strerror or error) from error


def _die_of_sigpipe() -> None:
    """Ends the process as SIGPIPE ends a Unix tool whose reader has gone: no message."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())  # the interpreter's last flush must not fail
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)


def _workers(jobs: int, processes: bool) -> str:
    return f"{jobs} worker {'processes' if processes else 'threads'}"


def _files(count: int) -> str:
    return f"{count} file{'' if count == 1 else 's'}"


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command zelvora-scan; returns its exit status."""
    parser = _parser()
    options = parser.parse_args(argv)
    try:
        descriptor = -1 if sys.stdout is None else sys.stdout.fileno()
    except (OSError, ValueError):  # not a file's: io.UnsupportedOperation
        descriptor = -1
    if descriptor < 0:
        print("zelvora-scan: no standard output", file=sys.stderr)
        return 2
    if options.scheduler is not None:
        try:
            importlib.import_module("dask.distributed")
        except ImportError:
            parser.error("--scheduler needs Dask's distributed scheduler (python3-distributed)")
    if options.imphash or options.exphash:
        work = functools.partial(_hash_lines, every_file=options.all,
                                 hash_of=zelvora.imphash if options.imphash else zelvora.exphash)
    else:
        work = functools.partial(_json_lines, every_file=options.all, exports=options.exports)
    processes = not options.threads
    jobs = _jobs(options.jobs)
    if options.scheduler is None:
        fitting = _jobs_within_open_files_limit(jobs, processes)
        if fitting < jobs:
            reading = f"reading with {fitting}" if fitting > 1 else "reading in this process"
            print(f"zelvora-scan: the open-files limit ({_open_files_limit()}, ulimit -n) leaves room for "
                  f"{'fewer than 2' if fitting < 2 else fitting} of the {_workers(jobs, processes)}: {reading}",
                  file=sys.stderr)
            jobs = fitting
    failures = skipped = 0
    stop = _Stop()
    try:
        with stop.handling():
            # The pool first: its processes are forked before the progress bar's threads exist.
            chunks = _run(work, options.paths, jobs, options.scheduler, processes)
            progress = None
            try:
                if not options.quiet and sys.stderr is not None and sys.stderr.isatty():
                    try:
                        progress = _Progress(options.paths)
                    except ImportError:
                        pass  # no tqdm: no bar
                for chunk in chunks:
                    _write(descriptor, chunk.output, stop)
                    failures += chunk.failures
                    skipped += chunk.skipped
                    if progress is not None:
                        progress.update(chunk)
            finally:
                with stop.deferring():
                    chunks.close()  # the pool or the cluster shut down, whatever ended the loop
                    if progress is not None:
                        progress.close()
    except _Stopped as stopped:
        return 128 + stopped.number
    except BrokenPipeError:
        _die_of_sigpipe()
    except _OutputFailed as failed:
        os.dup2(os.open(os.devnull, os.O_WRONLY), descriptor)  # no second try at exit
        print(f"zelvora-scan: cannot write standard output: {failed}", file=sys.stderr)
        return 2
    except WorkerDied as error:
        print(f"zelvora-scan: {error}", file=sys.stderr)
        return 2
    except OSError as error:  # the scheduler not reached, no descriptor left for a worker
        if error.errno == errno.EMFILE:
            print(f"zelvora-scan: too many open files for {_workers(jobs, processes)} (the open-files "
                  f"limit is {_open_files_limit()}, ulimit -n): try a lower --jobs", file=sys.stderr)
        else:
            print(f"zelvora-scan: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    if skipped and not options.all:
        print(f"zelvora-scan: {_files(skipped)} skipped: not PE images", file=sys.stderr)
    return 1 if failures else 0
