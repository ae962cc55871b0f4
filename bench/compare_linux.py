#!/usr/bin/env python3
"""Times latchsweep against fuser and lsof on a machine full of open files.

  compare_linux.py [--processes N] [--files M] [--rounds R] [--cpus LIST]

Builds the release binary into build/bench, starts N holder processes that
each keep the same M files of one folder open (default 300 x 200, about
60,000 open descriptors besides the machine's own), and then, in R rounds
that take the commands in turn,

  latchsweep --list FILE     against  fuser FILE  and  lsof FILE
  latchsweep --list FOLDER   against  lsof +D FOLDER

with every command's output going to /dev/null. Before the timing each
command runs once with its output read, and the pids it names are compared
with the holders' pids; after it, each runs once more under /usr/bin/time for
its peak resident memory. Prints each command's median wall time, its CPU
time, its peak memory, the ratios and whether the pid sets agree, then ends
every process it started, also on Ctrl+C. --cpus runs the commands on those
processors only (for example 0,1).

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
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
LATCHSWEEP = os.path.join(BUILD, "latchsweep")
HOLDER = os.path.join(BUILD, "holder")
HOLDER_SOURCE = os.path.join(ROOT, "tests", "linux", "holder.cpp")
TIME = "/usr/bin/time"

# Only keeps a broken command from hanging the run; nothing is judged by it.
COMMAND_LIMIT = 300


def Build():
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
    if not os.path.exists(HOLDER) or os.path.getmtime(HOLDER) < os.path.getmtime(HOLDER_SOURCE):
        compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
        subprocess.run(
            [compiler, "-O2", "-std=c++17", "-pthread", "-o", HOLDER, HOLDER_SOURCE], check=True
        )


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--processes", type=int, default=300, help="holder processes (300)")
    parser.add_argument("--files", type=int, default=200, help="files each holder keeps open (200)")
    parser.add_argument("--rounds", type=int, default=7, help="timed runs of each command (7)")
    parser.add_argument("--cpus", help="processors for the timed commands, such as 0,1")
    options = parser.parse_args()
    if options.processes < 1 or options.files < 1 or options.rounds < 1:
        parser.error("--processes, --files and --rounds must be at least 1")
    cpus = None
    if options.cpus:
        cpus = {int(cpu) for cpu in options.cpus.split(",") if cpu.strip()}
    fuser = shutil.which("fuser") or "/usr/bin/fuser"
    lsof = shutil.which("lsof") or "/usr/bin/lsof"
    for tool in (fuser, lsof, TIME):
        if not os.access(tool, os.X_OK):
            sys.exit("compare_linux: %s is missing (packages psmisc, lsof, time)" % tool)

    print("Building the release binary in %s ..." % os.path.relpath(BUILD, ROOT), flush=True)
    Build()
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
        # The commands, started from here, run where this process may run.
        if cpus:
            os.sched_setaffinity(0, cpus)
        commands = [
            ("latchsweep --list FILE", [LATCHSWEEP, "--list", load.target], LatchsweepPids),
            ("fuser FILE", [fuser, load.target], FuserPids),
            ("lsof FILE", [lsof, load.target], LsofPids),
            ("latchsweep --list FOLDER", [LATCHSWEEP, "--list", load.folder], LatchsweepPids),
            ("lsof +D FOLDER", [lsof, "+D", load.folder], LsofPids),
        ]
        descriptors = 0
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    descriptors += len(os.listdir("/proc/%s/fd" % name))
                except OSError:
                    pass
        usable = len(cpus) if cpus else len(os.sched_getaffinity(0))
        print(
            "Machine: %d processors usable by the commands%s; %d processes in /proc with"
            " %d open descriptors"
            % (
                usable,
                " (%s)" % options.cpus if cpus else "",
                len([n for n in os.listdir("/proc") if n.isdigit()]),
                descriptors,
            )
        )
        print("FILE   = %s\nFOLDER = %s\n" % (load.target, load.folder))

        agree = True
        print("Pids found (expected: the %d holders):" % len(load.pids))
        for label, command, parse in commands:
            _, _, code, output = Run(command, capture=True)
            found = parse(output)
            same = found == load.pids
            agree = agree and same
            detail = "same set" if same else "DIFFERENT: %d missing, %d extra" % (
                len(load.pids - found),
                len(found - load.pids),
            )
            print("  %-26s %4d pids, exit %d: %s" % (label, len(found), code, detail))

        print("\nTiming %d interleaved rounds ..." % options.rounds, flush=True)
        walls = {label: [] for label, _, _ in commands}
        cpu = {label: [] for label, _, _ in commands}
        for round_number in range(options.rounds):
            # Each round starts with another command, so none always goes first.
            shift = round_number % len(commands)
            for label, command, _ in commands[shift:] + commands[:shift]:
                wall, usage, _, _ = Run(command)
                walls[label].append(wall)
                cpu[label].append(usage.ru_utime + usage.ru_stime)
        rss = {label: MaxRss(command) for label, command, _ in commands}

        median = {label: statistics.median(values) for label, values in walls.items()}
        print(
            "\n  %-26s %10s %10s %10s %12s"
            % ("command", "median ms", "min ms", "cpu ms", "max RSS KiB")
        )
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
        print("\nRatios of the medians (the issue's goal in brackets):")
        for ours, theirs, goal in (
            ("latchsweep --list FILE", "fuser FILE", "<= 0.5"),
            ("latchsweep --list FILE", "lsof FILE", None),
            ("latchsweep --list FOLDER", "lsof +D FOLDER", "<= 0.1"),
        ):
            print(
                "  %-26s / %-16s = %5.3f%s"
                % (ours, theirs, median[ours] / median[theirs], "  [%s]" % goal if goal else "")
            )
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
