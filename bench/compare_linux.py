#!/usr/bin/env python3
"""Times latchsweep against the floor of a /proc scan, fuser and lsof on a
machine full of open files.

  compare_linux.py [--processes N] [--files M] [--rounds R] [--cpus LIST]... [--wait S [--wait-only]]

Builds the release binary, the holder program and the floor
(bench/floor.c, or --floor PATH) into build/bench, starts N holder
processes that each keep the same M files of one folder open (default 300 x
200, about 60,000 open descriptors besides the machine's own), and then, in R
rounds that take the commands in turn,

  latchsweep --list FILE     against  floor stat,  fuser FILE  and  lsof FILE
  latchsweep --list FOLDER   against  floor readlink  and  lsof +D FOLDER

with every command's output going to /dev/null. The floor does the least work
any complete scan must do (one stat, or one readlink, per descriptor, with the
processes spread over as many threads as there are processors). Before the
timing each command runs once with its output read, and the pids it names are
compared with the holders' pids; after it, each runs once more under
/usr/bin/time for its peak resident memory. Prints each command's median wall
time, its CPU time, its peak memory, the ratios and whether the pid sets
agree, then ends every process it started, also on Ctrl+C.

Each --cpus gives one set of processors the commands run on, through taskset
(for example 0,1; "all" for every processor); the default is all of them and
then the first two, each set timed in its own interleaved rounds.

With --wait S it then lets one more holder of a file go two seconds into a
wait on that file, and on its folder, and prints how soon each wait noticed
(from the holder's exit to the wait's); then runs latchsweep --wait=S FILE and
latchsweep --wait=S FOLDER side by side while the load holds both, and prints
the processor time each took, as a share of one processor: over the whole
run, and over the waiting alone (from its first list on). --wait-only skips
the comparison before.

Exit status: 0 when every command names exactly the holders, 1 otherwise.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
LATCHSWEEP = os.path.join(BUILD, "latchsweep")
HOLDER = os.path.join(BUILD, "holder")
HOLDER_SOURCE = os.path.join(ROOT, "tests", "linux", "holder.cpp")
FLOOR = os.path.join(BUILD, "floor")
FLOOR_SOURCE = os.path.join(ROOT, "bench", "floor.c")
TIME = "/usr/bin/time"

# Only keeps a broken command from hanging the run; nothing is judged by it.
COMMAND_LIMIT = 300


def Fresh(binary, source):
    return os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(source)


def Build(floorSource):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        ["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DLATCHSWEEP_TESTS=OFF"]
        + generator,
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", BUILD, "--target", "latchsweep"], check=True, stdout=subprocess.DEVNULL
    )
    if not Fresh(HOLDER, HOLDER_SOURCE):
        compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
        subprocess.run(
            [compiler, "-O2", "-std=c++17", "-pthread", "-o", HOLDER, HOLDER_SOURCE], check=True
        )
    if not Fresh(FLOOR, floorSource):
        compiler = os.environ.get("CC") or shutil.which("cc") or "gcc"
        subprocess.run([compiler, "-O2", "-pthread", "-o", FLOOR, floorSource], check=True)


def RaiseDescriptorLimit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        wanted = hard if hard == resource.RLIM_INFINITY else min(hard, max(needed, soft))
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        sys.exit("compare_linux: needs %d open files, the limit allows %d" % (needed, soft))


class Load:
    """The holder processes and the folder they hold; Stop ends them all."""

    def __init__(self):
        self.top = os.path.realpath(tempfile.mkdtemp(prefix="latchsweep-bench-"))
        self.holders = []
        self.pids = set()

    def Start(self, processes, files):
        self.folder = os.path.join(self.top, "held")
        os.mkdir(self.folder)
        self.paths = []
        for i in range(files):
            path = os.path.join(self.folder, "file-%04d.txt" % i)
            with open(path, "w") as file:
                file.write("held\n")
            self.paths.append(path)
        self.target = self.paths[len(self.paths) // 2]
        args = [HOLDER]
        for path in self.paths:
            args += ["--open", path]
        # Each holder keeps its files until its input ends: even when this
        # script is killed outright, the holders end with it.
        for _ in range(processes):
            self.holders.append(
                subprocess.Popen(
                    args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=self.top
                )
            )
        for holder in self.holders:
            line = holder.stdout.readline()
            holder.stdout.close()
            if not line.endswith(b"\n"):
                raise RuntimeError("a holder ended before holding its files")
            self.pids.add(int(line))

    def Stop(self):
        for holder in self.holders:
            try:
                holder.stdin.close()
            except OSError:
                pass
        deadline = time.monotonic() + 30
        for holder in self.holders:
            try:
                holder.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
        self.holders = []
        shutil.rmtree(self.top, ignore_errors=True)


def Run(command, capture=False):
    """Runs a command once: wall seconds, its rusage, its exit status, its output."""
    start = time.perf_counter()
    process = subprocess.Popen(
        command,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    output = process.stdout.read() if capture else b""
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if capture:
        process.stdout.close()
    return wall, usage, os.waitstatus_to_exitcode(status), output


def MaxRss(command):
    """The peak resident memory of one run in KiB, as /usr/bin/time measures it."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        subprocess.run(
            [TIME, "-f", "%M", "-o", report.name] + command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        text = report.read().strip().splitlines()
    return int(text[-1]) if text and text[-1].isdigit() else 0


def LatchsweepPids(output):
    return {int(m) for m in re.findall(rb"^Pid=(\d+) ", output, re.MULTILINE)}


def FuserPids(output):
    # fuser writes the pids to standard output, the rest to standard error.
    return {int(word) for word in output.split() if word.isdigit()}


def LsofPids(output):
    pids = set()
    for line in output.splitlines()[1:]:
        fields = line.split()
        if len(fields) > 1 and fields[1].isdigit():
            pids.add(int(fields[1]))
    return pids


def FloorEntries(output):
    """floor prints how many entries it read; nothing to compare with pids."""
    return None


def Cpus(text):
    if text == "all":
        return None
    return sorted({int(cpu) for cpu in text.split(",") if cpu.strip()})


def TimeRounds(commands, rounds):
    """Median wall seconds and CPU seconds of each command, rounds interleaved."""
    walls = {label: [] for label, _, _ in commands}
    cpu = {label: [] for label, _, _ in commands}
    for round_number in range(rounds):
        # Each round starts with another command, so none always goes first.
        shift = round_number % len(commands)
        for label, command, _ in commands[shift:] + commands[:shift]:
            wall, usage, _, _ = Run(command)
            walls[label].append(wall)
            cpu[label].append(usage.ru_utime + usage.ru_stime)
    return walls, cpu


# (ours, theirs): the ratios printed, in this order.
RATIOS = (
    ("latchsweep --list FILE", "floor stat"),
    ("latchsweep --list FOLDER", "floor readlink"),
    ("latchsweep --list FILE", "fuser FILE"),
    ("latchsweep --list FILE", "lsof FILE"),
    ("latchsweep --list FOLDER", "lsof +D FOLDER"),
)


def Measure(load, cpus, rounds, tools):
    """Checks, times and prints one set of processors; False when pids disagree."""
    fuser, lsof = tools
    usable = len(cpus) if cpus else len(os.sched_getaffinity(0))
    prefix = ["taskset", "-c", ",".join(str(cpu) for cpu in cpus)] if cpus else []
    commands = [
        ("latchsweep --list FILE", [LATCHSWEEP, "--list", load.target], LatchsweepPids),
        ("floor stat", [FLOOR, str(usable), "stat"], FloorEntries),
        ("fuser FILE", [fuser, load.target], FuserPids),
        ("lsof FILE", [lsof, load.target], LsofPids),
        ("latchsweep --list FOLDER", [LATCHSWEEP, "--list", load.folder], LatchsweepPids),
        ("floor readlink", [FLOOR, str(usable), "readlink"], FloorEntries),
        ("lsof +D FOLDER", [lsof, "+D", load.folder], LsofPids),
    ]
    commands = [(label, prefix + command, parse) for label, command, parse in commands]
    where = "processors %s" % ",".join(str(cpu) for cpu in cpus) if cpus else "all processors"
    print("\n== %s (%d) ==" % (where, usable))
    agree = True
    print("Pids found (expected: the %d holders):" % len(load.pids))
    for label, command, parse in commands:
        _, _, code, output = Run(command, capture=True)
        found = parse(output)
        if found is None:
            continue
        same = found == load.pids
        agree = agree and same
        detail = "same set" if same else "DIFFERENT: %d missing, %d extra" % (
            len(load.pids - found),
            len(found - load.pids),
        )
        print("  %-26s %4d pids, exit %d: %s" % (label, len(found), code, detail))

    print("Timing %d interleaved rounds ..." % rounds, flush=True)
    walls, cpu = TimeRounds(commands, rounds)
    rss = {label: MaxRss(command) for label, command, _ in commands}
    median = {label: statistics.median(values) for label, values in walls.items()}
    print("  %-26s %10s %10s %10s %12s" % ("command", "median ms", "min ms", "cpu ms", "max RSS KiB"))
    for label, _, _ in commands:
        print(
            "  %-26s %10.1f %10.1f %10.1f %12d"
            % (
                label,
                median[label] * 1000,
                min(walls[label]) * 1000,
                statistics.median(cpu[label]) * 1000,
                rss[label],
            )
        )
    print("Ratios of the medians:")
    for ours, theirs in RATIOS:
        print("  %-26s / %-16s = %6.3f" % (ours, theirs, median[ours] / median[theirs]))
    return agree, {
        "ratios": [median[ours] / median[theirs] for ours, theirs in RATIOS],
        "rss": rss["latchsweep --list FILE"],
    }


def ProcessorSeconds(pid):
    """The user and system time a running process has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def MeasureWait(command, results, label):
    """Runs one --wait command: its wall and processor seconds in all, and
    those of the waiting alone, from the moment its first list is out."""
    start = time.perf_counter()
    process = subprocess.Popen(
        command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
    )
    first = os.read(process.stdout.fileno(), 65536)
    listed = time.perf_counter()
    listedCpu = ProcessorSeconds(process.pid) if first else 0.0
    while os.read(process.stdout.fileno(), 1 << 20):
        pass
    _, status, usage = os.wait4(process.pid, 0)
    process.stdout.close()
    end = time.perf_counter()
    used = usage.ru_utime + usage.ru_stime
    results[label] = (end - start, used, end - listed, used - listedCpu,
                      os.waitstatus_to_exitcode(status))


def MeasureWaiting(load, seconds):
    """Runs --wait on the file and on the folder at once, while both stay held,
    and prints the processor time of each as a share of one processor: of
    the whole run, and of the waiting after the first list."""
    print("\nWaiting %d s on the held FILE and FOLDER at once ..." % seconds, flush=True)
    results = {}
    threads = [
        threading.Thread(
            target=MeasureWait,
            args=([LATCHSWEEP, "--wait=%d" % seconds, target], results, label),
        )
        for label, target in (("FILE", load.target), ("FOLDER", load.folder))
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(
        "  %-26s %8s %8s %10s %14s %6s"
        % ("command", "wall s", "cpu s", "of a core", "waiting alone", "exit")
    )
    for label in ("FILE", "FOLDER"):
        wall, used, waitWall, waitUsed, code = results[label]
        print(
            "  %-26s %8.1f %8.2f %9.1f%% %13.1f%% %6d"
            % ("latchsweep --wait " + label, wall, used, 100 * used / wall,
               100 * waitUsed / waitWall, code)
        )


def MeasureRelease(load, label, folder):
    """Runs --wait on a file (or its folder) held by one more holder, lets
    the holder go after two seconds, and tells how long the wait took to
    notice: from the holder's exit to the wait's."""
    path = os.path.join(load.top, "released-" + label.lower())
    os.mkdir(path)
    target = os.path.join(path, "held.txt")
    with open(target, "w") as file:
        file.write("held\n")
    holder = subprocess.Popen(
        [HOLDER, "--open", target], stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )
    holder.stdout.readline()
    holder.stdout.close()
    waiting = subprocess.Popen(
        [LATCHSWEEP, "--wait=%d" % COMMAND_LIMIT, path if folder else target],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    os.read(waiting.stdout.fileno(), 65536)  # the first list is out
    time.sleep(2)
    holder.stdin.close()
    holder.wait()
    released = time.perf_counter()
    while os.read(waiting.stdout.fileno(), 1 << 20):
        pass
    _, status, usage = os.wait4(waiting.pid, 0)
    noticed = time.perf_counter() - released
    waiting.stdout.close()
    return noticed, os.waitstatus_to_exitcode(status)


def MeasureReleases(load):
    """How soon a wait notices a release, on a file and on a folder, while
    the load stays."""
    print("\nA release under the load, noticed after:")
    for label, folder in (("FILE", False), ("FOLDER", True)):
        noticed, code = MeasureRelease(load, label, folder)
        print("  %-26s %8.2f s (goal: 1 s)  exit %d" % ("latchsweep --wait " + label, noticed, code))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--processes", type=int, default=300, help="holder processes (300)")
    parser.add_argument("--files", type=int, default=200, help="files each holder keeps open (200)")
    parser.add_argument("--rounds", type=int, default=7, help="timed runs of each command (7)")
    parser.add_argument(
        "--cpus", action="append", help='processors for the timed commands, such as 0,1, or "all"'
    )
    parser.add_argument("--floor", default=FLOOR_SOURCE, help="the floor's source (floor.c)")
    parser.add_argument(
        "--wait", type=int, default=0, metavar="S", help="also measure S seconds of --wait (0: no)"
    )
    parser.add_argument(
        "--wait-only", action="store_true", help="with --wait, measure the waits alone"
    )
    options = parser.parse_args()
    if options.processes < 1 or options.files < 1 or options.rounds < 1:
        parser.error("--processes, --files and --rounds must be at least 1")
    cpuSets = [Cpus(text) for text in (options.cpus or ["all", "0,1"])]
    fuser = shutil.which("fuser") or "/usr/bin/fuser"
    lsof = shutil.which("lsof") or "/usr/bin/lsof"
    taskset = shutil.which("taskset") or "/usr/bin/taskset"
    for tool in (fuser, lsof, TIME, taskset):
        if not os.access(tool, os.X_OK):
            sys.exit("compare_linux: %s is missing (packages psmisc, lsof, time, util-linux)" % tool)
    if not os.path.exists(options.floor):
        sys.exit("compare_linux: the floor's source %s is missing (--floor PATH)" % options.floor)

    print("Building the release binary in %s ..." % os.path.relpath(BUILD, ROOT), flush=True)
    Build(options.floor)
    RaiseDescriptorLimit(max(options.files, options.processes) + 256)

    # Ctrl+C and termination end the load like any other way out.
    def Stop(signum, frame):
        raise KeyboardInterrupt
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, Stop)

    load = None
    try:
        print(
            "Starting %d holders of %d files each ..." % (options.processes, options.files),
            flush=True,
        )
        load = Load()
        load.Start(options.processes, options.files)
        descriptors = 0
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    descriptors += len(os.listdir("/proc/%s/fd" % name))
                except OSError:
                    pass
        print(
            "Machine: %d processors; %d processes in /proc with %d open descriptors"
            % (
                len(os.sched_getaffinity(0)),
                len([n for n in os.listdir("/proc") if n.isdigit()]),
                descriptors,
            )
        )
        print("FILE   = %s\nFOLDER = %s" % (load.target, load.folder))
        agree = True
        summary = []
        if options.wait > 0 and options.wait_only:
            cpuSets = []
        for cpus in cpuSets:
            same, figures = Measure(load, cpus, options.rounds, (fuser, lsof))
            agree = agree and same
            summary.append((cpus, figures))
        if cpuSets:
            print("\nSummary, %d processes x %d files:" % (options.processes, options.files))
            print(
                "  %-10s %10s %10s %10s %10s %10s %12s"
                % ("cpus", "FILE/flr", "FOLDER/flr", "FILE/fuser", "FILE/lsof", "FOLDER/lsof",
                   "FILE RSS KiB")
            )
        for cpus, figures in summary:
            name = "all" if not cpus else ",".join(str(c) for c in cpus)
            row = (name,) + tuple(figures["ratios"]) + (figures["rss"],)
            print("  %-10s %10.3f %10.3f %10.3f %10.3f %10.3f %12d" % row)
        if options.wait > 0:
            MeasureReleases(load)
            MeasureWaiting(load, options.wait)
        print("\nPid sets: %s" % ("all agree" if agree else "DISAGREE"))
        return 0 if agree else 1
    except KeyboardInterrupt:
        print("\nInterrupted.", file=sys.stderr)
        return 130
    finally:
        if load is not None:
            load.Stop()


if __name__ == "__main__":
    sys.exit(main())
