"""The wait benchmark: how soon --wait notices a release, on a file and on
its folder, while the load stays; and what a wait of S seconds costs, on the
load's held FILE and FOLDER at once, as a share of one processor (over the
whole run, and over the waiting alone, from its first list on). With
--before BINARY, the same for that binary, side by side."""

import os
import subprocess
import threading
import time

from linux_load import COMMAND_LIMIT, HOLDER, LATCHSWEEP, LoadAverage, ProcessorSeconds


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


def Binaries(before):
    return [("latchsweep", LATCHSWEEP)] + ([("before", before)] if before else [])


def MeasureWaiting(load, seconds, before=None):
    """Runs --wait on the file and on the folder at once (and the binary
    before, beside them), while both stay held, and prints the processor
    time of each as a share of one processor: of the whole run, and of the
    waiting after the first list."""
    print("\nWaiting %d s on the held FILE and FOLDER at once (%s) ..."
          % (seconds, LoadAverage()), flush=True)
    results = {}
    runs = [
        (name + " --wait " + label, [binary, "--wait=%d" % seconds, target])
        for name, binary in Binaries(before)
        for label, target in (("FILE", load.target), ("FOLDER", load.folder))
    ]
    threads = [
        threading.Thread(target=MeasureWait, args=(command, results, label))
        for label, command in runs
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(
        "  %-26s %8s %8s %10s %14s %6s"
        % ("command", "wall s", "cpu s", "of a core", "waiting alone", "exit")
    )
    for label, _ in runs:
        wall, used, waitWall, waitUsed, code = results[label]
        print(
            "  %-26s %8.1f %8.2f %9.1f%% %13.1f%% %6d"
            % (label, wall, used, 100 * used / wall, 100 * waitUsed / waitWall, code)
        )
    print("  (%s)" % LoadAverage())


def MeasureRelease(load, binary, label, folder):
    """Runs --wait on a file (or its folder) held by one more holder, lets
    the holder go after two seconds, and tells how long the wait took to
    notice: from the holder's exit to the wait's."""
    path = os.path.join(load.top, "released-%d-%s" % (len(os.listdir(load.top)), label.lower()))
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
        [binary, "--wait=%d" % COMMAND_LIMIT, path if folder else target],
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


def MeasureReleases(load, before=None):
    """How soon a wait notices a release, on a file and on a folder, while
    the load stays."""
    print("\nA release under the load, noticed after (%s):" % LoadAverage())
    for name, binary in Binaries(before):
        for label, folder in (("FILE", False), ("FOLDER", True)):
            noticed, code = MeasureRelease(load, binary, label, folder)
            print("  %-26s %8.2f s (goal: 1 s)  exit %d"
                  % (name + " --wait " + label, noticed, code))
