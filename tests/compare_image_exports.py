#!/usr/bin/python3
"""Compares the export records and export hashes that image_exports_lister prints with the
field's own tools, on real images:
  - records (ordinal, name, RVA, forwarder) with pefile's DIRECTORY_ENTRY_EXPORT.symbols,
    one row per name and one per unnamed export;
  - the same rows without the forwarders with llvm-readobj --coff-exports, on the images
    where llvm-readobj and pefile agree once llvm-readobj's address-table slots of 0 are
    left out (it lists them; pefile and the reader do not). The rest are counted and named;
  - the export hash with pefile's get_exphash();
  - each forwarder's parts put together again give its text.

  compare_image_exports.py [--runner RUNNER] [--name NAME] [--expect IMAGE=EXPORTS,FORWARDERS]...
                           LISTER PATH...

PATH: an image, a folder (every regular file in it that starts with MZ) or a glob pattern of
either; a PATH that names nothing is passed over (where Wine's or MinGW-w64's images are not
installed). LISTER is run as
LISTER IMAGE... (or RUNNER LISTER IMAGE...), in batches. Prints one line per corpus figure and
each difference; exits 1 on any difference, 77 (skipped) when pefile, llvm-readobj or every
PATH is missing. A lister built without the hash prints none: the hashes are then not compared.
"""
import argparse
import collections
import glob
import os
import shutil
import subprocess
import sys

BATCH = 200
SKIPPED = 77


def images_of(paths):
    found = []
    for path in sorted(p for pattern in paths for p in glob.glob(pattern)):
        if os.path.isdir(path):
            candidates = sorted(os.path.join(path, name) for name in os.listdir(path))
        else:
            candidates = [path]
        for candidate in candidates:
            if not os.path.isfile(candidate):
                continue
            with open(candidate, "rb") as file:
                if file.read(2) == b"MZ":
                    found.append(candidate)
    return found


def run_lister(command, images):
    """{image: {"rows": [(ordinal, rva, name, forwarder)], "parts": [...], "hash", "failed"}}."""
    results = {}
    for start in range(0, len(images), BATCH):
        batch = images[start:start + BATCH]
        done = subprocess.run(command + batch, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        text = done.stdout.decode("utf-8", "surrogateescape").replace("\r\n", "\n")
        current = None
        for line in text.splitlines():
            fields = line.split("\t")
            if fields[0] in ("image", "failure"):
                current = {"rows": [], "parts": [], "hash": None, "failed": None, "unbound": 0,
                           "machine": None, "dll": None}
                results[fields[1]] = current
                if fields[0] == "failure":
                    current["failed"] = fields[2]
                else:
                    current["machine"] = int(fields[3], 16)
                    current["dll"] = fields[5] == "1"
            elif fields[0] == "exphash":
                current["hash"] = "" if fields[1] == "-" else fields[1]
            elif fields[0] == "export":
                ordinal, rva, name, forwarder, module, part = fields[1:7]
                current["rows"].append((int(ordinal), int(rva, 16), name, forwarder))
                if forwarder:
                    current["parts"].append((forwarder, module, part))
            elif fields[0] == "unbound":
                current["unbound"] += 1
        missing = [image for image in batch if image not in results]
        if missing:
            sys.exit(f"the lister printed nothing for {missing[0]} (status {done.returncode}): "
                     f"{done.stderr.decode(errors='replace')[-500:]}")
    return results


def pefile_view(path):
    """(rows, exphash, machine, dll) as pefile reads the export directory alone."""
    import pefile
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    rows = []
    directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    for symbol in getattr(directory, "symbols", []):
        name = symbol.name.decode("utf-8", "surrogateescape") if symbol.name is not None else ""
        forwarder = symbol.forwarder.decode("utf-8", "surrogateescape") if symbol.forwarder is not None else ""
        rows.append((symbol.ordinal, symbol.address, name, forwarder))
    return rows, pe.get_exphash(), pe.FILE_HEADER.Machine, pe.is_dll()


def readobj_views(readobj, images):
    """{image: [(ordinal, rva, name)]} from llvm-readobj --coff-exports, many images a run."""
    views = {}
    pending = list(images)
    while pending:
        batch = pending[:BATCH]
        text = subprocess.run([readobj, "--coff-exports"] + batch, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.decode("utf-8", "surrogateescape")
        # llvm-readobj stops at the first image it cannot read, after its "File:" line: that
        # one is left out (None), the rest of the batch goes again.
        listed = sum(1 for line in text.splitlines() if line.startswith("File: "))
        if listed < len(batch):
            failed = max(listed, 1)
            pending = batch[failed:] + pending[len(batch):]
        else:
            pending = pending[len(batch):]
        current = None
        entry = None
        for line in text.splitlines():
            if line.startswith("File: "):
                current = []
                views[line[6:]] = current
            elif line == "Export {":
                entry = {"ordinal": None, "name": "", "rva": None}
            elif line == "}" and entry is not None:
                current.append((entry["ordinal"], entry["rva"], entry["name"]))
                entry = None
            elif entry is not None:
                key, _, value = line.strip().partition(": ")
                if key == "Ordinal":
                    entry["ordinal"] = int(value)
                elif key == "Name":
                    entry["name"] = value
                elif key == "RVA":
                    entry["rva"] = int(value, 16)
        if listed < len(batch):
            views[batch[max(listed, 1) - 1]] = None
    return views


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner")
    parser.add_argument("--name", default="images")
    parser.add_argument("--expect", action="append", default=[],
                        help="IMAGE=EXPORTS,FORWARDERS: the counts one image must give")
    parser.add_argument("lister")
    parser.add_argument("paths", nargs="+")
    arguments = parser.parse_args()
    name = arguments.name
    try:
        import pefile  # noqa: F401
    except ImportError:
        print(f"SKIP {name}: python3-pefile is not installed")
        return SKIPPED
    readobj = shutil.which("llvm-readobj") or shutil.which("llvm-readobj-14")
    if readobj is None:
        print(f"SKIP {name}: llvm-readobj is not installed")
        return SKIPPED
    images = images_of(arguments.paths)
    if not images:
        print(f"SKIP {name}: no image in {' '.join(arguments.paths)}")
        return SKIPPED
    command = ([arguments.runner] if arguments.runner else []) + [arguments.lister]
    ours = run_lister(command, images)

    failures = []
    disagree = collections.Counter()  # why llvm-readobj's rows were not compared
    counts = collections.Counter()
    readobj_rows = readobj_views(readobj, images)
    for image in images:
        mine = ours[image]
        if mine["failed"]:
            failures.append(f"{image}: the reader failed: {mine['failed']}")
            continue
        pe_rows, pe_hash, pe_machine, pe_dll = pefile_view(image)
        counts["images"] += 1
        counts["exports"] += len({row[0] for row in mine["rows"]})
        counts["forwarders"] += len({row[0] for row in mine["rows"] if row[3]})
        counts["unbound names"] += mine["unbound"]
        if (mine["machine"], mine["dll"]) != (pe_machine, pe_dll):
            failures.append(f"{image}: machine {mine['machine']:#x}, DLL {mine['dll']}; "
                            f"pefile {pe_machine:#x}, {pe_dll}")
        if sorted(mine["rows"]) != sorted(pe_rows):
            extra = sorted(set(mine["rows"]) - set(pe_rows))[:3]
            lacking = sorted(set(pe_rows) - set(mine["rows"]))[:3]
            failures.append(f"{image}: {len(mine['rows'])} rows here, {len(pe_rows)} from pefile; "
                            f"only here {extra}, only in pefile {lacking}")
        else:
            counts["images whose rows equal pefile's"] += 1
        if mine["hash"] is None:
            counts["export hashes not built"] += 1
        elif mine["hash"] != pe_hash:
            failures.append(f"{image}: export hash {mine['hash']!r}, pefile {pe_hash!r}")
        elif pe_hash:
            counts["export hashes equal to pefile's"] += 1
        for forwarder, module, part in mine["parts"]:
            if "." in forwarder and f"{module}.{part}" != forwarder:
                failures.append(f"{image}: forwarder {forwarder!r} cut into {module!r} and {part!r}")
        # llvm-readobj: one row per ordinal with at most one name, and the slots of 0 too.
        if readobj_rows.get(image) is None:
            disagree["stopped with an error on the image"] += 1
            continue
        theirs = [row for row in readobj_rows[image] if row[1] != 0]
        zero_slots = len(readobj_rows[image]) - len(theirs)
        pe_projection = sorted({(o, a, n) for o, a, n, _ in pe_rows})
        mine_projection = sorted({(o, a, n) for o, a, n, _ in mine["rows"]})
        if sorted(set(theirs)) != pe_projection:
            disagree["lists rows other than pefile's"] += 1
            continue
        if zero_slots:
            disagree["compared without llvm-readobj's slots of 0"] += 1
        if mine_projection != sorted(set(theirs)):
            failures.append(f"{image}: rows differ from llvm-readobj's (which agree with pefile's)")
        else:
            counts["images whose rows equal llvm-readobj's"] += 1
    for expectation in arguments.expect:
        image, _, figures = expectation.partition("=")
        exports, forwarders = (int(value) for value in figures.split(","))
        if image not in ours:
            print(f"NOTE {name}: {image} is not there; its counts not checked")
            continue
        rows = ours[image]["rows"]
        found = (len({row[0] for row in rows}), len({row[0] for row in rows if row[3]}))
        if found != (exports, forwarders):
            failures.append(f"{image}: {found[0]} exports and {found[1]} forwarders, not {exports} and {forwarders}")
        else:
            counts[f"{os.path.basename(image)}: {exports} exports, {forwarders} forwarders"] += 1
    for failure in failures:
        print("DIFFERENT " + failure)
    for reason, number in sorted(disagree.items()):
        print(f"NOTE {name}: llvm-readobj {reason}: {number} images")
    figures = ", ".join(f"{value} {key}" for key, value in counts.items())
    print(f"{'FAIL' if failures else 'PASS'} {name}: {figures}")
    return 1 if failures else 0


sys.exit(main())
