#!/usr/bin/python3
"""Compares the image import records and import hashes that image-imports prints with the
field's own tools, on real images:
  - records (module, function or ordinal, hint, IAT slot; both directories) with pefile's
    DIRECTORY_ENTRY_IMPORT / DIRECTORY_ENTRY_DELAY_IMPORT and llvm-readobj --coff-imports,
    wherever those two agree (the images where they do not are counted and named);
  - the import hash with pefile's get_imphash() (fast_load, the import directory alone) and
    YARA's pe.imphash(); YARA gives the MD5 of the empty text where the image imports
    nothing, and pefile and image-imports the empty text.

  compare_image_imports.py [--runner RUNNER] [--same-as LISTING] [--save LISTING]
                           [--yara-differs] LISTER PATH...

PATH: an image or a folder (every regular file in it that starts with MZ). LISTER is run as
LISTER IMAGE... (or RUNNER LISTER IMAGE...), in batches. --save writes the lister's output;
--same-as compares it with a listing saved before (another build's) instead of with the tools.
--yara-differs: images on which YARA's hash is not pefile's; each must give pefile's hash here
and YARA's must be what yara_hash_as_documented() makes of the records (docs/library.md).
Prints one line per corpus figure and each difference; exits 1 on any difference.
"""
import argparse
import collections
import hashlib
import os
import re
import subprocess
import sys
import tempfile

BATCH = 200


def images_of(paths):
    found = []
    for path in paths:
        if os.path.isdir(path):
            candidates = sorted(os.path.join(path, name) for name in os.listdir(path))
        else:
            candidates = [path]
        for candidate in candidates:
            if not os.path.isfile(candidate) or os.path.islink(candidate) and not os.path.exists(candidate):
                continue
            with open(candidate, "rb") as file:
                if file.read(2) == b"MZ":
                    found.append(candidate)
    return found


def run_lister(command, images):
    """{image: (layout, imports, delays, hash) or ('failed', reason)} and the raw output."""
    results = {}
    raw = []
    for start in range(0, len(images), BATCH):
        batch = images[start:start + BATCH]
        done = subprocess.run(command + batch, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        text = done.stdout.decode("utf-8", "surrogateescape").replace("\r\n", "\n")
        raw.append(text)
        current = None
        for line in text.splitlines():
            fields = line.split("\t")
            if fields[0] == "file":
                current = {"imports": [], "delays": [], "layout": None, "hash": None, "failed": None}
                results[fields[1]] = current
            elif fields[0] == "failed":
                current["failed"] = fields[1]
            elif fields[0] == "layout":
                current["layout"] = fields[1]
            elif fields[0] == "import":
                current["imports"].append(tuple(fields[1:5]))
            elif fields[0] == "delay":
                current["delays"].append(tuple(fields[1:5]))
            elif fields[0] == "imphash":
                current["hash"] = fields[1] if len(fields) > 1 else ""
        missing = [image for image in batch if image not in results]
        if missing:
            sys.exit(f"the lister printed nothing for {missing[0]} (status {done.returncode}): "
                     f"{done.stderr.decode(errors='replace')[-500:]}")
    return results, "".join(raw)


def record(module, name, ordinal, hint, iat):
    if name is None:
        return (module, "#%d" % ordinal, "-", "0x%x" % iat)
    return (module, name, str(hint), "0x%x" % iat)


def pefile_view(path):
    import pefile
    pe = pefile.PE(path, fast_load=True)
    directories = pefile.DIRECTORY_ENTRY
    pe.parse_data_directories(directories=[directories["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    imphash = pe.get_imphash()
    pe.parse_data_directories(directories=[directories["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]])
    base = pe.OPTIONAL_HEADER.ImageBase

    def records(entries):
        out = []
        for entry in entries:
            module = entry.dll.decode("utf-8", "surrogateescape")
            for imp in entry.imports:
                name = None if imp.import_by_ordinal else imp.name.decode("utf-8", "surrogateescape")
                out.append(record(module, name, imp.ordinal, imp.hint, (imp.address - base) & 0xFFFFFFFF))
        return out

    layout = "pe32+" if pe.OPTIONAL_HEADER.Magic == 0x20B else "pe32"
    return layout, records(getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])), \
        records(getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])), imphash


def readobj_views(images):
    """{image: (imports, delays)} from llvm-readobj --coff-imports, many images a run."""
    readobj = next((t for t in ("llvm-readobj", "llvm-readobj-14") if subprocess.run(
        ["sh", "-c", f"command -v {t}"], stdout=subprocess.DEVNULL).returncode == 0), None)
    if readobj is None:
        sys.exit("llvm-readobj not found")
    views = {}
    for start in range(0, len(images), BATCH):
        batch = images[start:start + BATCH]
        text = subprocess.run([readobj, "--coff-imports"] + batch, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.decode("utf-8", "surrogateescape")
        current = None
        block = None
        width = 4
        for line in text.splitlines():
            if line.startswith("File: "):
                current = ([], [])
                views[line[6:]] = current
            elif line.startswith("AddressSize: "):
                width = 8 if line.endswith("64bit") else 4
            elif line in ("Import {", "DelayImport {"):
                block = {"kind": line[:-2], "module": None, "table": None, "index": 0}
            elif line == "}":
                block = None
            elif block is not None:
                stripped = line.strip()
                if stripped.startswith("Name: ") and line.startswith("  Name"):
                    block["module"] = stripped[6:]
                elif stripped.startswith("ImportAddressTableRVA: ") or stripped.startswith("ImportAddressTable: "):
                    block["table"] = int(stripped.split(": ")[1], 16)
                elif stripped.startswith("Symbol: "):
                    match = re.match(r"Symbol: (.*) \((\d+)\)$", stripped)
                    name, number = match.group(1), int(match.group(2))
                    iat = block["table"] + block["index"] * width
                    block["index"] += 1
                    target = current[0] if block["kind"] == "Import" else current[1]
                    # One field: the hint of an import by name, else the ordinal.
                    target.append(record(block["module"], name or None, number, number, iat))
    return views


def yara_hashes(images):
    rule = 'import "pe"\nimport "console"\nrule imphash { condition: console.log(pe.imphash()) }\n'
    with tempfile.TemporaryDirectory() as folder:
        rule_path = os.path.join(folder, "imphash.yar")
        list_path = os.path.join(folder, "images")
        with open(rule_path, "w") as file:
            file.write(rule)
        with open(list_path, "w") as file:
            file.write("".join(image + "\n" for image in images))
        text = subprocess.run(["yara", "--threads=1", "--scan-list", rule_path, list_path], stdout=subprocess.PIPE,
                              check=True).stdout.decode("utf-8", "surrogateescape")
    hashes = {}
    pending = None
    for line in text.splitlines():
        if line.startswith("imphash "):
            hashes[line[len("imphash "):]] = pending
            pending = None
        else:
            pending = line
    return hashes


def yara_hash_as_documented(imports):
    """YARA's pe.imphash() of these records, by the rules that docs/library.md gives for it:
    the first 16,384 records, every name kept, `.dll` dropped only from a module name with a
    single dot. Ordinals are left out of the rules: the images it is used on have none."""
    texts = []
    for module, function, _, _ in imports[:16384]:
        if function.startswith("#"):
            sys.exit(f"yara_hash_as_documented: an ordinal ({module}: {function}) is not modelled")
        module = module.lower()
        if module.count(".") == 1 and module.endswith(".dll"):
            module = module[:-len(".dll")]
        texts.append(module + "." + function.lower())
    return hashlib.md5(",".join(texts).encode("utf-8", "surrogateescape")).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner")
    parser.add_argument("--same-as")
    parser.add_argument("--save")
    parser.add_argument("--name", default="images")
    parser.add_argument("--yara-differs", action="store_true")
    parser.add_argument("lister")
    parser.add_argument("paths", nargs="+")
    arguments = parser.parse_args()
    images = images_of(arguments.paths)
    if not images:
        sys.exit(f"no image in {arguments.paths}")
    command = ([arguments.runner] if arguments.runner else []) + [arguments.lister]
    ours, raw = run_lister(command, images)
    if arguments.save:
        with open(arguments.save, "w", encoding="utf-8", errors="surrogateescape") as file:
            file.write(raw)
    name = arguments.name
    if arguments.same_as:
        # Another build's listing of the same images: the paths may be spelt another way.
        with open(arguments.same_as, encoding="utf-8", errors="surrogateescape") as file:
            theirs = file.read()
        ours_lines = [line for line in raw.splitlines() if not line.startswith("file\t")]
        their_lines = [line for line in theirs.splitlines() if not line.startswith("file\t")]
        if ours_lines != their_lines:
            for index, (a, b) in enumerate(zip(ours_lines, their_lines)):
                if a != b:
                    print(f"DIFFERENT at line {index + 1}: {a!r} here, {b!r} in {arguments.same_as}")
                    break
            print(f"FAIL {name}: {len(ours_lines)} lines here, {len(their_lines)} in {arguments.same_as}")
            return 1
        print(f"PASS {name}: {len(images)} images, {len(ours_lines)} lines, the same as {arguments.same_as}")
        return 0

    failures = []
    disagree = []  # images where pefile and llvm-readobj disagree
    counts = collections.Counter()
    readobj = readobj_views(images)
    yara = yara_hashes(images)
    empty_md5 = hashlib.md5(b"").hexdigest()
    for image in images:
        mine = ours[image]
        if mine["failed"]:
            failures.append(f"{image}: image-imports failed: {mine['failed']}")
            continue
        layout, pe_imports, pe_delays, pe_hash = pefile_view(image)
        counts[mine["layout"]] += 1
        counts["records"] += len(mine["imports"]) + len(mine["delays"])
        counts["delay records"] += len(mine["delays"])
        if layout != mine["layout"]:
            failures.append(f"{image}: layout {mine['layout']}, pefile {layout}")
        ro_imports, ro_delays = readobj.get(image, ([], []))
        if (pe_imports, pe_delays) != (ro_imports, ro_delays):
            disagree.append(image)
        elif mine["imports"] == pe_imports and mine["delays"] == pe_delays:
            counts["images whose records equal pefile's and llvm-readobj's"] += 1
        else:
            if mine["imports"] != pe_imports:
                first = next((i for i, (a, b) in enumerate(zip(mine["imports"], pe_imports)) if a != b),
                             min(len(mine["imports"]), len(pe_imports)))
                failures.append(f"{image}: import record {first}: "
                                f"{mine['imports'][first:first + 1]} here, {pe_imports[first:first + 1]} "
                                f"from pefile and llvm-readobj ({len(mine['imports'])} against {len(pe_imports)})")
            if mine["delays"] != pe_delays:
                failures.append(f"{image}: delay-load records differ: {mine['delays'][:3]} here, "
                                f"{pe_delays[:3]} from pefile and llvm-readobj")
        if mine["hash"] != pe_hash:
            failures.append(f"{image}: import hash {mine['hash']!r}, pefile {pe_hash!r}")
        else:
            counts["hashes equal to pefile's"] += 1
        yara_hash = yara.get(image)
        if arguments.yara_differs:
            expected = yara_hash_as_documented(mine["imports"])
            if yara_hash == mine["hash"]:
                failures.append(f"{image}: YARA's hash is this one and pefile's, {yara_hash!r}: "
                                "the image no longer shows where they differ")
            elif yara_hash != expected:
                failures.append(f"{image}: YARA's hash {yara_hash!r}, not {expected!r} as documented")
            else:
                counts["YARA's hashes other than pefile's, as documented"] += 1
        elif mine["hash"] == "" and yara_hash == empty_md5:
            counts["import-less (YARA: MD5 of nothing)"] += 1
        elif yara_hash != mine["hash"]:
            failures.append(f"{image}: import hash {mine['hash']!r}, YARA {yara_hash!r}")
        else:
            counts["hashes equal to YARA's"] += 1
    for image in disagree:
        print(f"NOTE {name}: pefile and llvm-readobj disagree on {image}; its records not compared")
    for failure in failures:
        print("DIFFERENT " + failure)
    figures = ", ".join(f"{value} {key}" for key, value in sorted(counts.items()))
    verdict = "FAIL" if failures else "PASS"
    print(f"{verdict} {name}: {len(images)} images ({figures}; {len(disagree)} where pefile and llvm-readobj "
          f"disagree)")
    return 1 if failures else 0


sys.exit(main())
