"""The load the Linux benchmarks share: the release binary, the holder
program and the floor built into build/bench, holder processes that keep the
same files of one folder open, and running a command once (its wall time,
rusage, output, peak memory).

The holders are started in batches of BATCH: each prints its pid once it
holds its files, and the pipe it prints on is closed as soon as the pid is
read, so that the benchmark keeps one pipe per holder (its input: a holder
keeps its files until its input ends, so that even when the benchmark is
killed outright the holders end with it) and BATCH more while a batch starts.
"""

import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
LATCHSWEEP = os.path.join(BUILD, "latchsweep")
HOLDER = os.path.join(BUILD, "holder")
HOLDER_SOURCE = os.path.join(ROOT, "tests", "linux", "holder.cpp")
FLOOR = os.path.join(BUILD, "floor")
FLOOR_SOURCE = os.path.join(ROOT, "bench", "floor.c")
TIME = "/usr/bin/time"
BATCH = 200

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


def DescriptorsNeeded(processes, files):
    """Open files the benchmark itself needs: one input pipe per holder, a
    batch's output pipes, the files made, and room for the rest."""
    return processes + 2 * BATCH + files + 256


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
        while len(self.holders) < processes:
            batch = [
                subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=self.top)
                for _ in range(min(BATCH, processes - len(self.holders)))
            ]
            self.holders += batch
            for holder in batch:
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
        deadline = time.monotonic() + 60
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


def ProcessorSeconds(pid):
    """The user and system time a running process has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def LoadAverage():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def LatchsweepPids(output):
    pids = {int(m) for m in re.findall(rb"^Pid=(\d+) ", output, re.MULTILINE)}
    # A --json document names them as "pid" members of its processes.
    return pids or {int(m) for m in re.findall(rb'^      "pid": (\d+),$', output, re.MULTILINE)}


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


def MachineLine():
    descriptors = 0
    processes = 0
    for name in os.listdir("/proc"):
        if name.isdigit():
            processes += 1
            try:
                descriptors += len(os.listdir("/proc/%s/fd" % name))
            except OSError:
                pass
    return "Machine: %d processors; %d processes in /proc with %d open descriptors; %s" % (
        len(os.sched_getaffinity(0)),
        processes,
        descriptors,
        LoadAverage(),
    )
