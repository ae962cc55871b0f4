#!/usr/bin/env python3
"""Times latchsweep against the floor of a /proc scan, fuser and lsof on a
machine full of open files, and what its --wait costs.

  compare_linux.py [--processes N] [--files M] [--rounds R] [--cpus LIST]...
                   [--wait S [--wait-only]] [--before BINARY] [--no-peers]

Builds the release binary, the holder program and the floor
(bench/floor.c, or --floor PATH) into build/bench, starts N holder
processes that each keep the same M files of one folder open (default 300 x
200, about 60,000 open descriptors besides the machine's own; the load is
bench/linux_load.py), and runs the list benchmark (bench/linux_list.py) on
each set of processors: the median wall time, CPU time and peak memory of
each command, the ratios, and whether the pid sets agree. Then ends every
process it started, also on Ctrl+C.

Each --cpus gives one set of processors the commands run on, through taskset
(for example 0,1; "all" for every processor); the default is all of them and
then the first two, each set timed in its own interleaved rounds.

With --wait S it then runs the wait benchmark (bench/linux_wait.py): how
soon a wait notices a release, and the share of one processor that S
seconds of waiting on the held FILE and FOLDER took. --wait-only skips the
list benchmark.

With --before BINARY another build of latchsweep (say, of the code before a
change) runs beside it in the same rounds and waits, and its figures and
ratios are printed too, paired with the same load.

--no-peers leaves fuser and lsof out (they take the longest on a machine
with many descriptors).

Every heading carries the load average, as the machine's other work moves
the figures.

Exit status: 0 when every command names exactly the holders, 1 otherwise.
"""

import argparse
import os
import shutil
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linux_load import (BUILD, FLOOR_SOURCE, ROOT, TIME, Build, Cpus, DescriptorsNeeded,  # noqa: E402
                        Load, MachineLine, RaiseDescriptorLimit)
from linux_list import Measure  # noqa: E402
from linux_wait import MeasureReleases, MeasureWaiting  # noqa: E402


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
    parser.add_argument(
        "--before", metavar="BINARY", help="another latchsweep build, timed beside this one"
    )
    parser.add_argument(
        "--no-peers", action="store_true", help="leave fuser and lsof out of the timing"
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
    before = os.path.realpath(options.before) if options.before else None
    if before and not os.access(before, os.X_OK):
        sys.exit("compare_linux: %s is not a program" % options.before)
    if not os.path.exists(options.floor):
        sys.exit("compare_linux: the floor's source %s is missing (--floor PATH)" % options.floor)

    print("Building the release binary in %s ..." % os.path.relpath(BUILD, ROOT), flush=True)
    Build(options.floor)
    RaiseDescriptorLimit(DescriptorsNeeded(options.processes, options.files))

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
        print(MachineLine())
        print("FILE   = %s\nFOLDER = %s" % (load.target, load.folder))
        agree = True
        summary = []
        if options.wait > 0 and options.wait_only:
            cpuSets = []
        for cpus in cpuSets:
            tools = None if options.no_peers else (fuser, lsof)
            same, figures = Measure(load, cpus, options.rounds, tools, before)
            agree = agree and same
            summary.append((cpus, figures))
        if cpuSets:
            print("\nSummary, %d processes x %d files (%s):"
                  % (options.processes, options.files, MachineLine()))
            heads = ["FILE/flr", "FOLDER/flr", "JSON/FOLDER", "FOLDER/both"]
            if not options.no_peers:
                heads += ["FILE/fuser", "FILE/lsof", "FOLDER/lsof"]
            heads += ["FILE KiB", "FOLDER KiB", "JSON KiB"]
            print("  %-10s %-6s" % ("cpus", "build") + "".join(" %11s" % h for h in heads))
        for cpus, figures in summary:
            name = "all" if not cpus else ",".join(str(c) for c in cpus)
            rows = [("now", figures["ratios"], figures["rss"])]
            if "before" in figures:
                rows.append(("before", figures["before"], figures["beforeRss"]))
            for build, ratios, rss in rows:
                print("  %-10s %-6s" % (name, build) + "".join(" %11.3f" % r for r in ratios)
                      + "".join(" %11d" % k for k in rss))
        if options.wait > 0:
            MeasureReleases(load, before)
            MeasureWaiting(load, options.wait, before)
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
