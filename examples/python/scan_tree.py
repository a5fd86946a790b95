"""Lists what every file of a folder tree imports, on a Dask cluster: one task per batch of
files, each task listing its files with zelvora on a worker. A file that cannot be listed
keeps its reason (a zelvora.Failure), so the result says why.

    python3 scan_tree.py FOLDER                       a local cluster of 2 worker processes
    python3 scan_tree.py FOLDER --workers 8           ... of 8
    python3 scan_tree.py FOLDER --scheduler tcp://scheduler.example:8786
                                                      a running cluster: every worker needs
                                                      zelvora installed and the files at the
                                                      same paths (a shared file system)

Prints one line per file: "PATH: N imports from M modules" or "PATH: REASON".
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterable

import cloudpickle
from dask.distributed import Client, LocalCluster

import zelvora

# The tasks carry this module's functions with them, so that the workers need zelvora alone,
# not this file.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

DEFAULT_BATCH_SIZE = 64


def listing(path: str) -> list[str] | zelvora.Failure:
    """The file's imports, or why it cannot be listed."""
    try:
        return zelvora.imports(path)
    except zelvora.ImportListError as error:
        return error.reason


def scan_batch(paths: list[str]) -> list[list[str] | zelvora.Failure]:
    """One task: the listings of a batch of files, in its order."""
    return [listing(path) for path in paths]


def files_under(folder: str) -> list[str]:
    """Every regular file under `folder`, in a fixed order."""
    found = []
    for parent, folders, files in os.walk(folder):
        folders.sort()
        found.extend(os.path.join(parent, name) for name in sorted(files))
    return [path for path in found if os.path.isfile(path)]


def batches(paths: list[str], size: int) -> Iterable[list[str]]:
    return (paths[start:start + size] for start in range(0, len(paths), size))


def scan(client: Client, paths: list[str], batch_size: int = DEFAULT_BATCH_SIZE) -> dict[str, list[str] | zelvora.Failure]:
    """Every file's listing, by path: one task per batch, spread over the cluster's workers."""
    work = list(batches(paths, batch_size))
    # pure=False: each batch is a task of its own even where two batches hold the same paths.
    futures = client.map(scan_batch, work, pure=False)
    listings = client.gather(futures)
    return {path: result for batch, results in zip(work, listings) for path, result in zip(batch, results)}


def describe(path: str, result: list[str] | zelvora.Failure) -> str:
    if isinstance(result, zelvora.Failure):
        return f"{path}: {zelvora.ImportListError(result)}"
    modules = len({entry.split(": ", 1)[0] for entry in result})
    return f"{path}: {len(result)} imports from {modules} modules"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--scheduler", help="address of a running scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--batch-size", type=int, default=DEFAULT_BATCH_SIZE)
    arguments = parser.parse_args()
    paths = files_under(arguments.folder)
    if arguments.scheduler:
        with Client(arguments.scheduler) as client:
            results = scan(client, paths, arguments.batch_size)
    else:
        with LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            results = scan(client, paths, arguments.batch_size)
    for path in paths:
        print(describe(path, results[path]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
