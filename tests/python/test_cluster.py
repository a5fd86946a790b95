"""examples/python/scan_tree.py on a local Dask cluster of two worker processes gives the
sequential result exactly, failures included."""

from __future__ import annotations

import sys

import conftest

sys.path.insert(0, str(conftest.ROOT / "examples" / "python"))
import scan_tree  # noqa: E402
from dask.distributed import Client, LocalCluster, get_task_stream  # noqa: E402

import zelvora  # noqa: E402


def test_the_cluster_lists_as_one_process_does() -> None:
    paths = conftest.wine_images() + conftest.fuzz_seeds()
    expected = {path: scan_tree.listing(path) for path in paths}
    assert sum(isinstance(result, zelvora.Failure) for result in expected.values()) > 0
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        with get_task_stream(client) as tasks:
            results = scan_tree.scan(client, paths, batch_size=50)
    assert results == expected
    assert list(results) == paths
    # One task per batch of 50, and both workers took part.
    assert len(tasks.data) == -(-len(paths) // 50)
    assert len({task["worker"] for task in tasks.data}) == 2
