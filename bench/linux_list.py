"""The list benchmark: in interleaved rounds,

  latchsweep --list FILE     against  floor stat,  fuser FILE  and  lsof FILE
  latchsweep --list FOLDER   against  floor readlink,  floor both  and  lsof +D FOLDER
  latchsweep --json FOLDER   against  latchsweep --list FOLDER

with every command's output going to /dev/null, and with --before BINARY the
same three runs of that binary beside them. floor both reads the link and the
attributes of every descriptor: the least a scan pays that judges each held
path inside a folder by the file and mount it leads to. Before the timing each command
runs once with its output read, and the pids it names are compared with the
holders' pids; after it, each runs once more under /usr/bin/time for its peak
resident memory."""

import os
import statistics

from linux_load import (FLOOR, LATCHSWEEP, FloorEntries, FuserPids, LatchsweepPids, LoadAverage,
                        LsofPids, MaxRss, Run)

# (ours, theirs): the ratios printed, in this order.
RATIOS = (
    ("latchsweep --list FILE", "floor stat"),
    ("latchsweep --list FOLDER", "floor readlink"),
    ("latchsweep --json FOLDER", "latchsweep --list FOLDER"),
    ("latchsweep --list FOLDER", "floor both"),
)
PEER_RATIOS = (
    ("latchsweep --list FILE", "fuser FILE"),
    ("latchsweep --list FILE", "lsof FILE"),
    ("latchsweep --list FOLDER", "lsof +D FOLDER"),
)
# The runs of latchsweep, each also run by the binary before a change.
OURS = ("latchsweep --list FILE", "latchsweep --list FOLDER", "latchsweep --json FOLDER")


def TimeRounds(commands, rounds):
    """Wall seconds and CPU seconds of each command, rounds interleaved."""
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


def Before(label):
    return "before " + label[len("latchsweep "):]


def Measure(load, cpus, rounds, tools, before=None):
    """Checks, times and prints one set of processors; False when pids
    disagree. tools: fuser and lsof, or None to leave the peers out."""
    fuser, lsof = tools or (None, None)
    usable = len(cpus) if cpus else len(os.sched_getaffinity(0))
    prefix = ["taskset", "-c", ",".join(str(cpu) for cpu in cpus)] if cpus else []
    commands = [
        ("latchsweep --list FILE", [LATCHSWEEP, "--list", load.target], LatchsweepPids),
        ("floor stat", ["FLOOR", str(usable), "stat"], FloorEntries),
        ("latchsweep --list FOLDER", [LATCHSWEEP, "--list", load.folder], LatchsweepPids),
        ("latchsweep --json FOLDER", [LATCHSWEEP, "--json", load.folder], LatchsweepPids),
        ("floor readlink", ["FLOOR", str(usable), "readlink"], FloorEntries),
        ("floor both", ["FLOOR", str(usable), "both"], FloorEntries),
    ]
    if tools:
        commands += [
            ("fuser FILE", [fuser, load.target], FuserPids),
            ("lsof FILE", [lsof, load.target], LsofPids),
            ("lsof +D FOLDER", [lsof, "+D", load.folder], LsofPids),
        ]
    if before:
        commands += [
            (Before(label), [before] + command[1:], parse)
            for label, command, parse in commands
            if label in OURS
        ]
    commands = [
        (label, prefix + [FLOOR if word == "FLOOR" else word for word in command], parse)
        for label, command, parse in commands
    ]
    where = "processors %s" % ",".join(str(cpu) for cpu in cpus) if cpus else "all processors"
    print("\n== %s (%d); %s ==" % (where, usable, LoadAverage()))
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
        print("  %-26s %5d pids, exit %d: %s" % (label, len(found), code, detail))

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
    ratios = RATIOS + (PEER_RATIOS if tools else ())
    pairs = list(ratios)
    if before:
        pairs += [
            (Before(ours) if ours in OURS else ours, Before(theirs) if theirs in OURS else theirs)
            for ours, theirs in ratios
        ]
        pairs += [(label, Before(label)) for label in OURS]
    print("Ratios of the medians (%s):" % LoadAverage())
    for ours, theirs in pairs:
        print("  %-26s / %-26s = %6.3f" % (ours, theirs, median[ours] / median[theirs]))
    figures = {
        "ratios": [median[ours] / median[theirs] for ours, theirs in ratios],
        "rss": [rss[label] for label in OURS],
    }
    if before:
        figures["before"] = [
            median[Before(ours) if ours in OURS else ours]
            / median[Before(theirs) if theirs in OURS else theirs]
            for ours, theirs in ratios
        ]
        figures["beforeRss"] = [rss[Before(label)] for label in OURS]
    return agree, figures
