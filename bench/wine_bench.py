#!/usr/bin/env python3
"""The scan's cost under Wine, against what it costs without a load.

One LockHolder.exe holds a file in a folder, and `Latchsweep.exe --list` is
timed (the whole command, Wine's start included) with and without a load:

  flood      a second LockHolder.exe that holds EVENTS event handles, for the
             file, in interleaved rounds whose order alternates; prints the
             median of each and the ratio of the medians (with / without)
  processes  PROCESSES further LockHolder.exe that hold nothing there and have
             ten system libraries loaded each, for the file and the folder:
             rounds without, with them, then without them again; prints the
             medians, the milliseconds each further process adds (the
             difference of the medians over PROCESSES) and their ratio

Every Wine process of the benchmark's private prefix is stopped at the end.

Environment:
  LATCHSWEEP_WINDOWS_BUILD  the Windows build tree (default: build/windows)
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("LATCHSWEEP_WINDOWS_BUILD", ROOT / "build" / "windows")).resolve()
PREFIX = ROOT / "build" / "wine-bench-prefix"
EXE = BUILD / "Latchsweep.exe"
HOLDER = BUILD / "tests" / "wine" / "helpers" / "LockHolder.exe"
LIMIT = 300

ENV = dict(os.environ)
ENV.update(
    {
        "WINEPREFIX": str(PREFIX),
        "WINEDEBUG": "-all",
        "LC_ALL": "C.UTF-8",
        "WINEDLLOVERRIDES": "mscoree=;mshtml=",
    }
)
ENV.pop("DISPLAY", None)


def Win(path):
    return "Z:" + str(path).replace("/", "\\")


class Holder:
    def __init__(self, *arguments):
        self.process = subprocess.Popen(
            ["wine", str(HOLDER), *arguments],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env=ENV,
        )
        line = self.process.stdout.readline().decode("ascii").strip()
        if not line.isdigit():
            self.Stop()
            raise RuntimeError(f"LockHolder {arguments[:1]} did not start")
        self.pid = int(line)

    def Stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"exit\n")
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            self.process.wait(timeout=LIMIT)
        subprocess.run(
            ["wine", str(HOLDER), "--wait-for", str(getattr(self, "pid", 0))],
            env=ENV,
            capture_output=True,
            timeout=LIMIT,
        )


def StartServer():
    """A Wine server of the benchmark's own prefix, kept running between the
    runs, and Wine started once in it."""
    PREFIX.mkdir(parents=True, exist_ok=True)
    subprocess.run(["wineserver", "-k"], env=ENV, capture_output=True)
    subprocess.run(["wineserver", "-w"], env=ENV, capture_output=True)
    subprocess.run(["wineserver", "-p"], env=ENV, check=True)
    subprocess.run(
        ["wine", str(HOLDER), "--wait-for", "0"],
        env=ENV,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        timeout=LIMIT,
    )


def TimeScan(target, holder_pid):
    started = time.perf_counter()
    done = subprocess.run(
        ["wine", str(EXE), target, "--list"], env=ENV, capture_output=True, timeout=LIMIT
    )
    elapsed = time.perf_counter() - started
    if done.returncode != 0 or f"Pid={holder_pid} ".encode() not in done.stdout:
        raise RuntimeError(f"the scan did not find the holder: {done!r}")
    return elapsed


def Flood(options, targets, holder, holders):
    without, with_flood = [], []
    for round_number in range(options.rounds):
        order = ("without", "with") if round_number % 2 == 0 else ("with", "without")
        for kind in order:
            if kind == "without":
                without.append(TimeScan(targets["file"], holder.pid))
                continue
            flood = Holder("--events", str(options.events))
            holders.append(flood)
            with_flood.append(TimeScan(targets["file"], holder.pid))
            flood.Stop()
            holders.remove(flood)
        print(
            f"round {round_number + 1}: without {without[-1]:.3f} s, "
            f"with {options.events} events {with_flood[-1]:.3f} s",
            flush=True,
        )
    base = statistics.median(without)
    flooded = statistics.median(with_flood)
    print(f"median without: {base:.3f} s")
    print(f"median with {options.events} event handles: {flooded:.3f} s")
    print(f"ratio of medians (with / without): {flooded / base:.2f}")


def Processes(options, targets, holder, holders):
    times = {(kind, phase): [] for kind in targets for phase in ("without", "with")}

    def Rounds(phase):
        for round_number in range(options.rounds):
            kinds = list(targets) if round_number % 2 == 0 else list(reversed(targets))
            for kind in kinds:
                times[(kind, phase)].append(TimeScan(targets[kind], holder.pid))

    Rounds("without")
    others = []
    for _ in range(options.processes):
        others.append(Holder("--libraries", "10"))
        holders.append(others[-1])
    Rounds("with")
    for other in others:
        other.Stop()
        holders.remove(other)
    Rounds("without")

    for kind in targets:
        base = statistics.median(times[(kind, "without")])
        loaded = statistics.median(times[(kind, "with")])
        per = (loaded - base) / options.processes * 1000
        print(f"{kind}: median without {base:.3f} s, with {options.processes} further "
              f"processes {loaded:.3f} s")
        print(f"{kind}: {per:.1f} ms per further process (ten system libraries each), "
              f"ratio of medians {loaded / base:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    modes = parser.add_subparsers(dest="mode", required=True)
    flood = modes.add_parser("flood", help="a process of many event handles")
    flood.add_argument("--events", type=int, default=30000)
    flood.add_argument("--rounds", type=int, default=9)
    processes = modes.add_parser("processes", help="many further processes")
    processes.add_argument("--processes", type=int, default=30)
    processes.add_argument("--rounds", type=int, default=7)
    options = parser.parse_args()
    for needed in (EXE, HOLDER):
        if not needed.is_file():
            sys.exit(f"{needed} is missing: build the Windows preset first")

    StartServer()
    folder = Path(tempfile.mkdtemp(prefix=f"latchsweep-{options.mode}-"))
    holders = []
    try:
        held = folder / "held.txt"
        held.write_text("held\n")
        holder = Holder("--open", Win(held))
        holders.append(holder)
        targets = {"file": Win(held)}
        if options.mode == "processes":
            targets["folder"] = Win(folder)
        for target in targets.values():
            TimeScan(target, holder.pid)  # a first run outside the rounds
        (Flood if options.mode == "flood" else Processes)(options, targets, holder, holders)
    finally:
        for holder in holders:
            holder.Stop()
        shutil.rmtree(folder, ignore_errors=True)
        subprocess.run(["wineserver", "-k"], env=ENV, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=ENV, capture_output=True)


if __name__ == "__main__":
    main()
