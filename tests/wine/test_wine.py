#!/usr/bin/env python3
"""End-to-end tests of the Windows build of Latchsweep under Wine.

LockHolder.exe, a helper of the project's own, takes real holds (an open file,
a current directory, a loaded library) inside the test's own temporary folder;
Latchsweep.exe then runs under Wine against them, and its standard output,
standard error and exit code are checked exactly. Wine's view of the temporary
folder is Z:\\ followed by its Linux path; a test that needs more drive letters
onto its folder adds them to the prefix for its own duration.

Environment:
  LATCHSWEEP_WINDOWS_BUILD  the Windows build tree (default: build/windows)
  LATCHSWEEP_WINE_PREFIX    the private Wine prefix (default: build/wine-prefix)

One Wine server lives for the whole suite in the private prefix; at the end
every helper is ended, the server is stopped with every Wine process of the
prefix, and nothing of Wine is left running. The suite starts itself again
under xvfb-run (Debian's xvfb and xauth) for a virtual X display of its own,
on which WindowHolder.exe, a helper with a window, and the runs that ask it to
close are shown; every other Wine process runs without a display.
"""

import ctypes
import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from schema_check import ReadDocument  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("LATCHSWEEP_WINDOWS_BUILD", ROOT / "build" / "windows")).resolve()
PREFIX = Path(os.environ.get("LATCHSWEEP_WINE_PREFIX", ROOT / "build" / "wine-prefix")).resolve()
EXE = BUILD / "Latchsweep.exe"
HOLDER = BUILD / "tests" / "wine" / "helpers" / "LockHolder.exe"
LIBRARY = BUILD / "tests" / "wine" / "helpers" / "HeldLibrary.dll"
PROBE = BUILD / "tests" / "wine" / "helpers" / "EndingProbe.exe"
WINDOW_HOLDER = BUILD / "tests" / "wine" / "helpers" / "WindowHolder.exe"
SERVICE_HOLDER = BUILD / "tests" / "wine" / "helpers" / "ServiceHolder.exe"
PIPELINE = BUILD / "tests" / "wine" / "helpers" / "Pipeline.exe"
# Set in the suite's own run under xvfb-run: DISPLAY is then its own virtual
# display.
ON_VIRTUAL_DISPLAY = os.environ.get("LATCHSWEEP_WINE_DISPLAY") == "virtual"

# Generous bounds that only keep a broken run from hanging; nothing is timed.
RUN_LIMIT = 120

USAGE = (
    "Usage:\r\n"
    "  Latchsweep.exe <file_or_folder_path> [--list|-l] [--yes|-y]\r\n"
    "\r\n"
    "Options:\r\n"
    "  --list, -l   List locking processes only\r\n"
    "  --yes, -y    Kill without confirmation\r\n"
    "  --wait[=SECONDS]\r\n"
    "               Kill nothing, wait until unlocked (at most SECONDS)\r\n"
    "  --gentle[=SECONDS], -g\r\n"
    "               Ask to close first, kill after SECONDS (10)\r\n"
    "  --json       Write the result as one JSON document\r\n"
    "  --version    Show the program name and version\r\n"
    "  --pause      Wait for Enter before exiting\r\n"
    "  --help, -h   Show this text\r\n"
)
PROMPT = "Continue? (y/N): "
# The version the build gives the program: the CMake project's.
VERSION = re.search(
    r"project\(Latchsweep VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()
).group(1)

WINE = shutil.which("wine")
WINESERVER = shutil.which("wineserver")
TMUX = shutil.which("tmux")


def WineEnvironment():
    env = dict(os.environ)
    env.update(
        {
            "WINEPREFIX": str(PREFIX),
            "WINEDEBUG": "-all",
            # Wine turns arguments and file names into UTF-16 through the locale.
            "LC_ALL": "C.UTF-8",
            # No Mono or Gecko installers when the prefix is made.
            "WINEDLLOVERRIDES": "mscoree=;mshtml=",
        }
    )
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


ENV = WineEnvironment()
# The environment of the helper with a window and of the runs that ask it to
# close: the suite's virtual display. Every other Wine process runs without
# a display.
DESKTOP_ENV = dict(ENV, DISPLAY=os.environ["DISPLAY"]) if ON_VIRTUAL_DISPLAY else ENV


def Win(path):
    """Wine's name for a Linux path: drive Z: is the Linux root."""
    return "Z:" + str(path).replace("/", "\\")


def Record(pid, locks, exe=None):
    """The report lines of one LockHolder process, started from `exe`: a
    Linux path, or the Windows spelling it was started by."""
    image = Win(exe or HOLDER) if not isinstance(exe, str) else exe
    name = image.rsplit("\\", 1)[-1]
    lines = [f"Pid={pid} Name={name} User={ACCOUNT}", f"  Exe: {image}"]
    lines += [f"  Locks: {path}" for path in locks]
    return "".join(line + "\r\n" for line in lines)


def Question(count):
    return f"\r\nAbout to kill {count} processes to unlock.\r\n{PROMPT}"


ACCOUNT = None  # domain\account of the helpers, read in setUpModule
HOLDERS = []  # every helper started, so that none outlives the suite


def StartWineServer():
    if WINE is None or WINESERVER is None:
        raise RuntimeError("wine is not installed (apt-get install wine64)")
    if TMUX is None:
        raise RuntimeError("tmux is not installed (apt-get install tmux)")
    for needed in (EXE, HOLDER, LIBRARY, PROBE, WINDOW_HOLDER, SERVICE_HOLDER, PIPELINE):
        if not needed.is_file():
            raise RuntimeError(
                f"{needed} is missing: build the Windows preset first "
                "(cmake --preset windows && cmake --build --preset windows)"
            )
    PREFIX.mkdir(parents=True, exist_ok=True)
    # A server left behind by an interrupted run of this prefix goes first.
    subprocess.run([WINESERVER, "-k"], env=ENV, capture_output=True)
    subprocess.run([WINESERVER, "-w"], env=ENV, capture_output=True, timeout=RUN_LIMIT)
    # One persistent server for the whole suite: every wine start after the
    # first then finds the server and the prefix's services running.
    subprocess.run([WINESERVER, "-p"], env=ENV, check=True, timeout=RUN_LIMIT)


def StopWine():
    for holder in HOLDERS:
        holder.Kill()
    if WINESERVER is None:
        return
    subprocess.run([WINESERVER, "-k"], env=ENV, capture_output=True, timeout=RUN_LIMIT)
    subprocess.run([WINESERVER, "-w"], env=ENV, capture_output=True, timeout=RUN_LIMIT)
    ReapOrphans()


def BecomeSubreaper():
    """Wine's background processes (the server, the prefix's services) are
    detached; as their subreaper the suite can make sure they are gone."""
    PR_SET_CHILD_SUBREAPER = 36
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def Children():
    mine = str(os.getpid()).encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        # Bytes: another account's process may have a name that is not UTF-8.
        try:
            status = (entry / "status").read_bytes()
        except OSError:
            continue
        match = re.search(rb"^PPid:\s*(\d+)", status, re.M)
        if match and match.group(1) == mine:
            found.append(int(entry.name))
    return found


def ReapOrphans():
    """Waits for the processes of the stopped Wine server, ending any that
    still run after it is gone."""
    for pid in Children():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    while True:
        try:
            pid, _ = os.waitpid(-1, 0)
        except ChildProcessError:
            return
        if pid == 0:
            return


def StartOddlyNamedNeighbour():
    """Runs a process whose name is not UTF-8 beside the suite until its end,
    as another account's may on a shared machine: the teardown reads every
    process's status."""
    folder = tempfile.mkdtemp(prefix="latchsweep-wine-neighbour-")
    unittest.addModuleCleanup(shutil.rmtree, folder, ignore_errors=True)
    program = os.path.join(os.fsencode(folder), b"sl\xe9")
    shutil.copy(shutil.which("sleep"), program)
    subprocess.Popen(
        [program, b"infinity"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


def setUpModule():
    global ACCOUNT
    BecomeSubreaper()
    unittest.addModuleCleanup(StopWine)
    StartOddlyNamedNeighbour()
    StartWineServer()
    # The first start makes the prefix, or brings it up to date, and starts
    # the prefix's services, which keep the standard streams they were given:
    # so that start gets none. (Waiting for no process returns at once.)
    subprocess.run(
        [WINE, str(HOLDER), "--wait-for", "0"],
        env=ENV,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        timeout=RUN_LIMIT,
    )
    first = subprocess.run(
        [WINE, str(HOLDER), "--account"], env=ENV, capture_output=True, timeout=RUN_LIMIT
    )
    ACCOUNT = first.stdout.decode("utf-8").strip()
    if first.returncode != 0 or not re.fullmatch(r"[^\\\s]+\\[^\\\s]+", ACCOUNT):
        raise RuntimeError(f"LockHolder --account: {first!r}")


class Holder:
    """A running LockHolder.exe with the holds given by its arguments."""

    def __init__(self, *arguments, cwd=None, exe=None, env=None):
        # A helper always writes its pid, or on standard error why it could
        # not hold what it was told. A start under Wine that ends with nothing
        # written at all, which the helper itself never does, has been seen
        # on a busy machine: such a start is made again, twice at most, and
        # said on standard error.
        for attempt in range(3):
            self.process = subprocess.Popen(
                [WINE, str(exe or HOLDER), *arguments],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                cwd=cwd or tempfile.gettempdir(),
                env=env or ENV,
            )
            if attempt == 0:
                HOLDERS.append(self)
            line = ReadUntil(self.process.stdout, b"\n").decode("ascii").strip()
            if line.isdigit():
                self.pid = int(line)
                return
            if self.Running():
                self.process.kill()
            why = self.process.stderr.read()
            self.Kill()
            if line or why or attempt == 2:
                raise RuntimeError(
                    f"LockHolder {arguments} did not start (exit {self.process.returncode}): "
                    f"{line!r} {why!r}"
                )
            print(f"LockHolder {arguments} ended unstarted (exit {self.process.returncode}), "
                  "nothing written: started again", file=sys.stderr)

    def Running(self):
        return self.process.poll() is None

    def Ended(self):
        """Whether the holder has ended (waiting for it at most RUN_LIMIT)."""
        try:
            self.process.wait(timeout=RUN_LIMIT)
            return True
        except subprocess.TimeoutExpired:
            return False

    def Stop(self):
        """Asks the holder to exit and waits until it has, for Linux and for
        Wine: the Wine server takes note of an ended process a moment after
        its Linux process is gone, and until then it can still be opened."""
        if self.Running():
            try:
                self.process.stdin.write(b"exit\n")
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            self.process.wait(timeout=RUN_LIMIT)
        subprocess.run(
            [WINE, str(HOLDER), "--wait-for", str(self.pid)],
            env=ENV,
            capture_output=True,
            check=True,
            timeout=RUN_LIMIT,
        )

    def Kill(self):
        if self.Running():
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass


def ReadUntil(stream, end):
    """What a child writes to the pipe up to and including `end`, or up to
    its end of output; waits at most RUN_LIMIT for each piece."""
    shown = b""
    while not shown.endswith(end):
        ready, _, _ = select.select([stream], [], [], RUN_LIMIT)
        if not ready:
            break
        piece = os.read(stream.fileno(), 1 if end == b"\n" else 4096)
        if not piece:
            break
        shown += piece
    return shown


def Run(*arguments, stdin=b"", cwd=None, env=None):
    """Latchsweep.exe under Wine: (exit code, standard output, standard error)."""
    done = subprocess.run(
        [WINE, str(EXE), *arguments],
        input=stdin,
        capture_output=True,
        cwd=cwd or tempfile.gettempdir(),
        env=env or ENV,
        timeout=RUN_LIMIT,
    )
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def RunBatch(batch, *arguments):
    """A batch file run by cmd with no input: (standard output, standard error)."""
    done = subprocess.run(
        [WINE, "cmd", "/c", Win(batch), *arguments],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        cwd=tempfile.gettempdir(),
        env=ENV,
        timeout=RUN_LIMIT,
    )
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


class Interactive:
    """Latchsweep.exe under Wine, stopped at its question until answered."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen(
            [WINE, str(EXE), *arguments],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=tempfile.gettempdir(),
            env=ENV,
        )
        self.shown = ReadUntil(self.process.stdout, PROMPT.encode("ascii"))

    def Answer(self, answer):
        out, err = self.process.communicate(answer, timeout=RUN_LIMIT)
        return (
            self.process.returncode,
            (self.shown + out).decode("utf-8"),
            err.decode("utf-8"),
        )


class Console:
    """Latchsweep.exe under Wine in a real console: a terminal of tmux's (a
    private server), on which Wine gives the program its Unix console, so
    that the program writes with WriteConsoleW and reads with ReadConsoleW.
    Wine's console wraps a line wider than the terminal onto the next rows."""

    WIDTH, HEIGHT = 200, 60

    def __init__(self, root, *arguments):
        self.socket = f"latchsweep-wine-{os.getpid()}-{id(self)}"
        self.exit_file = Path(tempfile.mkdtemp(prefix="console-", dir=root)) / "exit-code"
        program = shlex.join([WINE, str(EXE), *arguments])
        keep = f"echo $? > {shlex.quote(str(self.exit_file))}; exec sleep {RUN_LIMIT}"
        self.Tmux(
            "new-session", "-d", "-x", str(self.WIDTH), "-y", str(self.HEIGHT), "-s", "run",
            f"{program}; {keep}",
        )

    def Tmux(self, *arguments):
        return subprocess.run(
            [TMUX, "-L", self.socket, "-f", "/dev/null", *arguments],
            env=ENV,
            cwd=tempfile.gettempdir(),
            capture_output=True,
            check=True,
            timeout=RUN_LIMIT,
        ).stdout.decode("utf-8")

    def Screen(self):
        """Every row of the pane, its history included."""
        return self.Tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "run")

    def WaitFor(self, text):
        deadline = time.monotonic() + RUN_LIMIT
        while Flat(text) not in Flat(self.Screen()) and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.Screen()

    def Type(self, keys):
        self.Tmux("send-keys", "-t", "run", "-l", keys)
        self.Tmux("send-keys", "-t", "run", "Enter")

    def ExitCode(self):
        # The shell creates the file before it writes the code and its line
        # end: on a loaded machine the two can be far apart.
        deadline = time.monotonic() + RUN_LIMIT
        while time.monotonic() < deadline:
            try:
                written = self.exit_file.read_text()
            except FileNotFoundError:
                written = ""
            if written.endswith("\n"):
                return int(written)
            time.sleep(0.1)
        raise AssertionError(f"the console run wrote no exit code: {written!r}")

    def Close(self):
        subprocess.run(
            [TMUX, "-L", self.socket, "kill-server"], env=ENV, capture_output=True,
            timeout=RUN_LIMIT,
        )


def Flat(text):
    """Text without its white space: a line the console wrapped onto several
    rows reads as it was written, however the rows fell."""
    return "".join(text.split())


def Delete(path):
    """Deletes a file through Windows, which honours the holders' sharing."""
    done = subprocess.run(
        [WINE, str(HOLDER), "--delete", Win(path)], env=ENV, capture_output=True,
        timeout=RUN_LIMIT,
    )
    return done.returncode == 0


def HardLink(created, existing):
    """Gives the file `existing` the further name `created`, through Windows."""
    subprocess.run(
        [WINE, str(HOLDER), "--hard-link", Win(created), Win(existing)], env=ENV,
        capture_output=True, check=True, timeout=RUN_LIMIT,
    )


def ShortName(path):
    """The 8.3 short spelling of an existing path, as Windows gives it (asked
    again, twice at most, where the helper could not tell it)."""
    for attempt in range(3):
        done = subprocess.run(
            [WINE, str(HOLDER), "--short-name", Win(path)], env=ENV, capture_output=True,
            timeout=RUN_LIMIT,
        )
        if done.returncode == 0 or attempt == 2:
            break
        print(f"LockHolder --short-name {path}: {done!r}: asked again", file=sys.stderr)
    done.check_returncode()
    name = done.stdout.decode("utf-8").strip()
    if "~" not in name:
        raise RuntimeError(f"no short name for {path}: {name!r}")
    return name


class WineCase(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="latchsweep-wine-")).resolve()
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def File(self, relative, text="held\n"):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def Folder(self, relative):
        path = self.root / relative
        path.mkdir(parents=True, exist_ok=True)
        return path

    def Hold(self, *arguments, cwd=None, exe=None, env=None):
        holder = Holder(*arguments, cwd=cwd, exe=exe, env=env)
        self.addCleanup(holder.Kill)
        return holder

    def MapDrive(self, letter, folder):
        """Gives the suite's prefix a drive `letter` onto `folder` until the
        test ends; Wine programs started from then on see it."""
        link = PREFIX / "dosdevices" / f"{letter.lower()}:"
        if link.is_symlink():
            link.unlink()  # left by an interrupted run
        link.symlink_to(folder)
        self.addCleanup(link.unlink)

    def assertRun(self, result, code, out, err=""):
        self.assertEqual((result[1], result[2], result[0]), (out, err, code))


class FreeTargets(WineCase):
    def test_nobody_holds_the_target(self):
        # Neighbours are held, so that the empty answer is not for want of holders.
        free_file = self.File("data/free.txt")
        free_folder = self.Folder("data/free")
        self.Hold("--open", Win(self.File("data/free.txt.bak")))
        self.Hold("--open", Win(self.File("data/freedom/x.txt")), "--cwd", Win(self.root / "data"))
        for target, options in [
            (free_file, ["--list"]),
            (free_file, []),
            (free_folder, ["--list"]),
            (free_folder, ["--yes"]),
        ]:
            with self.subTest(target=target.name, options=options):
                self.assertRun(Run(Win(target), *options), 0, "No locking processes found.\r\n")


class HeldFile(WineCase):
    def test_list_shows_the_holder_and_ends_nothing(self):
        held = self.File("report ä€😀.txt")
        holder = self.Hold("--open", Win(held), "--open", Win(held))
        for options in (["--list"], ["-l"], ["--yes", "--list"]):
            with self.subTest(options=options):
                self.assertRun(Run(Win(held), *options), 0, Record(holder.pid, [Win(held)]))
                self.assertTrue(holder.Running())
        self.assertFalse(Delete(held))

    def test_other_spellings_find_the_same_holder(self):
        held = self.File("Data/Sub/held for review.txt")
        holder = self.Hold("--open", Win(held))
        folder = self.root / "Data"
        for target, cwd in [
            (Win(held).upper(), None),
            (Win(held).lower(), None),
            (ShortName(held), None),
            ("\\\\?\\" + Win(held), None),
            ("Sub\\held for review.txt", folder),
            ("Sub/HELD FOR REVIEW.TXT", folder),
            ("..\\Sub\\held for review.txt", folder / "Sub"),
            # The run's own current directory lies in this folder target.
            (".", folder),
        ]:
            with self.subTest(target=target):
                self.assertRun(
                    Run(target, "--list", cwd=cwd), 0, Record(holder.pid, [Win(held)])
                )

    def test_a_name_beyond_ascii_keeps_every_line_after_it(self):
        held = self.File("Zoë 日本.txt")
        holders = sorted((self.Hold("--open", Win(held)) for _ in range(2)), key=lambda h: h.pid)
        report = "".join(Record(holder.pid, [Win(held)]) for holder in holders)
        self.assertRun(Run(Win(held), "--list"), 0, report)
        self.assertRun(Run(Win(held), stdin=b"n\n"), 3, report + Question(2) + "Cancelled.\r\n")
        self.assertTrue(all(holder.Running() for holder in holders))


class ControlCharacters(WineCase):
    def test_a_name_with_control_characters_is_quoted(self):
        # U+0085 and U+009B (C1) are allowed in Windows names; a backslash of
        # the path is doubled once the name is quoted.
        held = self.File("next\u0085line \u009b2J.txt")
        holder = self.Hold("--open", Win(held))
        quoted = "$'" + Win(held).replace("\\", "\\\\").replace(
            "\u0085", "\\u0085").replace("\u009b", "\\u009b") + "'"
        self.assertRun(Run(Win(held), "--list"), 0, Record(holder.pid, [quoted]))
        # The document keeps the name as it is.
        code, out, err = Run(Win(held), "--json")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(ReadDocument(out)["processes"][0]["holds"][0]["path"], Win(held))
        missing = Win(self.root / "gone\x1b[2J")
        self.assertRun(
            Run(missing), 1, "",
            "Path does not exist: $'" + missing.replace("\\", "\\\\").replace("\x1b", "\\x1b")
            + "'\r\n",
        )


class MappedDrive(WineCase):
    def test_every_drive_letter_onto_the_folder_finds_the_holder(self):
        # Q: and R: both name the folder. Wine reads handles on files in it
        # back in the first of them, whatever spelling opened them: the
        # holder opens the file through Z:.
        folder = self.Folder("mapped")
        held = self.File("mapped/held.txt")
        self.MapDrive("q", folder)
        self.MapDrive("r", folder)
        holder = self.Hold("--open", Win(held))
        found = Record(holder.pid, ["Q:\\held.txt"])
        for target, cwd in [
            (Win(held), None),
            ("R:\\held.txt", None),
            ("r:\\HELD.TXT", None),
            ("Q:\\held.txt", None),
            # A drive with no folder: its current directory, here its root.
            ("R:", None),
            # Only a separator: the root of the current drive, which Wine
            # makes Q: for a current directory inside the folder.
            ("\\", folder),
        ]:
            with self.subTest(target=target):
                self.assertRun(Run(target, "--list", cwd=cwd), 0, found)


class RunningProgram(WineCase):
    def test_a_program_keeps_its_executable_and_its_folder_in_use(self):
        # Started from inside the folder, with its current directory
        # elsewhere and no file open: only its module list names the folder.
        folder = self.Folder("app")
        exe = folder / "LockHolder.exe"
        shutil.copyfile(HOLDER, exe)
        elsewhere = self.Folder("elsewhere")
        holder = self.Hold(cwd=elsewhere, exe=exe)
        found = Record(holder.pid, [Win(exe)], exe=exe)
        for target in (Win(exe), Win(folder), Win(folder).lower() + "\\"):
            with self.subTest(target=target):
                self.assertRun(Run(target, "--list"), 0, found)
        # Its current directory is its one hold through a handle.
        self.assertRun(
            Run(Win(elsewhere), "--list"), 0, Record(holder.pid, [Win(elsewhere)], exe=exe)
        )
        self.assertFalse(Delete(exe))
        self.assertRun(
            Run(Win(exe), "--yes"), 0, found + f"Killing: Pid={holder.pid}\r\nUnlocked.\r\n"
        )
        self.assertTrue(holder.Ended())
        self.assertTrue(Delete(exe))

    def test_a_program_started_from_a_long_path_keeps_it_in_use(self):
        folder = self.root / "long"
        while len(Win(folder)) < 300:
            folder /= f"{len(Win(folder)):04}".ljust(50, "d")
        folder.mkdir(parents=True)
        exe = folder / "LockHolder.exe"
        shutil.copyfile(HOLDER, exe)
        holder = self.Hold(cwd=self.Folder("elsewhere"), exe=exe)
        found = Record(holder.pid, [Win(exe)], exe=exe)
        for target in (Win(exe), Win(folder), Win(self.root / "long")):
            with self.subTest(target=target[-40:]):
                self.assertRun(Run(target, "--list"), 0, found)


    def test_among_many_processes_each_is_examined_once(self):
        # Processes of some size (ten system libraries each) that hold
        # nothing there, beside a program started from the folder and a
        # holder of a file in it: the pass over every process lists exactly
        # those two, each with all it holds there.
        folder = self.Folder("app")
        exe = folder / "LockHolder.exe"
        shutil.copyfile(HOLDER, exe)
        held = self.File("app/data.txt")
        others = [self.Hold("--libraries", "10") for _ in range(6)]
        runner = self.Hold("--libraries", "10", cwd=self.Folder("elsewhere"), exe=exe)
        holder = self.Hold("--open", Win(held))
        records = {
            runner.pid: Record(runner.pid, [Win(exe)], exe=exe),
            holder.pid: Record(holder.pid, [Win(held)]),
        }
        self.assertRun(
            Run(Win(folder), "--list"), 0, "".join(records[pid] for pid in sorted(records))
        )
        self.assertRun(Run(Win(exe), "--list"), 0, records[runner.pid])
        self.assertRun(Run(Win(held), "--list"), 0, records[holder.pid])
        self.assertTrue(all(other.Running() for other in others))

    # Measured: Wine 8 names a mapped image by the name its file was opened
    # by, and keeps that name when the file is renamed through another
    # handle, so under Wine the renamed program still reads as holding the
    # new file of its old name. Windows asks the file system for the mapped
    # file's name as it is now.
    @unittest.expectedFailure
    def test_a_renamed_running_program_is_the_old_file(self):
        # An updater renames the running program aside and copies the new
        # one in its place.
        folder = self.Folder("update")
        exe = folder / "app.exe"
        shutil.copyfile(HOLDER, exe)
        runner = self.Hold(cwd=self.Folder("elsewhere"), exe=exe)
        old = folder / "app.exe.old"
        subprocess.run(
            [WINE, "cmd", "/c", "move", Win(exe), Win(old)],
            env=ENV,
            capture_output=True,
            check=True,
            timeout=RUN_LIMIT,
        )
        shutil.copyfile(WINDOW_HOLDER, exe)
        self.assertRun(Run(Win(exe), "--list"), 0, "No locking processes found.\r\n")
        self.assertIn(f"Pid={runner.pid} ", Run(Win(old), "--list")[1])


class SameFileByAnyName(WineCase):
    def assertFoundByEach(self, targets, found):
        for target in targets:
            with self.subTest(target=target):
                self.assertRun(Run(target, "--list"), 0, found)

    def assertEndedByYes(self, target, found, holder):
        self.assertRun(
            Run(target, "--yes"), 0, found + f"Killing: Pid={holder.pid}\r\nUnlocked.\r\n"
        )
        self.assertTrue(holder.Ended())

    def test_a_hard_link_is_held_through_the_other_name(self):
        first = self.File("links/A.txt")
        second = self.root / "links" / "B.txt"
        HardLink(second, first)
        holder = self.Hold("--open", Win(first))
        # A neighbour with a single name stays out of the list.
        self.Hold("--open", Win(self.File("links/C.txt")))
        self.assertFalse(Delete(second))
        found = Record(holder.pid, [Win(first)])
        self.assertFoundByEach((Win(second), ShortName(second), Win(first)), found)
        self.assertEndedByYes(Win(second), found, holder)
        self.assertTrue(Delete(second))

    def test_a_program_started_through_another_drive_letter(self):
        # Q: and S: both name the folder; handles read back through Q:, and
        # the program keeps the S: spelling it was started by.
        top = self.Folder("drives")
        folder = self.Folder("drives/App Folder")
        exe = folder / "LongProgramName.exe"
        shutil.copyfile(HOLDER, exe)
        self.MapDrive("q", top)
        self.MapDrive("s", top)
        started = "S:\\App Folder\\LongProgramName.exe"
        holder = self.Hold(cwd=self.Folder("elsewhere"), exe=started)
        found = Record(holder.pid, [started], exe=started)
        self.assertFoundByEach(
            (
                Win(exe),
                started,
                started.lower(),
                "Q:\\App Folder\\LongProgramName.exe",
                ShortName(exe),
                Win(folder),
                "S:\\App Folder",
                "Q:\\App Folder\\",
                ShortName(folder),
                "S:\\",
            ),
            found,
        )
        self.assertFalse(Delete(exe))
        self.assertEndedByYes(started, found, holder)
        self.assertTrue(Delete(exe))

    def test_a_program_started_by_its_short_name(self):
        folder = self.Folder("short/App Folder")
        exe = folder / "LongProgramName.exe"
        shutil.copyfile(HOLDER, exe)
        started = ShortName(exe)
        holder = self.Hold(cwd=self.Folder("elsewhere"), exe=started)
        found = Record(holder.pid, [started], exe=started)
        self.assertFoundByEach((Win(exe), started, Win(folder), ShortName(folder)), found)
        self.assertFalse(Delete(exe))
        self.assertEndedByYes(Win(exe), found, holder)
        self.assertTrue(Delete(exe))

    def test_a_mapped_view_with_its_handles_closed_holds_the_file(self):
        # No handle and no module names the file: only the view does. Wine
        # lets a mapped file be deleted, so the report is the whole check.
        mapped = self.File("views/mapped data.bin", "mapped contents\n")
        holder = self.Hold("--map", Win(mapped), cwd=self.Folder("elsewhere"))
        found = Record(holder.pid, [Win(mapped)])
        self.assertFoundByEach((Win(mapped), ShortName(mapped), Win(mapped.parent)), found)
        self.assertEndedByYes(Win(mapped), found, holder)


class OddTargets(WineCase):
    def test_long_paths_are_found(self):
        # Folders of 50-unit names, past MAX_PATH (260 units) and up to the
        # 4095 bytes that a Linux path may take.
        for length in (300, 4000):
            with self.subTest(length=length):
                folder = self.root / f"long{length}"
                while len(Win(folder)) < length - 50:
                    folder /= f"{len(Win(folder)):04}".ljust(50, "d")
                held = self.File(folder.relative_to(self.root) / "held file.txt")
                self.assertGreater(len(Win(held)), 260)
                holder = self.Hold("--open", Win(held))
                found = Record(holder.pid, [Win(held)])
                for form, target in [
                    ("as typed", Win(held)),
                    ("long form", "\\\\?\\" + Win(held)),
                    ("trailing dot", Win(held) + "."),
                    ("its folder", Win(folder)),
                ]:
                    with self.subTest(length=length, form=form):
                        self.assertRun(Run(target, "--list"), 0, found)
                self.assertRun(
                    Run(Win(held), "--yes"),
                    0,
                    found + f"Killing: Pid={holder.pid}\r\nUnlocked.\r\n",
                )
                self.assertTrue(holder.Ended())

    def test_each_odd_target_has_a_clear_outcome(self):
        held = self.File("odd/held.txt")
        folder = Win(self.root / "odd")
        holder = self.Hold("--open", Win(held))
        found = (0, Record(holder.pid, [Win(held)]), "")

        def Missing(target):
            return (1, "", f"Path does not exist: {target}\r\n")

        # As long as a command line may be (32767 units with the program's
        # own path), naming nothing.
        endless = Win(self.root / "x") + "x" * (32700 - len(Win(EXE)) - len(Win(self.root / "x")))
        for target, cwd, outcome in [
            # Trailing dots and spaces leave the name.
            (Win(held) + ".", None, found),
            (Win(held) + " ", None, found),
            (Win(held) + ". .", None, found),
            (folder + ".", None, found),
            (folder + " ", None, found),
            (folder + "\\.", None, found),
            # A file is no folder.
            (Win(held) + "\\", None, Missing(Win(held) + "\\")),
            # A drive with no folder: the current directory on that drive.
            ("Z:", self.root / "odd", found),
            # Device names, which are no files on disk.
            ("NUL", None, Missing("NUL")),
            ("nul", None, Missing("nul")),
            (folder + "\\NUL", None, Missing(folder + "\\NUL")),
            ("\\\\.\\NUL", None, Missing("\\\\.\\NUL")),
            # Only separators: an empty share name.
            ("\\\\", None, Missing("\\\\")),
            ("\\\\\\\\", None, Missing("\\\\\\\\")),
            ("\\/", None, Missing("\\/")),
            ("/", None, (1, USAGE, "Unknown option: /\r\n")),
            (endless, None, Missing(endless)),
        ]:
            with self.subTest(target=target[:80]):
                code, out, err = outcome
                self.assertRun(Run(target, "--list", cwd=cwd), code, out, err)


class FolderTarget(WineCase):
    def test_every_holder_inside_the_folder_is_listed_once(self):
        folder = self.Folder("work")
        library = folder / "HeldLibrary.dll"
        shutil.copyfile(LIBRARY, library)
        inner = self.File("work/sub/notes.txt")
        in_folder = self.Hold(
            "--cwd", Win(folder), "--load", Win(library), "--open", Win(folder)
        )
        on_file = self.Hold("--open", Win(inner), "--open", Win(inner))
        # A sibling whose name begins with the folder's is not inside it.
        self.Hold("--open", Win(self.File("workshop/other.txt")))
        expected = {
            in_folder.pid: Record(in_folder.pid, [Win(folder), Win(library)]),
            on_file.pid: Record(on_file.pid, [Win(inner)]),
        }
        report = "".join(expected[pid] for pid in sorted(expected))
        for target in (Win(folder), Win(folder) + "\\"):
            with self.subTest(target=target):
                self.assertRun(Run(target, "--list"), 0, report)


class Termination(WineCase):
    def test_yes_kills_and_frees_the_file(self):
        for option in ("--yes", "-y"):
            with self.subTest(option=option):
                held = self.File(f"kill{option}.txt")
                holder = self.Hold("--open", Win(held))
                self.assertFalse(Delete(held))
                self.assertRun(
                    Run(Win(held), option),
                    0,
                    Record(holder.pid, [Win(held)])
                    + f"Killing: Pid={holder.pid}\r\nUnlocked.\r\n",
                )
                self.assertTrue(holder.Ended())
                self.assertTrue(Delete(held))
                self.assertFalse(held.exists())

    def test_a_report_that_cannot_be_written_is_a_failure(self):
        held = self.File("full/held.txt")
        holder = self.Hold("--open", Win(held))
        for options in (["--list"], ["--json"]):
            with self.subTest(options=options):
                with open("/dev/full", "wb") as full:
                    done = subprocess.run(
                        [WINE, str(EXE), Win(held), *options],
                        stdout=full,
                        stderr=subprocess.PIPE,
                        env=ENV,
                        timeout=RUN_LIMIT,
                    )
                self.assertEqual(
                    (done.returncode, done.stderr),
                    (5, b"Cannot write the report to standard output: The disk is full.\r\n"),
                )
        self.assertTrue(holder.Running())

    def test_a_reader_that_stops_reading_leaves_no_ending_half_done(self):
        # Many holders, and a report many times longer than a pipe holds: the
        # reader takes its first line and goes.
        files = [self.File(f"many/a-file-with-a-rather-long-name-{i:04d}.txt") for i in range(250)]
        opens = [part for path in files for part in ("--open", Win(path))]
        holders = sorted((self.Hold(*opens) for _ in range(8)), key=lambda h: h.pid)
        run = subprocess.Popen(
            [WINE, str(EXE), Win(self.root / "many"), "--yes"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=ENV,
            cwd=tempfile.gettempdir(),
        )
        first = run.stdout.readline()
        run.stdout.close()
        err = run.stderr.read()
        run.stderr.close()
        run.wait(timeout=RUN_LIMIT)
        self.assertEqual(first.decode("utf-8"), Record(holders[0].pid, []).split("\n")[0] + "\n")
        # Every holder ended, the second scan made: the target is free, and
        # the run says what it could not write.
        self.assertEqual(
            (run.returncode, err),
            (5, b"Cannot write the report to standard output: Broken pipe.\r\n"),
        )
        self.assertTrue(all(holder.Ended() for holder in holders))

    def test_answers_that_agree(self):
        for answer in (b"y\n", b"YES\n", b" yes\r"):
            with self.subTest(answer=answer):
                held = self.File("agreed.txt")
                holder = self.Hold("--open", Win(held))
                self.assertRun(
                    Run(Win(held), stdin=answer),
                    0,
                    Record(holder.pid, [Win(held)])
                    + Question(1)
                    + f"Killing: Pid={holder.pid}\r\nUnlocked.\r\n",
                )
                self.assertTrue(holder.Ended())

    def test_answers_that_refuse(self):
        held = self.File("kept.txt")
        holder = self.Hold("--open", Win(held))
        for answer in (b"n\n", b"ye\n", b"\n", b""):
            with self.subTest(answer=answer):
                self.assertRun(
                    Run(Win(held), stdin=answer),
                    3,
                    Record(holder.pid, [Win(held)]) + Question(1) + "Cancelled.\r\n",
                )
                self.assertTrue(holder.Running())
        self.assertFalse(Delete(held))

    def test_holder_that_ends_before_the_answer(self):
        # Gone by itself is what ending it was for: no failed kill.
        held = self.File("gone.txt")
        holder = self.Hold("--open", Win(held))
        run = Interactive(Win(held))
        holder.Stop()
        self.assertRun(
            run.Answer(b"y\n"),
            0,
            Record(holder.pid, [Win(held)])
            + Question(1)
            + f"Pid={holder.pid} has exited by itself.\r\nUnlocked.\r\n",
        )

    def test_a_holder_that_let_go_before_the_answer_is_not_ended(self):
        held = self.File("released.txt")
        holder = self.Hold("--open", Win(held), "--close-after", "2")
        run = Interactive(Win(held))
        self.assertEqual(ReadUntil(holder.process.stdout, b"\n"), b"closed\n")
        self.assertRun(
            run.Answer(b"y\n"),
            0,
            Record(holder.pid, [Win(held)])
            + Question(1)
            + f"Pid={holder.pid} no longer holds the target: not ended.\r\nUnlocked.\r\n",
        )
        self.assertTrue(holder.Running())

    def test_a_batch_file_that_ends_its_own_folders_holders_goes_on(self):
        # The batch's cmd.exe holds the folder as its current directory: it is
        # listed, never ended, and the batch reaches its next line.
        folder = self.Folder("build")
        other = self.Hold("--cwd", Win(folder))
        batch = self.File(
            "clean.bat",
            '@echo off\r\ncd /d "%~1"\r\n"%~2" --yes .\r\necho code %ERRORLEVEL%\r\n'
            "echo next line\r\n",
        )
        out, err = RunBatch(batch, Win(folder), Win(EXE))
        self.assertTrue(out.endswith("code 2\r\nnext line\r\n"), (out, err))
        self.assertIn(f"Killing: Pid={other.pid}\r\n", out)
        shell = re.search(
            r"Pid=(\d+) Name=cmd\.exe holds the target, and this program runs under it \(its "
            r"shell or a parent\): it is not ended; leave the folder, or close what it has open "
            r"there, to let it go\.\r\n",
            err,
        )
        self.assertIsNotNone(shell, err)
        self.assertNotIn(f"Killing: Pid={shell.group(1)}\r\n", out)
        self.assertTrue(other.Ended())

    def test_its_own_pipeline_is_never_ended_and_a_job_beside_it_is(self):
        # `Latchsweep.exe . --yes | find "i"` as cmd.exe runs it on Windows,
        # both started in the folder at once (Wine's own cmd.exe passes a
        # pipe's data through a file, one command after the other, and its
        # findstr is a stub that writes nothing; its find filters as findstr
        # does, and every line of this report has an "i"): the filter, at the
        # other end of the program's output, is part of its line. A job
        # started beside it that writes into the same end of that pipe is
        # not, and is ended.
        folder = self.Folder("build")
        run = subprocess.Popen(
            [WINE, str(PIPELINE), Win(folder), f'"{Win(EXE)}" . --yes', 'find "i"',
             f'"{Win(HOLDER)}" --cwd "{Win(folder)}"'],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=tempfile.gettempdir(),
            env=ENV,
        )
        try:
            run.wait(timeout=RUN_LIMIT)
        finally:
            if run.poll() is None:
                run.kill()
        out, err = run.stdout.read().decode("utf-8"), run.stderr.read().decode("utf-8")
        for stream in (run.stdin, run.stdout, run.stderr):
            stream.close()
        reader = re.search(
            r"Pid=(\d+) Name=find\.exe holds the target, and is part of this command's own "
            r"pipeline: it is not ended; leave the folder, or close what it has open there, to "
            r"let it go\.\r\n",
            err,
        )
        self.assertIsNotNone(reader, (out, err))
        beside = re.search(r"Pid=(\d+) Name=LockHolder\.exe", out)
        self.assertIsNotNone(beside, out)
        # The report reached its reader whole: the job ended, the reader not,
        # and the reader, which keeps the folder, is what still holds it.
        self.assertEqual(run.returncode, 2, (out, err))
        self.assertIn(f"Killing: Pid={beside.group(1)}\r\n", out)
        self.assertNotIn(f"Killing: Pid={reader.group(1)}\r\n", out)
        self.assertTrue(err.endswith("Still locked by:\r\n"), err)
        last = out.split(f"Killing: Pid={beside.group(1)}\r\n")[-1]
        self.assertRegex(last, rf"^Pid={reader.group(1)} Name=find\.exe ")

    def test_the_console_it_runs_in_is_never_ended(self):
        # A console opened inside the folder: its host (conhost.exe, started
        # by the console's first process) keeps the folder it was opened in.
        # Run from there, the program leaves the host and the console alone,
        # and the line after it runs.
        folder = self.Folder("opened here")
        socket = f"latchsweep-wine-console-{os.getpid()}"
        Tmux = lambda *arguments: subprocess.run(
            [TMUX, "-L", socket, "-f", "/dev/null", *arguments], env=ENV,
            cwd=tempfile.gettempdir(), capture_output=True, timeout=RUN_LIMIT,
        ).stdout.decode("utf-8")
        Tmux("new-session", "-d", "-x", "200", "-y", "50", "-s", "console",
             f"cd {shlex.quote(str(folder))} && {shlex.quote(WINE)} cmd; sleep {RUN_LIMIT}")
        self.addCleanup(Tmux, "kill-server")
        Screen = lambda: Tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "console")
        deadline = time.monotonic() + RUN_LIMIT
        while ">" not in Screen() and time.monotonic() < deadline:
            time.sleep(0.2)
        typed = f'cd /d Z:\\ & "{Win(EXE)}" "{Win(folder)}" --yes & echo NEXT LINE'
        Tmux("send-keys", "-t", "console", "-l", typed)
        Tmux("send-keys", "-t", "console", "Enter")
        while "NEXT LINE\n" not in Screen() and time.monotonic() < deadline:
            time.sleep(0.2)
        Tmux("send-keys", "-t", "console", "-l", "echo STILL HERE")
        Tmux("send-keys", "-t", "console", "Enter")
        while "STILL HERE\n" not in Screen() and time.monotonic() < deadline:
            time.sleep(0.2)
        screen = Flat(Screen())
        self.assertIn(Flat("NEXT LINE\n"), screen)
        self.assertIn(Flat("STILL HERE\n"), screen)
        host = re.search(
            Flat(r"Pid=(\d+) Name=conhost.exe holds the target, and is the terminal this program "
                 r"runs in: it is not ended; close it, or run this program from a terminal "
                 r"opened elsewhere, to let it go."),
            screen,
        )
        self.assertIsNotNone(host, Screen())
        self.assertNotIn(Flat(f"Killing: Pid={host.group(1)}\n"), screen)

    def test_the_desktops_shell_is_named_before_it_is_ended(self):
        held = self.File("shell/held.txt")
        shell = self.root / "shell" / "explorer.exe"
        shutil.copyfile(HOLDER, shell)
        holder = self.Hold("--open", Win(held), exe=shell)
        code, out, err = Run(Win(held), "--yes")
        self.assertEqual(
            (code, err),
            (0, f"Pid={holder.pid} is the desktop's shell (explorer.exe): the desktop and the "
                "taskbar go with it until the system starts it again by itself.\r\n"),
        )
        self.assertTrue(holder.Ended())

    def test_holder_replaced_by_a_new_one(self):
        held = self.File("contested.txt")
        first = self.Hold("--open", Win(held))
        run = Interactive(Win(held))
        # While the question waits, a second holder takes the file; the list
        # already made names only the first, and the scan after the kill
        # finds the newcomer.
        second = self.Hold("--open", Win(held))
        self.assertRun(
            run.Answer(b"y\n"),
            2,
            Record(first.pid, [Win(held)])
            + Question(1)
            + f"Killing: Pid={first.pid}\r\n"
            + Record(second.pid, [Win(held)]),
            "Still locked by:\r\n",
        )
        self.assertTrue(first.Ended())
        self.assertTrue(second.Running())


# The members of a scan besides its processes, for a scan that saw everything.
SCAN_COUNTS = {
    "systemHolders": [], "notExamined": 0, "processesHidden": False, "unreadHandles": 0, "unreadLookups": 0, "heldUnseen": False, "failure": None
}


class JsonReport(WineCase):
    """--json: one document on standard output, read with a real JSON parser."""

    def Document(self, result, code):
        self.assertEqual((result[0], result[2]), (code, ""), result)
        # The document is ASCII: every other character is escaped.
        result[1].encode("ascii")
        return ReadDocument(result[1])

    def test_the_document_lists_every_hold_with_how_it_is_held(self):
        folder = self.Folder("json ä€😀")
        library = folder / "HeldLibrary.dll"
        shutil.copyfile(LIBRARY, library)
        held = self.File("json ä€😀/report ä€😀.txt")
        holder = self.Hold("--open", Win(held), "--cwd", Win(folder), "--load", Win(library))
        document = self.Document(Run(Win(folder), "--json", stdin=b"y\n"), 0)
        self.assertEqual(
            document,
            {
                "schemaVersion": 1,
                "target": {"typed": Win(folder), "resolved": Win(folder) + "\\"},
                "processes": [
                    {
                        "pid": holder.pid,
                        "name": "LockHolder.exe",
                        "user": ACCOUNT,
                        "exe": Win(HOLDER),
                        "service": None,
                        "services": [],
                        "container": None,
                        "holds": [
                            {"path": Win(held), "how": "open", "lock": None, "locks": []},
                            {"path": Win(folder), "how": "open", "lock": None, "locks": []},
                            {"path": Win(library), "how": "mapped", "lock": None, "locks": []},
                        ],
                    }
                ],
                **SCAN_COUNTS,
            },
        )
        # Without --yes it only lists, whatever the input says.
        self.assertTrue(holder.Running())
        free_file = Win(self.File("free.txt"))
        free = self.Document(Run(free_file, "--json"), 0)
        self.assertEqual(
            free,
            {
                "schemaVersion": 1,
                "target": {"typed": free_file, "resolved": free_file},
                "processes": [],
                **SCAN_COUNTS,
            },
        )

    def test_with_yes_the_document_tells_the_ending(self):
        held = self.File("ending/held.txt")
        holders = sorted((self.Hold("--open", Win(held)) for _ in range(2)), key=lambda h: h.pid)
        document = self.Document(Run(Win(held), "--json", "--yes"), 0)
        self.assertEqual([p["pid"] for p in document["processes"]], [h.pid for h in holders])
        self.assertEqual(document["ended"], [h.pid for h in holders])
        self.assertEqual(document["notEnded"], [])
        self.assertEqual(document["secondScan"], {"processes": [], **SCAN_COUNTS})
        self.assertTrue(all(holder.Ended() for holder in holders))
        for holder in holders:
            holder.Stop()
        # Nothing to end: no second scan.
        document = self.Document(Run(Win(held), "--yes", "--json"), 0)
        self.assertEqual(
            document,
            {
                "schemaVersion": 1,
                "target": {"typed": Win(held), "resolved": Win(held)},
                "processes": [],
                **SCAN_COUNTS,
                "gentle": False,
                "closed": [],
                "ended": [],
                "letGo": [],
                "notEnded": [],
                "secondScan": None,
            },
        )

    def test_errors_stay_text(self):
        self.assertRun(Run("--json", "-x"), 1, USAGE, "Unknown option: -x\r\n")
        self.assertRun(
            Run("--gentle=5", "--json", Win(self.root)),
            1,
            USAGE,
            "Cannot combine --gentle=5 with --json without --yes\r\n",
        )
        missing = Win(self.root / "missing.txt")
        self.assertRun(Run(missing, "--json"), 1, "", f"Path does not exist: {missing}\r\n")


class ManyHandles(WineCase):
    def test_a_holder_among_handles_that_are_no_files(self):
        # Only File objects are copied: the scan tells them by the type index
        # it reads off a handle of its own. Folders and files held next to
        # thousands of events are all found.
        folder = self.Folder("crowd")
        held = self.File("crowd/held.txt")
        holder = self.Hold("--events", "3000", "--open", Win(held), "--cwd", Win(folder),
                           "--events", "3000")
        self.Hold("--events", "3000")
        self.assertRun(
            Run(Win(folder), "--list"), 0, Record(holder.pid, [Win(held), Win(folder)])
        )
        self.assertRun(
            Run(Win(held), "--yes"),
            0,
            Record(holder.pid, [Win(held)]) + f"Killing: Pid={holder.pid}\r\nUnlocked.\r\n",
        )
        self.assertTrue(holder.Ended())


class AbnormalEnd(WineCase):
    def test_an_end_for_lack_of_memory_is_outside_the_exit_codes(self):
        # The executable's own ending, run by a probe linked with it: the
        # direct end and an uncaught std::bad_alloc (through the terminate
        # handler the executable installs). Wine hands the parent the low
        # byte of STATUS_NO_MEMORY (0xC0000017).
        for mode, line in [
            ("--end", "EndingProbe: ended for lack of memory."),
            ("--escape", "Out of memory or system resources: the run cannot go on."),
        ]:
            with self.subTest(mode=mode):
                done = subprocess.run(
                    [WINE, str(PROBE), mode], env=ENV, capture_output=True, timeout=RUN_LIMIT
                )
                self.assertEqual(
                    (done.returncode, done.stdout, done.stderr.decode("utf-8")),
                    (0xC0000017 & 0xFF, b"", line + "\r\n"),
                )


class RealConsole(WineCase):
    """The program in a real console: the question answered at the keyboard,
    a holder whose name is beyond ASCII, the longest lines Wine can give."""

    def Console(self, *arguments):
        console = Console(self.root, *arguments)
        self.addCleanup(console.Close)
        return console

    def LongFolder(self):
        # A Linux path may take 4095 bytes, and Wine reads back no name for
        # a file beyond that (nor opens one near it): about so long is the
        # longest Locks line here.
        folder = self.root / "long"
        part = "Dätä日本" + "x" * 40
        while len(str(folder / part / "held-0.txt").encode()) < 4000:
            folder /= part
        folder.mkdir(parents=True)
        return folder

    def test_the_question_answered_at_the_keyboard(self):
        folder = self.LongFolder()
        held = [self.File(folder.relative_to(self.root) / f"held-{n}.txt") for n in range(3)]
        exe = self.root / "Hölder 日本.exe"
        shutil.copyfile(HOLDER, exe)
        opens = [argument for path in held for argument in ("--open", Win(path))]
        holder = self.Hold(*opens, exe=exe)
        record = Record(holder.pid, [Win(path) for path in held], exe=exe)
        self.assertGreater(len(f"  Locks: {Win(held[0])}"), 3500)

        console = self.Console(Win(self.root / "long"))
        screen = console.WaitFor(PROMPT)
        self.assertEqual(Flat(screen), Flat(record + Question(1)))
        self.assertTrue(holder.Running())
        console.Type("y")
        self.assertEqual(console.ExitCode(), 0)
        self.assertEqual(
            Flat(console.Screen()),
            Flat(record + Question(1) + f"y\nKilling: Pid={holder.pid}\nUnlocked.\n"),
        )
        self.assertTrue(holder.Ended())

    def test_a_refusal_at_the_keyboard(self):
        held = self.File("kept.txt")
        exe = self.root / "Hölder 日本.exe"
        shutil.copyfile(HOLDER, exe)
        holder = self.Hold("--open", Win(held), exe=exe)
        console = self.Console(Win(held))
        console.WaitFor(PROMPT)
        console.Type("n")
        self.assertEqual(console.ExitCode(), 3)
        self.assertEqual(
            Flat(console.Screen()),
            Flat(Record(holder.pid, [Win(held)], exe=exe) + Question(1) + "n\nCancelled.\n"),
        )
        self.assertTrue(holder.Running())

    def test_a_document_of_more_than_8192_units_in_one_write(self):
        # The JSON document goes out in one write, which the console takes in
        # pieces of at most 8192 units.
        folder = self.LongFolder()
        held = [self.File(folder.relative_to(self.root) / f"held-{n}.txt") for n in range(3)]
        exe = self.root / "Hölder 日本.exe"
        shutil.copyfile(HOLDER, exe)
        self.Hold(*[argument for path in held for argument in ("--open", Win(path))], exe=exe)
        code, document, err = Run(Win(self.root / "long"), "--json")
        self.assertEqual((code, err), (0, ""))
        self.assertGreater(len(document), 8192 + 4096)
        console = self.Console(Win(self.root / "long"), "--json")
        self.assertEqual(console.ExitCode(), 0)
        self.assertEqual(Flat(console.Screen()), Flat(document))


class CommandLine(WineCase):
    def test_errors(self):
        one = self.File("one.txt")
        two = self.File("two.txt")
        missing = Win(self.root / "missing ä€😀.txt")
        for arguments, code, out, err in [
            ([], 1, USAGE, ""),
            (["--bogus", Win(one)], 1, USAGE, "Unknown option: --bogus\r\n"),
            (["/x"], 1, USAGE, "Unknown option: /x\r\n"),
            (["--HELP"], 1, USAGE, "Unknown option: --HELP\r\n"),
            ([Win(one), Win(two)], 1, USAGE, "Only one target path is allowed.\r\n"),
            (["--list"], 1, USAGE, ""),
            ([missing], 1, "", f"Path does not exist: {missing}\r\n"),
            (["nowhere\\x.txt"], 1, "", "Path does not exist: nowhere\\x.txt\r\n"),
            ([Win(one), "/?"], 0, USAGE, ""),
            (["-h", "--bogus"], 0, USAGE, ""),
            (["--version"], 0, f"Latchsweep {VERSION}\r\n", ""),
            ([Win(one), "--version", "--bogus"], 0, f"Latchsweep {VERSION}\r\n", ""),
        ]:
            with self.subTest(arguments=arguments):
                self.assertRun(Run(*arguments), code, out, err)


class Waiting(WineCase):
    def test_wait_ends_once_the_holder_lets_go_by_itself(self):
        held = self.File("wait/held.txt")
        marker = self.root / "wait" / "saved"
        holder = self.Hold("--open", Win(held), "--exit-after", "2", "--marker", Win(marker))
        self.assertRun(
            Run(Win(held), "--wait"), 0, Record(holder.pid, [Win(held)]) + "Unlocked.\r\n"
        )
        # It ended by itself: it wrote what it writes at its own end.
        self.assertTrue(holder.Ended())
        self.assertEqual(marker.read_text(), "saved\n")

    def test_wait_runs_out_and_leaves_the_holder_alone(self):
        held = self.File("stay/held.txt")
        holder = self.Hold("--open", Win(held))
        record = Record(holder.pid, [Win(held)])
        self.assertRun(Run(Win(held), "--wait=2"), 2, record + record, "Still locked by:\r\n")
        self.assertTrue(holder.Running())

    def test_wait_on_a_free_target_ends_at_once(self):
        self.assertRun(Run(Win(self.File("free.txt")), "--wait"), 0, "No locking processes found.\r\n")

    def test_ctrl_c_ends_the_wait_as_a_failed_one(self):
        held = self.File("interrupted/held.txt")
        holder = self.Hold("--open", Win(held))
        record = Record(holder.pid, [Win(held)]).encode("utf-8")
        run = subprocess.Popen(
            [WINE, str(EXE), Win(held), "--wait"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=tempfile.gettempdir(),
            env=ENV,
        )
        # Wine turns SIGINT into Ctrl+C for the program.
        shown = ReadUntil(run.stdout, record)
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=RUN_LIMIT)
        self.assertEqual(
            (run.returncode, (shown + out).decode("utf-8"), err.decode("utf-8")),
            (2, (record * 2).decode("utf-8"), "Still locked by:\r\n"),
        )
        self.assertTrue(holder.Running())

    def test_wait_is_no_request_to_end(self):
        held = self.File("usage.txt")
        for arguments, err in [
            ([Win(held), "--wait", "-y"], "Cannot combine --wait with -y\r\n"),
            ([Win(held), "--wait=x"], "Invalid number of seconds: --wait=x\r\n"),
        ]:
            with self.subTest(arguments=arguments):
                self.assertRun(Run(*arguments), 1, USAGE, err)


class Gentle(WineCase):
    def test_a_program_with_a_window_saves_and_exits_when_asked(self):
        held = self.File("gentle/document.txt")
        marker = self.root / "gentle" / "saved"
        holder = self.Hold(
            "--open", Win(held), "--marker", Win(marker), exe=WINDOW_HOLDER, env=DESKTOP_ENV
        )
        self.assertRun(
            Run(Win(held), "--gentle", "--yes", env=DESKTOP_ENV),
            0,
            Record(holder.pid, [Win(held)], exe=WINDOW_HOLDER)
            + f"Closing: Pid={holder.pid}\r\nUnlocked.\r\n",
        )
        self.assertTrue(holder.Ended())
        self.assertEqual(marker.read_text(), "saved\n")

    def test_a_console_program_is_ended_without_waiting(self):
        # It has no window to be asked through. Given an hour to close in, a
        # run that waited for it would outlast the suite's limit.
        held = self.File("gentle/console.txt")
        marker = self.root / "gentle" / "console-saved"
        holder = self.Hold("--open", Win(held), "--marker", Win(marker))
        windowed = self.Hold(
            "--open", Win(held), "--marker", Win(self.root / "gentle" / "saved"),
            exe=WINDOW_HOLDER, env=DESKTOP_ENV,
        )
        first, second = sorted([holder, windowed], key=lambda h: h.pid)
        records = {
            holder.pid: Record(holder.pid, [Win(held)]),
            windowed.pid: Record(windowed.pid, [Win(held)], exe=WINDOW_HOLDER),
        }
        self.assertRun(
            Run(Win(held), "--gentle=3600", "-y", env=DESKTOP_ENV),
            0,
            records[first.pid]
            + records[second.pid]
            + f"Closing: Pid={windowed.pid}\r\nKilling: Pid={holder.pid}\r\nUnlocked.\r\n",
        )
        self.assertTrue(holder.Ended())
        self.assertTrue(windowed.Ended())
        self.assertFalse(marker.exists())

    def test_a_console_program_on_a_console_of_its_own_is_asked_through_it(self):
        # The holder runs in a terminal of tmux's (Wine's Unix console); the
        # tool, with pipes for its streams, attaches to that console, sends
        # Ctrl+C there, and comes back with its own streams whole. Wine takes
        # the event but does not deliver it to a program on a Unix console:
        # the holder is then ended after its time.
        held = self.File("gentle/console.txt")
        marker = self.root / "gentle" / "ctrl"
        socket = f"latchsweep-wine-holder-{os.getpid()}"
        Tmux = lambda *arguments: subprocess.run(
            [TMUX, "-L", socket, "-f", "/dev/null", *arguments], env=ENV,
            cwd=tempfile.gettempdir(), capture_output=True, timeout=RUN_LIMIT,
        )
        program = shlex.join([WINE, str(HOLDER), "--open", Win(held), "--on-ctrl", Win(marker)])
        Tmux("new-session", "-d", "-x", "200", "-y", "20", "-s", "holder", f"{program}; sleep {RUN_LIMIT}")
        self.addCleanup(Tmux, "kill-server")
        deadline = time.monotonic() + RUN_LIMIT
        pid = ""
        while not pid.isdigit() and time.monotonic() < deadline:
            time.sleep(0.1)
            pid = Tmux("capture-pane", "-p", "-t", "holder").stdout.decode().split("\n")[0].strip()
        pid = int(pid)
        code, out, err = Run(Win(held), "--gentle=3", "--yes")
        self.assertEqual((code, err), (0, ""))
        delivered = marker.exists()
        self.assertEqual(
            out,
            Record(pid, [Win(held)])
            + f"Closing: Pid={pid}\r\n"
            + ("" if delivered else f"Killing: Pid={pid}\r\n")
            + "Unlocked.\r\n",
        )
        if delivered:
            self.assertEqual(marker.read_text(), "ctrl-c\n")
        print(f"\n  Ctrl+C {'reached' if delivered else 'did not reach'} the holder's console",
              file=sys.stderr)

    def test_without_gentle_the_window_is_not_asked(self):
        held = self.File("plain/document.txt")
        marker = self.root / "plain" / "saved"
        holder = self.Hold(
            "--open", Win(held), "--marker", Win(marker), exe=WINDOW_HOLDER, env=DESKTOP_ENV
        )
        self.assertRun(
            Run(Win(held), "--yes"),
            0,
            Record(holder.pid, [Win(held)], exe=WINDOW_HOLDER)
            + f"Killing: Pid={holder.pid}\r\nUnlocked.\r\n",
        )
        self.assertTrue(holder.Ended())
        self.assertFalse(marker.exists())


class Services(WineCase):
    """ServiceHolder.exe registered with the prefix's service manager. Wine
    shuts its services down when no other Wine program runs: a holder of
    another folder keeps the session up meanwhile."""

    def StartService(self, held, marker):
        self.Hold("--cwd", Win(self.Folder("session")))
        name = f"LatchsweepHolder{os.getpid()}"
        command = f"{Win(SERVICE_HOLDER)} {Win(held)} {Win(marker)}"
        Sc = lambda *arguments: subprocess.run(
            [WINE, "sc", *arguments], env=ENV, capture_output=True, timeout=RUN_LIMIT
        )
        created = Sc("create", name, "binpath=", command)
        self.assertEqual(created.returncode, 0, created)
        self.addCleanup(Sc, "delete", name)
        self.addCleanup(Sc, "stop", name)
        started = Sc("start", name)
        self.assertEqual(started.returncode, 0, started)
        deadline = time.monotonic() + RUN_LIMIT
        while not marker.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)  # written whole a moment after it appears
        state = marker.read_text().split()
        self.assertEqual(state[0], "running", state)
        return name, int(state[1])

    def Record(self, pid, name, held):
        lines = [
            f"Pid={pid} Name=ServiceHolder.exe User={ACCOUNT}",
            f"  Exe: {Win(SERVICE_HOLDER)}",
            f"  Service: {name}",
            f"  Locks: {Win(held)}",
        ]
        return "".join(line + "\r\n" for line in lines)

    def test_gentle_stops_a_service_through_its_manager(self):
        held = self.File("service/held.txt")
        marker = self.root / "service" / "marker"
        name, pid = self.StartService(held, marker)
        self.assertRun(Run(Win(held), "--list"), 0, self.Record(pid, name, held))
        code, out, err = Run(Win(held), "--json")
        self.assertEqual((code, err), (0, ""))
        document = json.loads(out)
        self.assertEqual(
            [(p["pid"], p["service"], p["services"]) for p in document["processes"]],
            [(pid, name, [name])],
        )
        self.assertRun(
            Run(Win(held), "--gentle", "--yes"),
            0,
            self.Record(pid, name, held) + f"Closing: Pid={pid}\r\nUnlocked.\r\n",
        )
        self.assertEqual(marker.read_text(), "stopped\n")

    def test_without_gentle_the_manager_is_named_before_the_service_is_ended(self):
        held = self.File("service/held.txt")
        marker = self.root / "service" / "marker"
        name, pid = self.StartService(held, marker)
        self.assertRun(
            Run(Win(held), "--yes"),
            0,
            self.Record(pid, name, held) + f"Killing: Pid={pid}\r\nUnlocked.\r\n",
            f"Pid={pid} is the service {name}: its manager may start it again; "
            f"to stop it: sc stop {name}\r\n",
        )
        self.assertEqual(marker.read_text().split()[0], "running")

    def test_a_closed_standard_error_does_not_turn_success_into_a_failure(self):
        # The line that names the service's manager cannot be written: the
        # report on standard output says all that matters.
        held = self.File("service/held.txt")
        marker = self.root / "service" / "marker"
        name, pid = self.StartService(held, marker)
        done = subprocess.run(
            ["sh", "-c", 'exec "$0" "$1" "$2" --yes 2>&-', WINE, str(EXE), Win(held)],
            capture_output=True,
            cwd=tempfile.gettempdir(),
            env=ENV,
            timeout=RUN_LIMIT,
        )
        self.assertEqual(
            (done.returncode, done.stdout.decode("utf-8")),
            (0, self.Record(pid, name, held) + f"Killing: Pid={pid}\r\nUnlocked.\r\n"),
        )


class Edges(WineCase):
    def test_a_log_redirected_into_the_folder_is_the_runs_own(self):
        # cmd opens the redirection itself and holds the file while the
        # program runs.
        folder = self.Folder("data")
        holder = self.Hold("--cwd", Win(folder))
        batch = self.File(
            "log.bat",
            '@echo off\r\n"%~1" "%~2" --yes > "%~2\\log.txt"\r\necho code %ERRORLEVEL%\r\n',
        )
        out, err = RunBatch(batch, Win(EXE), Win(folder))
        self.assertEqual(out, "code 0\r\n", (out, err))
        log = Win(folder / "log.txt")
        self.assertEqual(
            err,
            f"This program's own standard output, {log}, lies inside the target: the shell "
            "that opened it for this program is not counted as holding it.\r\n",
        )
        self.assertEqual(
            (folder / "log.txt").read_bytes().decode("utf-8"),
            Record(holder.pid, [Win(folder)]) + f"Killing: Pid={holder.pid}\r\nUnlocked.\r\n",
        )
        self.assertTrue(holder.Ended())

    def test_a_drive_root_is_listed_but_not_ended_with_yes(self):
        folder = self.Folder("root")
        holder = self.Hold("--cwd", Win(folder))
        self.MapDrive("r", folder)
        record = Record(holder.pid, ["R:\\"])
        refusal = (
            "Refusing to end every process holding R:\\: name a folder inside it\r\n"
            "R:\\ is the root of drive R:; to end its holders all the same, run without --yes "
            "at a terminal and answer the question.\r\n"
        )
        self.assertRun(Run("R:\\", "--list"), 0, record)
        self.assertRun(Run("R:\\", "--yes"), 1, record, refusal)
        # An answer from a pipe is no answer to that.
        self.assertRun(Run("R:\\", stdin=b"y\n"), 1, record, refusal)
        self.assertTrue(holder.Running())


def RunOnVirtualDisplay():
    """Starts the suite again under xvfb-run, on a display of its own."""
    xvfb = shutil.which("xvfb-run")
    if xvfb is None:
        sys.exit("xvfb-run is not installed (apt-get install xvfb xauth)")
    os.environ["LATCHSWEEP_WINE_DISPLAY"] = "virtual"
    os.execv(xvfb, [xvfb, "-a", "-s", "-nolisten tcp", sys.executable, *sys.argv])


if __name__ == "__main__":
    if not ON_VIRTUAL_DISPLAY:
        RunOnVirtualDisplay()
    unittest.main(verbosity=2)
