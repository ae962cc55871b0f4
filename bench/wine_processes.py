#!/usr/bin/env python3
"""The cost of each further process to a scan under Wine.

One LockHolder.exe holds a file in a folder; `Latchsweep.exe --list` is timed
(the whole command, Wine's start included) for the file and for the folder,
first without, then with PROCESSES further LockHolder.exe that hold nothing
there and have ten system libraries loaded each, then without them again.
Prints the medians, the milliseconds each further process adds (the
difference of the medians over PROCESSES) and the ratio of the medians.
Every Wine process of the benchmark's private prefix is stopped at the end.

Environment:
  LATCHSWEEP_WINDOWS_BUILD  the Windows build tree (default: build/windows)
"""

import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from wine_flood import ENV, EXE, HOLDER, Holder, StartServer, TimeScan, Win


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=7)
    options = parser.parse_args()
    for needed in (EXE, HOLDER):
        if not needed.is_file():
            sys.exit(f"{needed} is missing: build the Windows preset first")

    StartServer()
    folder = Path(tempfile.mkdtemp(prefix="latchsweep-processes-"))
    holders = []
    try:
        held = folder / "held.txt"
        held.write_text("held\n")
        holder = Holder("--open", Win(held))
        holders.append(holder)
        targets = {"file": Win(held), "folder": Win(folder)}
        for target in targets.values():
            TimeScan(target, holder.pid)  # a first run outside the rounds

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
    finally:
        for holder in holders:
            holder.Stop()
        shutil.rmtree(folder, ignore_errors=True)
        subprocess.run(["wineserver", "-k"], env=ENV, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=ENV, capture_output=True)


if __name__ == "__main__":
    main()
