#!/usr/bin/env python3
"""Makes the benchmark images, runs every measurement and writes the tables.

Called by bench/run.sh after the builds; see there for the command line.
"""
import argparse
import datetime
import glob
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

ENTRY_COUNTS = [100, 1000, 10000, 100000]
FILE_SIZES_MB = [1, 10, 100, 500]
FILE_COUNTS = [1, 10, 100, 1000]
MANY_FILES = 1000
MANY_MODULES, MANY_FUNCTIONS = 5, 10  # 50 imports per image
MOST_SECTIONS = 65535  # the most a file header can count
PROCESS_IMAGES = 300  # images listed one process each, as `xargs -n1` or a make rule runs it
SMALL_IMAGE = "libgcc_s_dw2-1.dll"  # a small real image of the toolchain: one image, one process


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def is_pe32(path):
    """MZ, PE signature and a PE32 optional header (magic 0x10B)."""
    try:
        with open(path, "rb") as file:
            head = file.read(4096)
    except OSError:
        return False
    if head[:2] != b"MZ" or len(head) < 64:
        return False
    nt = int.from_bytes(head[60:64], "little")
    return head[nt:nt + 4] == b"PE\0\0" and head[nt + 24:nt + 26] == b"\x0b\x01"


class Bench:
    def __init__(self, options):
        self.options = options
        self.out = os.path.abspath(options.out)
        self.build = os.path.abspath(options.build)
        self.zelvora = os.path.join(self.build, "console", "zelvora")
        self.floor = os.path.join(self.build, "bench", "zelvora_floor")
        self.make_corpus = os.path.join(self.build, "bench", "zelvora_make_corpus")
        self.reader_bench = os.path.join(self.build, "bench", "zelvora_reader_bench")
        self.output_file = os.path.join(self.out, "output.txt")
        self.runs = 5 if options.quick else 15
        self.objdump = shutil.which("i686-w64-mingw32-objdump") or shutil.which("objdump")
        self.readobj = shutil.which("llvm-readobj") or shutil.which("llvm-readobj-14")
        if self.readobj is None or self.objdump is None:
            sys.exit("the peer tools llvm-readobj (llvm) and objdump (binutils) are needed")
        self.tools = {
            "zelvora": [self.zelvora],
            "floor": [self.floor],
            "floor+list": [self.floor, "--list"],
            "llvm-readobj": [self.readobj, "--coff-imports"],
            "objdump": [self.objdump, "-p"],
        }
        self.results = {}
        self.load_at_start = os.getloadavg()[0]
        self.commit_at_start = self.commit()  # the builds were made from this tree just before
        self.user_system = {}  # mean user and system seconds of each command of each hyperfine run, by name

    # ---------------------------------------------------------------- corpora
    def make_corpora(self):
        os.makedirs(self.out, exist_ok=True)
        toolchain = sorted(glob.glob("/usr/lib/gcc/i686-w64-mingw32/*/*.dll") +
                           glob.glob("/usr/i686-w64-mingw32/lib/*.dll"))
        self.toolchain = [path for path in toolchain if is_pe32(path)]
        many = os.path.join(self.out, "many")
        os.makedirs(many, exist_ok=True)
        run([self.make_corpus, "many", many, str(MANY_FILES), str(MANY_MODULES), str(MANY_FUNCTIONS)])
        self.many = sorted(glob.glob(os.path.join(many, "image_*.exe")))
        self.by_entries = {}
        for count in ENTRY_COUNTS:
            path = os.path.join(self.out, f"imports_{count}.exe")
            modules = max(1, count // 100)
            run([self.make_corpus, "image", path, str(modules), str(count // modules)])
            self.by_entries[count] = path
        self.by_size = {}
        for megabytes in FILE_SIZES_MB:
            path = os.path.join(self.out, f"size_{megabytes}MB.exe")
            run([self.make_corpus, "image", path, str(MANY_MODULES), str(MANY_FUNCTIONS),
                 str(megabytes << 20)])
            self.by_size[megabytes] = path
        # The 100,000 entries once more, behind the largest section table: the address tables,
        # names and hint/name entries in its last section, or in no section at all.
        self.by_sections = {"1 import section": self.by_entries[100000]}
        for place, label in (("last", f"{MOST_SECTIONS:,} sections, in the last"),
                             ("none", f"{MOST_SECTIONS:,} sections, in none")):
            path = os.path.join(self.out, f"sections_{place}.exe")
            run([self.make_corpus, "sections", path, "1000", "100", str(MOST_SECTIONS - 3), place])
            self.by_sections[label] = path
        used = subprocess.run(["du", "-sk", self.out], capture_output=True, text=True).stdout.split()[0]
        self.corpus_disk_kb = int(used)

    def remove_corpora(self):
        """The images go; the raw figures (JSON) stay next to the tables."""
        shutil.rmtree(os.path.join(self.out, "many"), ignore_errors=True)
        for path in (glob.glob(os.path.join(self.out, "*.exe")) + [self.output_file] +
                     glob.glob(os.path.join(self.out, "process-images.txt"))):
            os.remove(path)

    # ---------------------------------------------------------------- measuring
    def hyperfine(self, name, commands, runs=None, rounds=3):
        """Median seconds of each command over all runs, output to a file. The runs are made
        in `rounds` hyperfine calls that each run every command in turn, so that a change in
        the machine's load during the measurement weighs on every command alike."""
        runs = runs or self.runs
        per_round = max(2, runs // rounds)
        times = [[] for _ in commands]
        user_system = [[] for _ in commands]
        for round_number in range(rounds):
            exported = os.path.join(self.out, f"hyperfine-{name}-{round_number}.json")
            command = ["hyperfine", "-N", "--style", "none", "--warmup", "2", "--runs", str(per_round),
                       f"--output={self.output_file}", "--export-json", exported]
            command += [" ".join(words) for words in commands]
            result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if result.returncode != 0:
                sys.exit(f"hyperfine failed: {result.stderr}")
            with open(exported) as file:
                data = json.load(file)
            for index, measured in enumerate(data["results"]):
                times[index] += measured["times"]
                user_system[index].append((measured["user"], measured["system"]))
        self.user_system[name] = [tuple(statistics.mean(part) for part in zip(*values))
                                  for values in user_system]
        return [statistics.median(values) for values in times]

    def interleaved(self, commands, runs):
        """Median wall seconds and mean user and system seconds of each command, run one after
        another `runs` times over (a, b, c, a, b, c, ...), output to a file. For commands of a few
        milliseconds, which differ by less than the load of a shared machine drifts between the
        blocks of runs that hyperfine makes."""
        times = [[] for _ in commands]
        cpu = [[] for _ in commands]
        with open(os.devnull, "wb") as null:
            for _ in range(2 + runs):  # the first two rounds warm up
                for index, words in enumerate(commands):
                    with open(self.output_file, "wb") as output:
                        started = time.perf_counter()
                        child = os.posix_spawn(words[0], words, os.environ,
                                               file_actions=[(os.POSIX_SPAWN_DUP2, output.fileno(), 1),
                                                             (os.POSIX_SPAWN_DUP2, null.fileno(), 2)])
                        _, status, usage = os.wait4(child, 0)
                        elapsed = time.perf_counter() - started
                    if os.waitstatus_to_exitcode(status) != 0:
                        sys.exit(f"{' '.join(words)} failed with status {status}")
                    times[index].append(elapsed)
                    cpu[index].append((usage.ru_utime, usage.ru_stime))
        return ([statistics.median(values[2:]) for values in times],
                [tuple(statistics.mean(part) for part in zip(*values[2:])) for values in cpu])

    def peak(self, words):
        """Peak resident set (KiB) and minor page faults of one run, output to a file."""
        report = os.path.join(self.out, "time.txt")
        with open(self.output_file, "wb") as output:
            subprocess.run(["/usr/bin/time", "-f", "%M %R", "-o", report] + words,
                           stdout=output, stderr=subprocess.DEVNULL, check=False)
        with open(report) as file:
            rss, faults = file.read().split()[-2:]
        return int(rss), int(faults)

    def entries_of(self, files):
        """Lines that zelvora writes for these files, headers excluded."""
        result = subprocess.run([self.zelvora] + files, capture_output=True)
        return sum(1 for line in result.stdout.splitlines() if not line.startswith(b"Imports for "))

    def check_floor(self, files):
        ours = subprocess.run([self.zelvora] + files, capture_output=True).stdout
        for floor in (self.tools["floor"], self.tools["floor+list"]):
            if subprocess.run(floor + files, capture_output=True).stdout != ours:
                sys.exit(f"the output of {' '.join(floor)} differs from zelvora's")

    def console_comparison(self):
        corpora = [
            ("toolchain PE32 DLLs", self.toolchain),
            (f"{MANY_FILES} images x 50 imports", self.many),
            ("1 image x 100,000 imports", [self.by_entries[100000]]),
            (f"1 image of {FILE_SIZES_MB[-1]} MB, 50 imports", [self.by_size[FILE_SIZES_MB[-1]]]),
        ]
        rows = []
        for index, (name, files) in enumerate(corpora):
            self.check_floor(files)
            names = list(self.tools)
            medians = self.hyperfine(f"console-{index}", [self.tools[tool] + files for tool in names],
                                     runs=2 * self.runs)
            row = dict(zip(names, medians))
            row["cpu"] = {tool: user + system
                          for tool, (user, system) in zip(names, self.user_system[f"console-{index}"])}
            row.update(corpus=name, files=len(files), entries=self.entries_of(files))
            row["memory"] = {tool: self.peak(self.tools[tool] + files)[0] for tool in names}
            rows.append(row)
            print(f"  {name}: " + ", ".join(f"{tool} {row[tool] * 1e3:.1f} ms" for tool in names), flush=True)
        self.results["console"] = rows

    def scaling(self):
        rows = []
        for count, path in self.by_entries.items():
            listed = self.tools["floor+list"] + [path]
            ours, floor, kept = self.hyperfine(f"entries-{count}",
                                               [[self.zelvora, path], [self.floor, path], listed])
            rss, faults = self.peak([self.zelvora, path])
            rows.append(dict(entries=count, zelvora=ours, floor=floor, list=kept, rss=rss, faults=faults,
                             floor_rss=self.peak([self.floor, path])[0], list_rss=self.peak(listed)[0]))
        self.results["entries"] = rows
        rows = []
        for megabytes, path in self.by_size.items():
            names = list(self.tools)
            medians = self.hyperfine(f"size-{megabytes}", [self.tools[tool] + [path] for tool in names])
            row = dict(zip(names, medians))
            row.update(megabytes=megabytes, rss=self.peak([self.zelvora, path]),
                       peer_rss={tool: self.peak(self.tools[tool] + [path]) for tool in names})
            rows.append(row)
        self.results["size"] = rows
        rows = []
        for count in FILE_COUNTS:
            files = self.many[:count]
            ours, floor = self.hyperfine(f"count-{count}", [[self.zelvora] + files, [self.floor] + files])
            rss, faults = self.peak([self.zelvora] + files)
            rows.append(dict(files=count, zelvora=ours, floor=floor, rss=rss, faults=faults))
        self.results["count"] = rows

    def sections(self):
        """The same entries read through one section and through the largest section table."""
        labels = list(self.by_sections)
        reference = subprocess.run([self.zelvora, self.by_sections[labels[0]]], capture_output=True).stdout
        for label in labels[1:]:
            listed = subprocess.run([self.zelvora, self.by_sections[label]], capture_output=True).stdout
            if listed.split(b"\n", 1)[1] != reference.split(b"\n", 1)[1]:
                sys.exit(f"zelvora lists the image with {label} differently")
        medians = self.hyperfine("sections", [[self.zelvora, self.by_sections[label]] for label in labels])
        self.results["sections"] = [
            dict(label=label, zelvora=median, rss=self.peak([self.zelvora, self.by_sections[label]])[0],
                 size=os.path.getsize(self.by_sections[label]))
            for label, median in zip(labels, medians)]

    def processes(self):
        """One small image in one process, and many images each in a process of its own (the
        way a script or build rule calls a lister), against the floors and the peers. Wall time
        with the mean user and system time beside it: most of a short process is the kernel's
        work of starting it."""
        small = [path for path in self.toolchain if os.path.basename(path) == SMALL_IMAGE][:1]
        if not small:
            sys.exit(f"no {SMALL_IMAGE} among the toolchain's images")
        self.check_floor(small)
        # zelvora linked to the shared C++ and GCC run times, as it was before they were linked
        # in: the start-up that the new link is compared with.
        tools = dict(self.tools)
        ours = ["zelvora", "floor", "floor+list"]
        if self.options.shared_zelvora:
            tools["zelvora, shared run times"] = [self.options.shared_zelvora]
            ours.insert(1, "zelvora, shared run times")
        peers = ["llvm-readobj", "objdump"]
        files = self.many[:PROCESS_IMAGES]
        listing = os.path.join(self.out, "process-images.txt")
        with open(listing, "w") as file:
            file.write("".join(path + "\n" for path in files))
        xargs = shutil.which("xargs")
        rows = []
        for label, count, command, runs in (
                ("1 small image (" + SMALL_IMAGE + "), one process", 1, lambda words: words + small,
                 20 * self.runs),
                (f"{len(files)} images x 50 imports, one process each (xargs -n1)", len(files),
                 lambda words: [xargs, "-n1", "-a", listing] + words, 2 * self.runs)):
            row = dict(label=label, processes=count, times={}, user={}, system={})
            # Ours differ by a few percent: each run of one follows a run of each other. The peers
            # take several times as long; hyperfine's blocks of runs do for them.
            medians, cpu = self.interleaved([command(tools[tool]) for tool in ours], runs)
            name = f"processes-{count}-peers"
            medians += self.hyperfine(name, [command(tools[tool]) for tool in peers], runs=max(3, runs // 10))
            cpu += self.user_system[name]
            for tool, median, (user, system) in zip(ours + peers, medians, cpu):
                row["times"][tool], row["user"][tool], row["system"][tool] = median, user, system
            rows.append(row)
            print(f"  {label}: " + ", ".join(f"{tool} {seconds * 1e3:.1f} ms"
                                           for tool, seconds in row["times"].items()), flush=True)
        self.results["processes"] = rows
        self.results["start_up"] = self.start_up(small[0], {tool: tools[tool] for tool in ours})

    def start_up(self, image, tools):
        """The system calls a process makes before its first line of output (the header line, the
        first thing main writes), by name, traced with strace -f; and its minor page faults."""
        if shutil.which("strace") is None:
            return None
        rows = {}
        for tool, words in tools.items():
            trace = os.path.join(self.out, "start-up-trace.txt")
            with open(self.output_file, "wb") as output:
                run(["strace", "-f", "-o", trace] + words + [image], stdout=output)
            calls = {}
            with open(trace) as file:
                for line in file:
                    call = line.split(None, 1)[1].split("(", 1)[0] if line[0].isdigit() else line.split("(", 1)[0]
                    if call == "write" and "(1," in line:
                        break
                    calls[call] = calls.get(call, 0) + 1
            rows[tool] = dict(calls=calls, faults=self.peak(words + [image])[1])
        return rows

    def system_calls(self):
        """System calls per file over the 1,000 images, counted by strace, zelvora and floor."""
        if shutil.which("strace") is None:
            self.results["syscalls"] = None
            return
        counts = {}
        for tool in ("zelvora", "floor"):
            summary = os.path.join(self.out, f"strace-{tool}.txt")
            with open(self.output_file, "wb") as output:
                run(["strace", "-c", "-o", summary] + self.tools[tool] + self.many, stdout=output)
            calls = {}
            with open(summary) as file:
                for line in file:
                    words = line.split()
                    if len(words) >= 5 and words[3].isdigit() and words[-1] != "total":
                        calls[words[-1]] = int(words[3])
            counts[tool] = calls
        self.results["syscalls"] = counts

    def reader(self):
        if not os.path.exists(self.reader_bench):
            self.results["reader"] = None
            return
        exported = os.path.join(self.out, "reader.json")
        run([self.reader_bench, "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
             "--benchmark_min_time=0.05" if self.options.quick else "--benchmark_min_time=0.2",
             "--benchmark_out_format=json", f"--benchmark_out={exported}"],
            stdout=subprocess.DEVNULL)
        with open(exported) as file:
            data = json.load(file)
        self.results["reader"] = [b for b in data["benchmarks"] if b.get("aggregate_name") == "median"]

    def viewer(self):
        """The viewer benchmark twice: as the machine is, and with the other CPU kept busy by a
        spinning process at the lowest priority. Under Wine every call that goes through the
        wineserver or to another process waits for a CPU to wake up; on an idle virtual
        machine that wake-up can cost more than the work, so the two settings bound it."""
        if not self.options.viewer:
            self.results["viewer"] = None
            return
        self.results["viewer"] = []
        for setting in ("idle", "kept busy"):
            spinner = None
            if setting == "kept busy":
                spinner = subprocess.Popen(["nice", "-n", "19", "sh", "-c", "while :; do :; done"])
            try:
                self.results["viewer"].append(dict(setting=setting, data=self.run_viewer(setting)))
            finally:
                if spinner is not None:
                    spinner.kill()
                    spinner.wait()

    def run_viewer(self, setting):
        exported = os.path.join(self.out, f"viewer-{setting.replace(' ', '-')}.json")
        corpus = os.path.join(self.out, "many")
        command = self.options.viewer.split() + [corpus, exported]
        if self.options.quick:
            command.append("--quick")
        try:
            result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    timeout=1200)
        except subprocess.TimeoutExpired:
            return {"error": "viewer benchmark timed out"}
        print(f"  other CPU {setting}:")
        print(result.stdout.rstrip())
        if result.returncode != 0 or not os.path.exists(exported):
            return {"error": f"viewer benchmark failed with status {result.returncode}"}
        with open(exported) as file:
            return json.load(file)

    # ---------------------------------------------------------------- report
    def machine(self):
        model = "unknown CPU"
        with open("/proc/cpuinfo") as file:
            for line in file:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as file:
            memory_kb = int(file.readline().split()[1])
        return (f"{model}, {os.cpu_count()} logical CPUs, {memory_kb / 1048576:.0f} GiB RAM, "
                f"Linux {platform.release()}; load average {self.load_at_start:.2f} at the start, "
                f"{os.getloadavg()[0]:.2f} at the end")

    def report(self):
        r = self.results
        ms = lambda seconds: f"{seconds * 1e3:.1f}"
        mb = lambda kib: f"{kib / 1024:.1f}"
        lines = []
        add = lines.append
        add(f"Run of {datetime.datetime.now():%Y-%m-%d %H:%M} on: {self.machine()}.")
        add(f"Commit {self.commit_at_start}; `zelvora` from the `release` preset; medians of "
            f"{self.runs} runs (hyperfine, in 3 rounds that take turns over the commands, 2 warm-up runs "
            "each, files in the page cache, output to a file); "
            f"peak memory is the maximum resident set (`/usr/bin/time`). "
            f"Peers: {os.path.basename(self.readobj)} --coff-imports, {os.path.basename(self.objdump)} -p.")
        add("")
        add("### Console: one process over many files")
        add("")
        add("`floor`: the least the job needs (open, map, read the touched pages, one write per line); "
            "`floor+list`: the same, but each file's lines are first kept in a list of strings, as the "
            f"reader hands them over. Medians of {2 * self.runs} runs; CPU: mean user + system time.")
        add("")
        add("| corpus | files | entries | zelvora ms | floor ms | zelvora/floor | floor+list ms | "
            "zelvora/floor+list | llvm-readobj ms | llvm-readobj/zelvora | objdump ms | objdump/zelvora | "
            "CPU ms zelvora / floor / floor+list | CPU zelvora/floor |")
        add("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for row in r["console"]:
            z = row["zelvora"]
            cpu = row["cpu"]
            add(f"| {row['corpus']} | {row['files']} | {row['entries']:,} | {ms(z)} | {ms(row['floor'])} | "
                f"{z / row['floor']:.2f} | {ms(row['floor+list'])} | {z / row['floor+list']:.2f} | "
                f"{ms(row['llvm-readobj'])} | {row['llvm-readobj'] / z:.2f} | "
                f"{ms(row['objdump'])} | {row['objdump'] / z:.2f} | "
                f"{ms(cpu['zelvora'])} / {ms(cpu['floor'])} / {ms(cpu['floor+list'])} | "
                f"{cpu['zelvora'] / cpu['floor']:.2f} |")
        add("")
        add("Peak memory, MB:")
        add("")
        add("| corpus | " + " | ".join(self.tools) + " |")
        add("|---|" + "---:|" * len(self.tools))
        for row in r["console"]:
            add(f"| {row['corpus']} | " + " | ".join(mb(row["memory"][tool]) for tool in self.tools) + " |")
        add("")
        add("### Console: time and memory against entries (one image)")
        add("")
        add("The `added` columns divide what a row adds over the row above by the entries it adds.")
        add("")
        add("| entries | zelvora ms | added ns per entry | floor ms | zelvora/floor | floor+list ms | "
            "zelvora/floor+list | peak MB | added bytes per entry | floor peak MB | floor+list peak MB | minor faults |")
        add("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        previous = None
        for row in r["entries"]:
            slope = memory_slope = ""
            if previous is not None:
                added = row["entries"] - previous["entries"]
                slope = f"{(row['zelvora'] - previous['zelvora']) / added * 1e9:.0f}"
                memory_slope = f"{(row['rss'] - previous['rss']) * 1024 / added:.0f}"
            add(f"| {row['entries']:,} | {ms(row['zelvora'])} | {slope} | "
                f"{ms(row['floor'])} | {row['zelvora'] / row['floor']:.2f} | {ms(row['list'])} | "
                f"{row['zelvora'] / row['list']:.2f} | {mb(row['rss'])} | {memory_slope} | "
                f"{mb(row['floor_rss'])} | {mb(row['list_rss'])} | {row['faults']} |")
            previous = row
        add("")
        add("### Console: time and memory against file size (one image, 50 imports at its end)")
        add("")
        add("| file size | zelvora ms | peak MB | minor faults | floor ms | llvm-readobj ms (peak MB) | objdump ms (peak MB) |")
        add("|---:|---:|---:|---:|---:|---:|---:|")
        for row in r["size"]:
            peers = row["peer_rss"]
            add(f"| {row['megabytes']} MB | {ms(row['zelvora'])} | {mb(row['rss'][0])} | {row['rss'][1]} | "
                f"{ms(row['floor'])} | {ms(row['llvm-readobj'])} ({mb(peers['llvm-readobj'][0])}) | "
                f"{ms(row['objdump'])} ({mb(peers['objdump'][0])}) |")
        add("")
        add("### Console: time and memory against file count (images of 50 imports)")
        add("")
        add("| files | zelvora ms | floor ms | zelvora/floor | peak MB | minor faults |")
        add("|---:|---:|---:|---:|---:|---:|")
        for row in r["count"]:
            add(f"| {row['files']:,} | {ms(row['zelvora'])} | {ms(row['floor'])} | "
                f"{row['zelvora'] / row['floor']:.2f} | {mb(row['rss'])} | {row['faults']} |")
        add("")
        add("### Console: the largest section table (one image of 100,000 entries)")
        add("")
        add("The address tables, module names and hint/name entries lie in the last of "
            f"{MOST_SECTIONS:,} sections, or in no section (translated through the import section); "
            "the first row is the same entries in an ordinary image.")
        add("")
        add("| image | file MB | zelvora ms | against 1 import section | peak MB |")
        add("|---|---:|---:|---:|---:|")
        base = r["sections"][0]["zelvora"]
        for row in r["sections"]:
            add(f"| {row['label']} | {row['size'] / 1048576:.1f} | {ms(row['zelvora'])} | "
                f"{row['zelvora'] / base:.2f} | {mb(row['rss'])} |")
        add("")
        if r["syscalls"] is not None:
            files = len(self.many)
            add(f"System calls over the {files:,} images (strace -c), per file:")
            add("")
            # The calls made for every file; the few made once per process go under "other".
            every_file = lambda name: max(r["syscalls"][tool].get(name, 0) for tool in ("zelvora", "floor")) >= files / 2
            names = sorted((name for name in set(r["syscalls"]["zelvora"]) | set(r["syscalls"]["floor"])
                            if every_file(name)), key=lambda name: -r["syscalls"]["zelvora"].get(name, 0))
            add("| | " + " | ".join(names) + " | other | all but write |")
            add("|---|" + "---:|" * (len(names) + 2))
            for tool in ("zelvora", "floor"):
                calls = r["syscalls"][tool]
                other = sum(count for name, count in calls.items() if name not in names)
                rest = sum(count for name, count in calls.items() if name != "write")
                add(f"| {tool} | " + " | ".join(f"{calls.get(name, 0) / files:.2f}" for name in names) +
                    f" | {other / files:.2f} | {rest / files:.2f} |")
            add("")
        if r.get("processes"):
            shared = "zelvora, shared run times"
            add("### Console: one process per image")
            add("")
            add("The commonest run: `zelvora` started once per image, by hand or by a script. Each process "
                "loads, relocates and starts before it reads anything, so most of a short run is the "
                "kernel's work (system time). `zelvora` links the C++ and GCC run times in; "
                f"*{shared}* is the same program linked to libstdc++ and libgcc_s, as Debian links C++ by "
                "default. *floor* is plain C (`bench/floor.c`), linked as an ordinary C program. Ours: medians "
                f"of {20 * self.runs} runs (one image) and {2 * self.runs} runs (one process each), each run "
                "of one program right after a run of each other one; the peers: hyperfine as above. User and "
                "system: mean CPU time per run of the whole command.")
            add("")
            head = [tool for tool in r["processes"][0]["times"] if tool not in ("llvm-readobj", "objdump")]
            add("| run | " + " | ".join(f"{tool} ms" for tool in head) +
                " | zelvora/floor | zelvora/floor+list | llvm-readobj ms | llvm-readobj/zelvora | "
                "objdump ms | objdump/zelvora | zelvora ms per process | user / system ms: " +
                ", ".join(head) + " |")
            add("|---|" + "---:|" * (len(head) + 8))
            for row in r["processes"]:
                t = row["times"]
                z = t["zelvora"]
                cpu = ", ".join(f"{ms(row['user'][tool])} / {ms(row['system'][tool])}" for tool in head)
                add(f"| {row['label']} | " + " | ".join(ms(t[tool]) for tool in head) +
                    f" | {z / t['floor']:.2f} | {z / t['floor+list']:.2f} | {ms(t['llvm-readobj'])} | "
                    f"{t['llvm-readobj'] / z:.2f} | {ms(t['objdump'])} | {t['objdump'] / z:.2f} | "
                    f"{z / row['processes'] * 1e3:.2f} | {cpu} |")
            add("")
        if r.get("start_up"):
            start = r["start_up"]
            names = sorted({name for row in start.values() for name in row["calls"]},
                           key=lambda name: (-max(row["calls"].get(name, 0) for row in start.values()), name))
            add("System calls of one run before its first line of output (the header line, the first thing "
                "the main routine writes), traced with `strace -f`, and the minor page faults of the whole run:")
            add("")
            add("| program | all | " + " | ".join(names) + " | minor faults |")
            add("|---|---:|" + "---:|" * (len(names) + 1))
            for tool, row in start.items():
                add(f"| {tool} | {sum(row['calls'].values())} | " +
                    " | ".join(str(row["calls"].get(name, 0)) for name in names) + f" | {row['faults']} |")
            add("")
        add("### Reader in process (Google Benchmark, medians of 5 repetitions)")
        add("")
        if r["reader"] is None:
            add("Not run: Google Benchmark was not found when the release was configured.")
        else:
            add("Warm: the file is in the page cache; `InMemory` walks bytes already in memory (no open, no "
                "mapping); `OpenCloseMappedImage` is the open, map, unmap and close alone.")
            add("")
            add("| benchmark | entries | time per file, us | ns per entry |")
            add("|---|---:|---:|---:|")
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
            for b in r["reader"]:
                name = b["run_name"]
                per_file_us = b["real_time"] * scale[b["time_unit"]]
                label = name + (f" ({int(b['file_MB'])} MB file)" if "file_MB" in b else "")
                if "entries" in b:
                    entries = int(b["entries"])
                    add(f"| {label} | {entries:,} | {per_file_us:,.2f} | {per_file_us * 1e3 / entries:,.1f} |")
                else:
                    add(f"| {label} |  | {per_file_us:,.2f} |  |")
        add("")
        add("### Viewer under wine64 (64-bit build, private Xvfb display)")
        add("")
        if r["viewer"] is None:
            add("Not run (no 64-bit Windows build or no wine64).")
            return "\n".join(lines) + "\n"
        runs = [(entry["setting"], entry["data"]) for entry in r["viewer"]]
        for setting, viewer in runs:
            if "error" in viewer:
                add(f"Other CPU {setting}: {viewer['error']}.")
                add("")
        runs = [(setting, viewer) for setting, viewer in runs if "error" not in viewer]
        if not runs:
            return "\n".join(lines) + "\n"
        wine = subprocess.run(["/usr/lib/wine/wine64", "--version"], capture_output=True, text=True)
        add(f"{wine.stdout.strip() or 'Wine'}, the real tree-view control of Wine's comctl32. "
            "`messages`: the messages sent times the cost of one SendMessageA to the viewer window; "
            "`our code`: the same routine against a stand-in window that answers every message at once, "
            "minus the reader, its messages and the clipboard calls; `control`: the rest, the control's "
            "own work. Medians of 3 to 7 runs. Each measurement ran twice: with the machine's other CPU "
            "idle, and kept busy by a spinning process at the lowest priority, since under Wine every "
            "call through the wineserver or to a window of another process waits for a CPU to wake.")
        add("")
        add("| other CPU | step | items | messages | total ms | reader ms | control ms | messages ms | "
            "clipboard calls ms | our code ms | control share | painting afterwards ms |")
        add("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for setting, viewer in runs:
            for row in viewer["rows"]:
                copy = row["step"].startswith("Copy")
                add(f"| {setting} | {row['step']} | {row['items']:,} | {row['messages']:,} | "
                    f"{row['total_ms']:,.1f} | {'' if copy else format(row['reader_ms'], '.1f')} | "
                    f"{row['control_ms']:,.1f} | {row['messages_ms']:.1f} | "
                    f"{format(row['clipboard_ms'], '.1f') if copy else ''} | {row['ours_ms']:.1f} | "
                    f"{row['control_ms'] / row['total_ms']:.0%} | "
                    f"{'' if copy else format(row['paint_ms'], '.1f')} |")
        add("")
        add("The control's part of a rebuild, taken apart: the deletion of the previous tree (the same "
            "size) alone, which sends one notification per item to the control's parent window (the "
            "viewer's parent is the desktop window, which under Wine belongs to another process), and "
            "the same rebuild with the same control, created the same way, notifying a window of this "
            "process, or no window at all.")
        add("")
        add("| other CPU | step | rebuild ms | deletion alone ms | notifications to the parent | "
            "rebuild, parent in this process ms | rebuild, no parent ms |")
        add("|---|---|---:|---:|---:|---:|---:|")
        for setting, viewer in runs:
            for row in viewer["rows"]:
                if row["step"].startswith("Copy"):
                    continue
                add(f"| {setting} | {row['step']} | {row['total_ms']:,.1f} | {row['delete_ms']:,.1f} | "
                    f"{row['notifications']:,} | {row['own_parent_ms']:,.1f} | {row['no_parent_ms']:,.1f} |")
        add("")
        for setting, viewer in runs:
            add(f"Other CPU {setting}: one SendMessageA to the viewer window {viewer['message_us']:.2f} us; "
                f"in the 1,000-file tree one TVM_GETNEXTITEM costs {viewer['first_item_us']:.2f} us for the "
                f"item inserted first and {viewer['last_item_us']:.2f} us for the last top-level item; the "
                f"copy placed {viewer['copied_bytes']:,} bytes (from the stand-in: "
                f"{viewer['copied_bytes_stand_in']:,}).")
            add("")
        return "\n".join(lines) + "\n"

    def commit(self):
        result = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
        return result.stdout.strip() or "unknown"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the release build directory")
    parser.add_argument("--out", required=True, help="scratch directory for images and raw figures")
    parser.add_argument("--results", required=True, help="Markdown file for the tables")
    parser.add_argument("--shared-zelvora",
                        help="zelvora linked to the shared C++ run time, for the start-up rows")
    parser.add_argument("--viewer", help="command that runs the viewer benchmark (CORPUS OUT appended)")
    parser.add_argument("--quick", action="store_true", help="fewer runs, for trying the script")
    parser.add_argument("--keep", action="store_true", help="keep the images afterwards")
    options = parser.parse_args()

    bench = Bench(options)
    started = time.time()
    try:
        print("making the images", flush=True)
        bench.make_corpora()
        print("console, whole process", flush=True)
        bench.console_comparison()
        print("console, scaling", flush=True)
        bench.scaling()
        print("console, section tables and system calls", flush=True)
        bench.sections()
        bench.system_calls()
        print("console, one process per image", flush=True)
        bench.processes()
        print("reader in process", flush=True)
        bench.reader()
        print("viewer under wine64", flush=True)
        bench.viewer()
        text = bench.report()
    finally:
        if not options.keep:
            bench.remove_corpora()
    with open(options.results, "w") as file:
        file.write(text)
    print()
    print(text)
    print(f"measured in {time.time() - started:.0f} s; tables written to {options.results}")


if __name__ == "__main__":
    main()
