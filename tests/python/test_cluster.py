"""examples/python/scan_tree.py on a local Dask cluster of two worker processes gives what
one thread computes, failures included."""

from __future__ import annotations

import subprocess
import sys

import conftest

sys.path.insert(0, str(conftest.ROOT / "examples" / "python"))
import scan_tree  # noqa: E402

import zelvora  # noqa: E402
import zelvora.scan  # noqa: E402

EXAMPLE = conftest.ROOT / "examples" / "python" / "scan_tree.py"


def test_the_example_groups_as_one_thread_does() -> None:
    folders = [conftest.WINE_IMAGES_FOLDER, str(conftest.ROOT / "fuzz" / "corpus")]
    printed = []
    for folder in folders:
        run = subprocess.run([sys.executable, str(EXAMPLE), folder, "--workers", "2", "--top", "5"],
                             capture_output=True, text=True, check=True, timeout=300)
        printed.append(run.stdout)
    # The same from zelvora's own calls, file by file, in the walk's order.
    for folder, output in zip(folders, printed):
        counts, first, failures = scan_tree.groups(zelvora.scan.scan([folder], jobs=1))
        expected = [f"{count:6} {digest or '(imports nothing)':32} {first[digest]}"
                    for digest, count in counts.most_common(5)]
        expected += [f"{count:6} {reason}" if reason == scan_tree.SKIPPED else f"{count:6} not read: {reason}"
                     for reason, count in sorted(failures.items())]
        assert output.splitlines() == expected
    wine_counts = scan_tree.groups(zelvora.scan.scan([folders[0]], jobs=1))[0]
    assert max(wine_counts.values()) > 1  # some hash is shared: the grouping is shown
    hashes = set()
    for item in zelvora.scan.walk([folders[0]]):
        try:
            hashes.add(zelvora.imphash(item.path))
        except zelvora.ImportListError:
            pass
    assert set(wine_counts) == hashes
    # The fuzz corpus's files are no images: skipped, and counted so.
    assert scan_tree.SKIPPED in printed[1]
