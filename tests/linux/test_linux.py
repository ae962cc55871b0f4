#!/usr/bin/env python3
"""End-to-end tests of the Linux build of latchsweep.

holder, a helper of the project's own, takes real holds (an open file, a
current directory, a mapping, its own executable) inside each test's private
temporary folder; latchsweep then runs against them, and its standard output,
standard error and exit code are compared exactly, as bytes.

  test_linux.py --latchsweep PATH --holder PATH [--stallfs PATH] [unittest arguments]

Without the options the binaries are looked for in build/linux; stallfs, a
FUSE filesystem that stops answering, only where it was built.
"""

import argparse
import fcntl
import json
import os
import re
import resource
import pwd
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from schema_check import ReadDocument  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
LATCHSWEEP = ROOT / "build" / "linux" / "latchsweep"
HOLDER = ROOT / "build" / "linux" / "tests" / "linux" / "holder"
STALLFS = ROOT / "build" / "linux" / "tests" / "linux" / "stallfs"

# Generous bounds that only keep a broken run from hanging; nothing is timed.
RUN_LIMIT = 120

USAGE = (
    b"Usage:\n"
    b"  latchsweep <file_or_folder_path> [--list|-l] [--yes|-y]\n"
    b"\n"
    b"Options:\n"
    b"  --list, -l   List locking processes only\n"
    b"  --yes, -y    Kill without confirmation\n"
    b"  --wait[=SECONDS]\n"
    b"               Kill nothing, wait until unlocked (at most SECONDS)\n"
    b"  --gentle[=SECONDS], -g\n"
    b"               Ask to close first, kill after SECONDS (10)\n"
    b"  --json       Write the result as one JSON document\n"
    b"  --version    Show the program name and version\n"
    b"  --pause      Wait for Enter before exiting\n"
    b"  --help, -h   Show this text\n"
)
# The version the build gives the program: the CMake project's.
VERSION = re.search(
    rb"project\(Latchsweep VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_bytes()
).group(1)
PROMPT = b"Continue? (y/N): "
NOTHING = b"No locking processes found.\n"
USER = os.fsencode(pwd.getpwuid(os.getuid()).pw_name)


def B(path):
    return os.fsencode(path)


def Shown(name):
    """A name, account or path as the text report writes it: quoted as
    $'...' when it holds a control character or begins with $'."""
    text = name.decode("utf-8", "surrogateescape")
    bidi = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}
    control = lambda c: ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or ord(c) in bidi
    if not any(control(c) for c in text) and not text.startswith("$'"):
        return name
    quoted = ""
    for c in text:
        if c in "\\'":
            quoted += "\\" + c
        elif control(c):
            quoted += ("\\x%02x" if ord(c) < 0x80 else "\\u%04x") % ord(c)
        else:
            quoted += c
    return b"$'" + quoted.encode("utf-8", "surrogateescape") + b"'"


def Report(*records):
    """Records in the order of the report: by pid."""
    return b"".join(sorted(records, key=lambda text: int(text.split()[0][4:])))


def OwnRecords(output, holders):
    """The records of the report that belong to the given holders, in order:
    other processes of the machine may hold a device too."""
    pids = {holder.pid for holder in holders}
    kept = []
    for record in re.split(rb"(?m)^(?=Pid=)", output):
        if record.startswith(b"Pid=") and int(record.split()[0][4:]) in pids:
            kept.append(record)
    return b"".join(kept)


def MountPointsBelow(folder):
    """The mount points below the folder in our mount table, each once, in
    the table's order (mount points without blanks or escapes)."""
    points = []
    with open("/proc/self/mountinfo", "rb") as table:
        for line in table:
            point = line.split()[4]
            if point.startswith(folder + b"/") and point not in points:
                points.append(point)
    return points


def DeviceOf(path):
    """The major and minor number of a device node."""
    number = os.stat(path).st_rdev
    return os.major(number), os.minor(number)


# The request that unlocks a pseudo-terminal's other end (TIOCSPTLCK).
TIOCSPTLCK = 0x40045431


def Question(count):
    return b"\nAbout to kill %d processes to unlock.\n" % count + PROMPT


# An ordinary account, for what a caller without root's rights can see.
ACCOUNT = "latchsweep-e2e"


def OrdinaryAccount():
    """The account's name, made when it does not exist yet (as root)."""
    made = None
    for _ in range(20):
        try:
            pwd.getpwnam(ACCOUNT)
            return ACCOUNT
        except KeyError:
            pass
        made = subprocess.run(
            ["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", ACCOUNT],
            capture_output=True,
        )
        # 9: made meanwhile by another run. Another run's useradd (or any
        # other change of the accounts) may hold their lock for a moment: try again.
        if made.returncode in (0, 9):
            continue
        time.sleep(0.5)
    raise AssertionError("useradd: %r" % made.stderr)


def AsAccount(account):
    """The start of a command line that runs the rest as the account."""
    return [b"su", B(account), b"-s", b"/bin/sh", b"-c", b'exec "$0" "$@"', b"--"]


class Holder:
    """One running holder; its pid is known once it holds everything."""

    def __init__(self, args, exe=None, command=None, account=None):
        """command, when given, starts the holder: it ends by exec'ing it.
        account, when given, is the account it runs as."""
        self.exe = B(exe if exe is not None else HOLDER)
        self.user = B(account) if account is not None else USER
        self.process = subprocess.Popen(
            (AsAccount(account) if account is not None else [])
            + ([B(a) for a in command] if command else [self.exe] + [B(a) for a in args]),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            # su reports its child's death by a signal on standard error.
            stderr=subprocess.DEVNULL if account is not None else None,
        )
        self.pid = self.NextPid()

    def NextPid(self):
        """The next pid the holder reports (a respawner reports each child)."""
        line = self.process.stdout.readline()
        if not line.endswith(b"\n"):
            raise AssertionError("holder %r ended before holding" % self.exe)
        return int(line)

    def Alive(self):
        return self.process.poll() is None

    def Stop(self):
        if self.Alive():
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=RUN_LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        if not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass

    def Record(self, locks, pid=None, service=None, container=None):
        """The report lines of this holder holding the given paths, run as the
        service or in the container when given."""
        exe = B(os.path.realpath(self.exe))
        text = b"Pid=%d Name=%s User=%s\n" % (
            self.pid if pid is None else pid,
            os.path.basename(exe),
            self.user,
        )
        text += b"  Exe: " + exe + b"\n"
        if service is not None:
            text += b"  Service: " + B(service) + b"\n"
        if container is not None:
            text += b"  Container: " + B(container) + b"\n"
        for path in locks:
            text += b"  Locks: " + Shown(B(path)) + b"\n"
        return text


# Some processes refuse even root (here the machine's own init): a run as root
# says how many, whatever the test is about. Runs keep that line out of what
# the tests compare; the test of the count itself reads it.
AMBIENT_COUNT = re.compile(rb"^\d+ process(es)? could not be examined, even with this account's rights\.\n", re.M)


class StallFs:
    """stallfs mounted at a folder: it answers until Stall(), then keeps
    every request waiting for `seconds` (or for good). Stop() kills it, which
    fails what still waits, and unmounts it."""

    def __init__(self, point, seconds, tty=None):
        self.point = point
        extra = ["--tty", "%d:%d" % (os.major(tty), os.minor(tty))] if tty is not None else []
        self.process = subprocess.Popen(
            [B(STALLFS), point, str(seconds)] + extra, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE
        )
        ready = self.process.stdout.readline()
        if ready != b"ready\n":
            self.process.wait(timeout=RUN_LIMIT)
            raise AssertionError("stallfs did not mount: %r" % self.process.stderr.read())

    def Stall(self):
        os.kill(self.process.pid, signal.SIGUSR1)

    def Answer(self):
        os.kill(self.process.pid, signal.SIGUSR2)

    def Stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=RUN_LIMIT)
        self.process.stdout.close()
        self.process.stderr.close()
        subprocess.run(["umount", "-l", self.point], capture_output=True)


def WithoutAmbientCount(err):
    return AMBIENT_COUNT.sub(b"", err)


class LatchsweepTest(unittest.TestCase):
    def setUp(self):
        # realpath: the kernel reports canonical paths.
        self.folder = os.path.realpath(tempfile.mkdtemp(prefix="latchsweep-e2e-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.holders = []
        self.addCleanup(self.StopHolders)

    def StopHolders(self):
        for holder in self.holders:
            holder.Stop()

    def Path(self, *parts):
        return os.path.join(B(self.folder), *[B(p) for p in parts])

    def File(self, *parts, content=b"content\n"):
        path = self.Path(*parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)
        return path

    def Folder(self, *parts):
        path = self.Path(*parts)
        os.makedirs(path, exist_ok=True)
        return path

    def Hold(self, *args, exe=None, command=None, account=None):
        holder = Holder(list(args), exe, command, account)
        self.holders.append(holder)
        return holder

    def NeedRoot(self, what):
        if os.geteuid() != 0:
            print("\n  skipped: %s needs root" % what, file=sys.stderr)
            self.skipTest("%s needs root" % what)

    def Mount(self, *args):
        """mount ARGS...; the last one is the mount point, let go at the end."""
        subprocess.run(["mount"] + [B(a) for a in args], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", B(args[-1])], check=False)

    def StalledFs(self, seconds, tty=None):
        """A stallfs of its own at fuse/ in the test's folder, answering for
        now (with a node "t" of the device tty, where given); let go (killed,
        unmounted) before the test's holders are stopped, so that nothing they
        do at their end waits on it."""
        self.NeedRoot("mounting a FUSE filesystem")
        if STALLFS is None or not os.path.exists("/dev/fuse"):
            print("\n  skipped: no FUSE here (stallfs not built, or no /dev/fuse)", file=sys.stderr)
            self.skipTest("no FUSE")
        fs = StallFs(self.Folder("fuse"), seconds, tty)
        self.addCleanup(fs.Stop)
        return fs

    def Run(self, *args, answer=b"", cwd=None, account=None, descriptors=None):
        """descriptors: a limit of open descriptors to run it under."""
        limit = None
        if descriptors is not None:
            limit = lambda: resource.setrlimit(
                resource.RLIMIT_NOFILE, (descriptors, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
            )
        result = subprocess.run(
            (AsAccount(account) if account is not None else [])
            + [B(LATCHSWEEP)]
            + [B(a) for a in args],
            input=answer,
            capture_output=True,
            cwd=cwd,
            timeout=RUN_LIMIT,
            preexec_fn=limit,
        )
        return result.returncode, result.stdout, WithoutAmbientCount(result.stderr)

    def assertRun(self, args, code, out, err=b"", answer=b"", cwd=None):
        self.assertEqual(self.Run(*args, answer=answer, cwd=cwd), (code, out, err), args)

    def assertKilled(self, holder):
        holder.process.wait(timeout=RUN_LIMIT)
        self.assertEqual(holder.process.returncode, -9)

    # -- command line -----------------------------------------------------

    def test_command_line_errors_and_help(self):
        target = self.File("a.txt")
        other = self.File("b.txt")
        self.assertFalse(os.path.lexists("/?"))
        cases = [
            ([], 1, USAGE, b""),
            (["-x"], 1, USAGE, b"Unknown option: -x\n"),
            ([target, "--HELP"], 1, USAGE, b"Unknown option: --HELP\n"),
            (["-", target], 1, USAGE, b"Unknown option: -\n"),
            (["--list=x", target], 1, USAGE, b"Unknown option: --list=x\n"),
            (["-x", "-h"], 1, USAGE, b"Unknown option: -x\n"),
            ([target, other], 1, USAGE, b"Only one target path is allowed.\n"),
            ([target, ""], 1, USAGE, b"Only one target path is allowed.\n"),
            (["-l"], 1, USAGE, b""),
            (["no-such-file"], 1, b"", b"Path does not exist: no-such-file\n"),
            (["/?"], 1, b"", b"Path does not exist: /?\n"),
            (["-h"], 0, USAGE, b""),
            (["--help"], 0, USAGE, b""),
            ([target, "-h", "-x"], 0, USAGE, b""),
            (["--version"], 0, b"Latchsweep " + VERSION + b"\n", b""),
            ([target, "--version", "-x"], 0, b"Latchsweep " + VERSION + b"\n", b""),
            (["--json", "-x"], 1, USAGE, b"Unknown option: -x\n"),
            (["--json", "no-such-file"], 1, b"", b"Path does not exist: no-such-file\n"),
            (["--json", "-g", target], 1, USAGE, b"Cannot combine -g with --json without --yes\n"),
        ]
        for args, code, out, err in cases:
            self.assertRun(args, code, out, err, cwd=self.folder)

    def test_a_free_target_is_reported_free(self):
        target = self.File("free.txt")
        folder = self.Folder("free")
        for args in ([target], [target, "--list"], [target, "--yes"], [folder], ["-y", folder]):
            self.assertRun(args, 0, NOTHING)

    # -- what counts as holding -------------------------------------------

    def test_reports_every_kind_of_hold(self):
        data = self.Folder("data")
        lower = self.File("data", "a.txt")
        upper = self.File("data", "A.txt")
        mapped = self.File("data", "map.bin", content=b"m" * 4096)
        inner = self.Folder("data", "inner")
        link = self.Path("to-a.txt")
        os.symlink(lower, link)
        folderLink = self.Path("to-data")
        os.symlink(data, folderLink)
        strange = self.File("data", b"caf\xe9 \xff.txt")

        openTwice = self.Hold("--open", lower, "--open", link, "--open", upper)
        inside = self.Hold("--cwd", inner)
        mapping = self.Hold("--map", mapped)
        odd = self.Hold("--open", strange)

        cases = [
            # A file, held through two descriptors (one opened through a link).
            ([lower], [openTwice.Record([lower])]),
            # Paths compare exactly: A.txt is another file.
            ([upper], [openTwice.Record([upper])]),
            # A link as the target finds the holders of the file behind it.
            ([link], [openTwice.Record([lower])]),
            # A current directory holds its folder.
            ([inner], [inside.Record([inner])]),
            ([inner + b"/"], [inside.Record([inner])]),
            # A mapping holds its file even after the descriptor is closed.
            ([mapped], [mapping.Record([mapped])]),
            # A name that is not UTF-8 prints and matches byte for byte.
            ([strange], [odd.Record([strange])]),
            # A folder: everything inside it, in pid order.
            (
                [folderLink, "--list"],
                [
                    openTwice.Record([lower, upper]),
                    inside.Record([inner]),
                    mapping.Record([mapped]),
                    odd.Record([strange]),
                ],
            ),
        ]
        for args, records in cases:
            self.assertRun(args + ["--list"], 0, Report(*records))
        # Relative to the current directory.
        self.assertRun(["a.txt", "-l"], 0, openTwice.Record([lower]), cwd=data)
        for holder in self.holders:
            self.assertTrue(holder.Alive())

    def test_names_with_control_characters_are_quoted_and_forge_no_line(self):
        forged = self.Folder("fake\nPid=1 Name=init User=root\n  Locks: secret")
        escape = self.File("e\x1b[2J\u0085.txt")
        quoted = self.File("$'x'")
        odd = self.File(b"caf\xe9\x9b.txt")
        # A right-to-left override would show this name as "photoexe.png".
        reordered = self.File("photo\u202egnp.exe")
        inside = self.Hold(
            "--cwd", forged, "--open", escape, "--open", quoted, "--open", odd, "--open", reordered
        )
        folder = B(self.folder)
        record = inside.Record([]) + (
            b"  Locks: $'" + folder + b"/fake\\x0aPid=1 Name=init User=root\\x0a  Locks: secret'\n"
            b"  Locks: $'" + folder + b"/e\\x1b[2J\\u0085.txt'\n"
            # Only a whole field that begins with $' needs quoting.
            b"  Locks: " + folder + b"/$'x'\n"
            # Raw bytes of a name that is not UTF-8 are no control characters.
            b"  Locks: " + folder + b"/caf\xe9\x9b.txt\n"
            b"  Locks: $'" + folder + b"/photo\\u202egnp.exe'\n"
        )
        code, out, err = self.Run(self.folder, "--list")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(sorted(out.split(b"\n")[2:]), sorted(record.split(b"\n")[2:]))
        self.assertEqual(out.split(b"\n")[:2], record.split(b"\n")[:2])
        self.assertEqual([line for line in out.split(b"\n") if line.startswith(b"Pid=")], record.split(b"\n")[:1])
        # The form is the shell's: bash reads each quoted name back exactly.
        for path in (forged, escape, reordered):
            read = subprocess.run(
                [b"bash", b"-c", b"printf %s " + Shown(path)],
                capture_output=True,
                env=dict(os.environ, LC_ALL="C.UTF-8"),
            )
            self.assertEqual(read.stdout, path)
        # What the user typed is quoted too.
        self.assertRun(["gone\x1b[2J"], 1, b"", b"Path does not exist: $'gone\\x1b[2J'\n")
        # The document keeps the names as they are.
        document = self.Document([self.folder, "--json"], 0)
        paths = {hold["path"] for hold in document["processes"][0]["holds"]}
        self.assertIn(forged.decode(), paths)
        self.assertIn(escape.decode(), paths)

    def test_a_file_is_the_same_file_by_any_name_and_a_new_one_is_another(self):
        original = self.File("a.txt")
        link = self.Path("b.txt")
        os.link(original, link)
        byOriginal = self.Hold("--open", original)
        # Deleted and made anew: the old holder holds the old file only.
        renewed = self.File("n.txt")
        stale = self.Hold("--open", renewed)
        os.unlink(renewed)
        self.File("n.txt", content=b"new\n")
        self.assertRun([link, "-l"], 0, byOriginal.Record([original]))
        self.assertRun([renewed, "-l"], 0, NOTHING)
        fresh = self.Hold("--open", renewed)
        self.assertRun([renewed, "-l"], 0, fresh.Record([renewed]))
        # A deleted file is inside no folder.
        self.assertRun(
            [self.folder, "-l"],
            0,
            Report(byOriginal.Record([original]), fresh.Record([renewed])),
        )

    def test_a_thread_with_its_own_descriptor_table_holds_for_its_process(self):
        target = self.File("t.txt")
        holder = self.Hold("--thread-open", target)
        fds = "/proc/%d/fd" % holder.pid
        # The process's own table lacks it.
        self.assertNotIn(target, [B(os.readlink(os.path.join(fds, fd))) for fd in os.listdir(fds)])
        self.assertRun([target, "-l"], 0, holder.Record([target]))
        self.assertRun([self.folder, "-l"], 0, holder.Record([target]))
        # A lock taken there is that thread's: its own fdinfo names it.
        locked = self.File("locked.db")
        locker = self.Hold("--thread-lock", "posix-write", locked)
        self.assertRun([locked, "-l"], 0,
                       Report(locker.Record([locked]) + b"  Lock: POSIX write on " + locked + b"\n"))

    def test_bind_mounts_and_other_mount_namespaces_reach_the_same_file(self):
        self.NeedRoot("mounting")
        source = self.Folder("src")
        target = self.File("src", "f.txt")
        view = self.Folder("view")
        self.Mount("--bind", source, view)
        throughView = self.Hold("--open", os.path.join(view, b"f.txt"))
        # A process in a mount namespace of its own, where the file is at a
        # path that on this side is an empty folder.
        hidden = self.Folder("hidden")
        inside = self.Hold(
            command=["unshare", "-m", "sh", "-c",
                     'mount --bind "$1" "$2" && exec "$3" --open "$2/f.txt"',
                     "sh", source, hidden, HOLDER]
        )
        self.assertFalse(os.path.exists(os.path.join(hidden, b"f.txt")))
        self.assertRun(
            [target, "-l"],
            0,
            Report(
                throughView.Record([os.path.join(view, b"f.txt")]),
                inside.Record([os.path.join(hidden, b"f.txt")]),
            ),
        )

    def test_a_mount_point_is_held_by_everything_open_on_its_filesystem(self):
        self.NeedRoot("mounting")
        point = self.Folder("mnt")
        self.Mount("-t", "tmpfs", "tmpfs", point)
        sub = os.path.join(point, b"sub")
        os.mkdir(sub)
        with open(os.path.join(sub, b"h.txt"), "wb") as file:
            file.write(b"held\n")
        view = self.Folder("view")
        self.Mount("--bind", sub, view)
        throughView = self.Hold("--open", os.path.join(view, b"h.txt"))
        standing = self.Hold("--cwd", sub)
        self.assertRun(
            [point, "-l"],
            0,
            Report(throughView.Record([os.path.join(view, b"h.txt")]), standing.Record([sub])),
        )
        # The bind mount of a sub-folder is no filesystem's root: what is
        # inside that folder, by either path, holds it.
        self.assertRun(
            [view, "-l"],
            0,
            Report(throughView.Record([os.path.join(view, b"h.txt")]), standing.Record([sub])),
        )

    def test_a_device_is_held_through_every_node_of_it_and_a_socket_by_its_listener(self):
        self.NeedRoot("mknod")
        node = self.Path("zero")
        os.mknod(node, stat.S_IFCHR | 0o600, os.makedev(*DeviceOf(b"/dev/zero")))
        throughDev = self.Hold("--open", "/dev/zero")
        throughNode = self.Hold("--open", node)
        holders = [throughDev, throughNode]
        both = Report(throughDev.Record([b"/dev/zero"]), throughNode.Record([node]))
        for target in (b"/dev/zero", node):
            code, out, err = self.Run(target, "-l")
            self.assertEqual((code, OwnRecords(out, holders), err), (0, both, b""), target)
        socket = self.Path("app.sock")
        listener = self.Hold("--listen", socket)
        self.assertRun([socket, "-l"], 0, listener.Record([socket]))
        # A folder holding the node and the socket: the node holds it only
        # where it is open through that node.
        code, out, err = self.Run(self.folder, "-l")
        self.assertEqual(
            (code, OwnRecords(out, holders + [listener]), err),
            (0, Report(throughNode.Record([node]), listener.Record([socket])), b""),
        )

    def test_a_socket_file_is_held_by_its_own_listener_only_by_any_name(self):
        target = self.Path("t.sock")
        listener = self.Hold("--listen", target)
        # An unrelated process that holds a TCP socket only.
        unrelated = self.Hold(
            exe=sys.executable,
            command=[
                sys.executable,
                "-c",
                "import os, socket, sys; s = socket.socket(); s.bind(('127.0.0.1', 0)); "
                "s.listen(); print(os.getpid(), flush=True); sys.stdin.read()",
            ],
        )
        fd = "/proc/%d/fd" % unrelated.pid
        links = [os.readlink(os.path.join(fd, n)) for n in os.listdir(fd)]
        inodes = [l[len("socket:["):-1] for l in links if l.startswith("socket:[")]
        self.assertEqual(len(inodes), 1, links)
        # A socket bound at a name that goes on, after a newline, like a line
        # of /proc/net/unix binding that process's socket at the target.
        forged = self.Path("a\n0: 0 0 0 1 1 %s " % inodes[0]) + target
        os.makedirs(os.path.dirname(forged))
        forger = self.Hold("--listen", forged)
        self.assertRun([target, "-l"], 0, listener.Record([target]))
        # The same socket file through a hard link: its listener, by the name it
        # is bound at.
        link = self.Path("link.sock")
        os.link(target, link)
        self.assertRun([link, "-l"], 0, listener.Record([target]))
        # The folder: the forger's socket is inside it too, by its own name.
        code, out, err = self.Run(self.folder, "-l")
        self.assertEqual(
            (code, OwnRecords(out, [listener, unrelated, forger]), err),
            (0, Report(listener.Record([target]), forger.Record([forged])), b""),
        )

    def test_a_socket_bound_in_another_network_namespace_is_found_by_its_own_table(self):
        self.NeedRoot("a network namespace")
        work = self.Folder("work")
        target = os.path.join(work, b"t.sock")
        # Each in a network namespace of its own: unshare execs the holder.
        inside = self.Hold(command=["unshare", "-n", HOLDER, "--listen", target])
        outside = self.Hold(command=["unshare", "-n", HOLDER, "--listen", self.Path("o.sock")])
        near = self.Hold("--listen", os.path.join(work, b"near.sock"))
        self.assertRun([target, "-l"], 0, inside.Record([target]))
        code, out, err = self.Run(work, "-l")
        self.assertEqual(
            (code, OwnRecords(out, [inside, outside, near]), err),
            (0, Report(inside.Record([target]), near.Record([os.path.join(work, b"near.sock")])),
             b""),
        )

    def test_a_mounted_block_device_is_held_by_what_is_open_on_it(self):
        self.NeedRoot("losetup and mount")
        image = self.File("disk.img", content=b"")
        os.truncate(image, 16 * 1024 * 1024)
        made = subprocess.run(["mkfs.ext4", "-q", image], capture_output=True)
        attached = subprocess.run(
            ["losetup", "--find", "--show", image], capture_output=True
        ) if made.returncode == 0 else made
        if attached.returncode != 0:
            print("\n  skipped: no loop device here: %r" % attached.stderr, file=sys.stderr)
            self.skipTest("no loop device")
        device = attached.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], check=False)
        disk = self.Folder("disk")
        self.Mount(device, disk)
        inside = os.path.join(disk, b"on-disk.txt")
        with open(inside, "wb") as file:
            file.write(b"held\n")
        holder = self.Hold("--open", inside)
        code, out, err = self.Run(device, "-l")
        self.assertEqual((code, OwnRecords(out, [holder]), err), (0, holder.Record([inside]), b""))

    # -- what the system holds, and who holds the lock ------------------------

    def SystemBlock(self, *lines):
        return b"Held by the system:\n" + b"".join(b"  " + line + b"\n" for line in lines)

    def test_a_swap_file_is_held_by_the_system_and_never_said_free(self):
        self.NeedRoot("swapon")
        data = self.Folder("data")
        swap = self.Path("data", "swap file")
        with open(swap, "wb") as file:
            file.write(b"\0" * (4 << 20))
        os.chmod(swap, 0o600)
        subprocess.run(["mkswap", swap], check=True, capture_output=True)
        made = subprocess.run(["swapon", swap], capture_output=True)
        if made.returncode != 0:
            print("\n  skipped: swapon refused: %r" % made.stderr, file=sys.stderr)
            self.skipTest("swapon refused: %r" % made.stderr)
        self.addCleanup(subprocess.run, ["swapoff", swap], check=False, capture_output=True)
        block = self.SystemBlock(b"Swap: " + swap + b" (swapoff '" + swap + b"')")
        self.assertRun([swap, "--list"], 0, block)
        self.assertRun([data, "--list"], 0, block)
        # Nothing to end, and not free: exit 2 without a question.
        line = b"Nothing can be ended: the system itself holds the target; let it go as shown.\n"
        self.assertRun([swap], 2, block, line)
        self.assertRun([swap, "--yes"], 2, block, line)
        # A process that holds the folder too is ended; the system still holds it.
        reader = self.Hold("--cwd", data)
        self.assertRun(
            [data, "--yes"], 2, reader.Record([data]) + block + b"Killing: Pid=%d\n" % reader.pid + block,
            b"Still locked by:\n",
        )
        self.assertKilled(reader)
        # A wait waits for it too.
        self.assertRun([swap, "--wait=1"], 2, block + block, b"Still locked by:\n")
        document = self.Document([swap, "--json", "--yes"], 2)
        self.assertEqual(document["processes"], [])
        self.assertEqual(
            document["systemHolders"],
            [{"kind": "swap", "path": swap.decode(), "holder": None, "layer": None, "mountedAt": [],
              "release": ["swapoff '%s'" % swap.decode()]}],
        )
        self.assertIsNone(document["secondScan"])
        self.assertFalse(document["heldUnseen"])
        subprocess.run(["swapoff", swap], check=True)
        self.assertRun([data, "--yes"], 0, NOTHING)

    def LoopDevice(self, image):
        """A loop device attached to the image, detached at the end; None
        where the machine gives none."""
        attached = subprocess.run(["losetup", "-f", "--show", image], capture_output=True)
        if attached.returncode != 0:
            return None
        device = attached.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], check=False)
        return device

    def test_a_loop_devices_image_is_held_by_the_device_and_where_it_is_mounted(self):
        self.NeedRoot("losetup")
        images = self.Folder("images")
        image = self.Path("images", "disk.img")
        with open(image, "wb") as file:
            file.truncate(8 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True)
        device = self.LoopDevice(image)
        if device is None:
            print("\n  skipped: no loop device to be had", file=sys.stderr)
            self.skipTest("no loop device to be had")
        detached = b"Loop device %s: %s (losetup -d %s)" % (device, image, device)
        self.assertRun([image, "--list"], 0, self.SystemBlock(detached))
        mounted = self.Folder("images", "mnt")
        self.Mount(device, mounted)
        loop = b"Loop device %s: %s, mounted at %s (umount %s; losetup -d %s)" % (
            device, image, mounted, mounted, device)
        point = b"Mount point: %s (umount %s)" % (mounted, mounted)
        self.assertRun([image, "--list"], 0, self.SystemBlock(loop))
        self.assertRun([images, "--list"], 0, self.SystemBlock(loop, point))
        # Ended what can be ended: the kernel still holds the image, and says
        # so, where before an unseen process was blamed.
        self.assertRun([images, "--yes"], 2, self.SystemBlock(loop, point),
                       b"Nothing can be ended: the system itself holds the target; let it go as shown.\n")
        copy = self.File("other.img", content=b"\0" * 4096)
        self.assertRun([copy, "--yes"], 0, NOTHING)

    def test_a_mount_point_inside_a_folder_holds_it_and_the_mount_itself_is_free(self):
        self.NeedRoot("mounting")
        data = self.Folder("data")
        inner = self.Folder("data", "deep", "my mnt")
        self.Mount("-t", "tmpfs", "tmpfs", inner)
        line = b"Mount point: %s (umount '%s')" % (inner, inner)
        self.assertRun([data, "--list"], 0, self.SystemBlock(line))
        self.assertRun([os.path.dirname(inner), "--list"], 0, self.SystemBlock(line))
        # What is mounted at the target itself is what its owner unmounts.
        self.assertRun([inner, "--list"], 0, NOTHING)
        # A file beside it is not held.
        self.assertRun([self.File("data", "x.txt"), "--list"], 0, NOTHING)

    def test_an_overlays_layers_are_held_by_it_and_by_what_uses_its_merged_view(self):
        self.NeedRoot("mounting")
        layers = self.Folder("layers")
        lower = self.Folder("layers", "lower")
        self.File("layers", "lower", "base.txt")
        upper = self.Folder("layers", "upper")
        work = self.Folder("layers", "work")
        merged = os.path.realpath(B(tempfile.mkdtemp(prefix="latchsweep-merged-")))
        self.addCleanup(shutil.rmtree, merged, True)
        self.Mount("-t", "overlay", "overlay", "-o",
                   b"lowerdir=%s,upperdir=%s,workdir=%s" % (lower, upper, work), merged)
        user = self.Hold("--open", os.path.join(merged, b"base.txt"))
        layer = lambda folder, name: b"Overlay layer: %s, the %s layer of the overlay at %s (umount %s)" % (
            folder, name, merged, merged)
        self.assertRun(
            [lower, "--list"], 0,
            user.Record([os.path.join(merged, b"base.txt")]) + self.SystemBlock(layer(lower, b"lower")),
        )
        self.assertRun(
            [layers, "--list"], 0,
            user.Record([os.path.join(merged, b"base.txt")])
            + self.SystemBlock(layer(lower, b"lower"), layer(upper, b"upper"), layer(work, b"work")),
        )
        document = self.Document([upper, "--json"], 0)
        self.assertEqual(
            document["systemHolders"],
            [{"kind": "overlayLayer", "path": upper.decode(), "holder": merged.decode(),
              "layer": "upper", "mountedAt": [], "release": ["umount %s" % merged.decode()]}],
        )
        # A folder beside the layers is no layer.
        self.assertRun([self.Folder("elsewhere"), "--list"], 0, NOTHING)

    def test_a_binfmt_misc_interpreter_is_held_open_by_the_kernel(self):
        self.NeedRoot("binfmt_misc")
        folder = "/proc/sys/fs/binfmt_misc"
        if not os.path.exists(os.path.join(folder, "register")):
            mounted = subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", folder], capture_output=True)
            if mounted.returncode != 0:
                print("\n  skipped: binfmt_misc cannot be mounted", file=sys.stderr)
                self.skipTest("binfmt_misc cannot be mounted")
            self.addCleanup(subprocess.run, ["umount", folder], check=False)
        interpreter = self.File("bin", "interp", content=b"#!/bin/sh\n")
        # The kernel opens it as a program: it must be one.
        os.chmod(interpreter, 0o755)
        name = b"latchsweep-e2e-%d" % os.getpid()
        with open(os.path.join(folder, "register"), "wb") as register:
            register.write(b":%s:M::\\x7fLSE2E%d::%s:F" % (name, os.getpid(), interpreter))
        entry = os.path.join(B(folder), name)
        self.addCleanup(lambda: open(entry, "wb").write(b"-1") if os.path.exists(entry) else None)
        line = b"Interpreter: %s, kept open by the binfmt_misc entry %s (echo -1 > %s)" % (
            interpreter, name, entry)
        self.assertRun([interpreter, "--list"], 0, self.SystemBlock(line))
        self.assertRun([os.path.dirname(interpreter), "--list"], 0, self.SystemBlock(line))
        with open(entry, "wb") as file:
            file.write(b"-1")
        self.assertRun([interpreter, "--list"], 0, NOTHING)

    def test_a_file_registered_with_io_uring_is_held_by_the_rings_owner(self):
        registered = self.File("data", "ring.txt")
        owner = self.Hold("--ring", registered)
        self.assertRun([registered, "--list"], 0, owner.Record([registered]))
        self.assertRun([self.Path("data"), "--list"], 0, owner.Record([registered]))
        document = self.Document([registered, "--json"], 0)
        self.assertEqual(document["processes"][0]["holds"][0]["how"], "ioUring")
        self.assertFalse(document["heldUnseen"])
        # The ring's owner is ended like any other holder.
        self.assertRun([registered, "--yes"], 0,
                       owner.Record([registered]) + b"Killing: Pid=%d\nUnlocked.\n" % owner.pid)
        self.assertKilled(owner)

    def FdinfoLocks(self, pid, target):
        """The Lock lines of a process on the target, from its fdinfo: the
        oracle the report is compared with."""
        lines, locks = [], []
        fds = os.path.join(b"/proc/%d" % pid, b"fd")
        for fd in sorted(os.listdir(fds), key=int):
            try:
                if os.readlink(os.path.join(fds, fd)) != target:
                    continue
                with open(b"/proc/%d/fdinfo/%s" % (pid, fd), "rb") as file:
                    info = file.read()
            except OSError:
                continue
            for row in info.split(b"\n"):
                if not row.startswith(b"lock:"):
                    continue
                fields = row.split()
                kind = {b"FLOCK": "flock", b"POSIX": "posix", b"OFDLCK": "ofd"}[fields[2]]
                mode = fields[4].decode().lower()
                start, end = int(fields[7]), None if fields[8] == b"EOF" else int(fields[8])
                lock = {"kind": kind, "mode": mode, "start": start, "end": end}
                if lock in locks:
                    continue
                locks.append(lock)
                words = {"flock": b"flock", "posix": b"POSIX", "ofd": b"OFD"}[kind] + b" " + mode.encode()
                if start == 0 and end is None:
                    where = b""
                elif end is None:
                    where = b"bytes from %d of " % start
                else:
                    where = b"bytes %d-%d of " % (start, end)
                lines.append(b"  Lock: " + words + b" on " + where + target + b"\n")
        return b"".join(lines), locks

    def test_the_holder_of_each_kind_of_lock_is_named_as_fdinfo_names_it(self):
        cases = [
            ("flock-write", b"flock write on "),
            ("flock-read", b"flock read on "),
            ("posix-write", b"POSIX write on "),
            ("posix-read@10+5", b"POSIX read on bytes 10-14 of "),
            ("ofd-write@100+0", b"OFD write on bytes from 100 of "),
            ("ofd-read", b"OFD read on "),
        ]
        for spec, words in cases:
            with self.subTest(spec):
                target = self.File("db", spec + ".db", content=b"x" * 200)
                reader = self.Hold("--open", target)
                locker = self.Hold("--lock", spec, target)
                lines, locks = self.FdinfoLocks(locker.pid, target)
                self.assertEqual(lines, b"  Lock: " + words + target + b"\n")
                # The plain reader holds no lock, and says none.
                self.assertRun([target, "--list"], 0, Report(reader.Record([target]), locker.Record([target]) + lines))
                document = self.Document([target, "--json"], 0)
                holds = {p["pid"]: p["holds"] for p in document["processes"]}
                self.assertEqual(holds[reader.pid], [{"path": target.decode(), "how": "open", "lock": None, "locks": []}])
                self.assertEqual(holds[locker.pid], [{"path": target.decode(), "how": "open", "lock": locks[0], "locks": locks}])
        # In a folder, each lock on the path it is on, after its Locks lines.
        ranges = self.File("many", "ranges.db", content=b"x" * 10)
        shared = self.File("many", "shared.db")
        many = self.Hold("--lock", "posix-write@0+1", ranges, "--lock", "posix-read@5+1", ranges,
                         "--lock", "ofd-read", shared)
        code, out, err = self.Run(self.Path("many"), "--list")
        self.assertEqual((code, err), (0, b""))
        first, _ = self.FdinfoLocks(many.pid, ranges)
        second, _ = self.FdinfoLocks(many.pid, shared)
        self.assertEqual(first.count(b"\n"), 2)
        self.assertEqual(out, many.Record([ranges, shared]) + first + second)

    # -- a folder is held by what is inside it, in every mount namespace ------

    def test_a_device_node_inside_a_folder_holds_it_only_when_open_through_it(self):
        self.NeedRoot("mknod")
        image = self.Folder("image")
        null = os.path.join(self.Folder("image", "dev"), b"null")
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(*DeviceOf(b"/dev/null")))
        throughDev = self.Hold("--open", "/dev/null")
        throughNode = self.Hold("--open", null)
        # Nothing else on the machine: not what holds /dev/null.
        self.assertRun([image, "-l"], 0, throughNode.Record([null]))
        # Given as the target, the node stands for its device.
        code, out, err = self.Run(null, "-l")
        self.assertEqual(
            (code, OwnRecords(out, [throughDev, throughNode]), err),
            (0, Report(throughDev.Record([b"/dev/null"]), throughNode.Record([null])), b""),
        )

    def test_a_terminal_is_the_same_only_within_its_devpts_instance(self):
        self.NeedRoot("mounting devpts")
        points = [self.Folder("pts-a"), self.Folder("pts-b")]
        holders = []
        for point in points:
            self.Mount("-t", "devpts", "-o", "newinstance,ptmxmode=0666", "devpts", point)
            # The first terminal of each instance is its number 0.
            master = os.open(os.path.join(point, b"ptmx"), os.O_RDWR | os.O_NOCTTY)
            self.addCleanup(os.close, master)
            fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 0))
            holders.append(self.Hold("--open", os.path.join(point, b"0")))
        self.assertEqual(DeviceOf(os.path.join(points[0], b"0")), DeviceOf(os.path.join(points[1], b"0")))
        for point, holder in zip(points, holders):
            terminal = os.path.join(point, b"0")
            self.assertRun([terminal, "-l"], 0, holder.Record([terminal]))

    def test_another_namespace_with_its_own_filesystem_at_the_path_is_not_inside(self):
        self.NeedRoot("mount namespaces")
        shared = self.Folder("shared")
        own = self.File("shared", "own.txt")
        here = self.Hold("--open", own)
        # On that side a tmpfs of its own is mounted at the same path.
        elsewhere = self.Hold(
            command=["unshare", "-m", "sh", "-c",
                     'mount -t tmpfs tmpfs "$1" && : > "$1/other.txt" && '
                     'exec "$2" --cwd "$1" --open "$1/other.txt"',
                     "sh", shared, HOLDER]
        )
        self.assertTrue(os.path.exists(B("/proc/%d/cwd/other.txt" % elsewhere.pid)))
        self.assertRun([shared, "-l"], 0, here.Record([own]))
        # The tmpfs that namespace mounted below this folder is its own, not
        # the folder's.
        self.assertRun([self.folder, "-l"], 0, here.Record([own]))
        # Typed through that process's root, the target is its tmpfs.
        own_mount = B("/proc/%d/root" % elsewhere.pid) + shared
        self.assertRun(
            [own_mount, "-l"],
            0,
            elsewhere.Record([os.path.join(shared, b"other.txt"), shared]),
        )

    def test_a_folder_bound_in_elsewhere_is_held_through_every_place(self):
        self.NeedRoot("mounting")
        data = self.Folder("data")
        self.File("data", "inner.txt")
        cache = self.Folder("data", "cache")
        self.Mount("-t", "tmpfs", "tmpfs", cache)
        with open(os.path.join(cache, b"c.txt"), "wb") as file:
            file.write(b"cached\n")
        view = self.Folder("view")
        self.Mount("--bind", data, view)
        throughView = self.Hold("--open", os.path.join(view, b"inner.txt"))
        # In another namespace the folder is bound at a path that is an empty
        # folder on this side, and the tmpfs mounted inside it at another.
        volume, store = self.Folder("volume"), self.Folder("store")
        inside = self.Hold(
            command=["unshare", "-m", "sh", "-c",
                     'mount --bind "$1" "$2" && mount --bind "$3" "$4" && '
                     'exec "$5" --cwd "$2" --open "$4/c.txt"',
                     "sh", data, volume, cache, store, HOLDER]
        )
        # The tmpfs bound at the other path there is not reached through the
        # folder; mounted inside the folder, it holds it too.
        self.assertRun(
            [data, "-l"],
            0,
            Report(
                throughView.Record([os.path.join(view, b"inner.txt")]),
                inside.Record([volume]),
            )
            + self.SystemBlock(b"Mount point: %s (umount %s)" % (cache, cache)),
        )
        # The tmpfs alone is held by what is open on it, by any path.
        self.assertRun([cache, "-l"], 0, inside.Record([os.path.join(store, b"c.txt")]))

    # -- a held path is judged by the mount it was opened through ---------------

    def InNamespace(self, script, *args):
        """A holder started by a shell script in a mount namespace of its own;
        the script ends by exec'ing the holder ("$H")."""
        return self.Hold(
            command=["unshare", "-m", "sh", "-c", 'H="$1"; shift; ' + script, "sh", HOLDER]
            + list(args)
        )

    def test_a_file_hidden_under_a_mount_holds_the_folder_it_is_in_not_the_mount(self):
        self.NeedRoot("mounting")
        sub = self.Folder("d", "sub")
        hidden = self.File("d", "sub", "u")
        underneath = self.Hold("--open", hidden)
        self.Mount("-t", "tmpfs", "tmpfs", sub)
        on_top = os.path.join(sub, b"top.txt")
        with open(on_top, "wb") as file:
            file.write(b"on top\n")
        above = self.Hold("--open", on_top)
        # umount needs only what is open on the mounted filesystem.
        self.assertRun([sub, "-l"], 0, above.Record([on_top]))
        # The hidden file is still on the folder's own filesystem, inside it;
        # the mount inside the folder holds it too.
        self.assertRun(
            [self.Path("d"), "-l"],
            0,
            Report(underneath.Record([hidden]), above.Record([on_top]))
            + self.SystemBlock(b"Mount point: %s (umount %s)" % (sub, sub)),
        )
        self.assertRun([sub, "--yes"], 0, above.Record([on_top]) + b"Killing: Pid=%d\nUnlocked.\n" % above.pid)
        self.assertTrue(underneath.Alive())

    def DetachedCopy(self, name):
        """A tmpfs that holds, at the same path as this test's folder NAME, a
        folder with a file x, then detached (umount -l) while two holders
        keep it: one has x open, one stands in the folder. The same folder
        and file are made here too."""
        point = self.Folder("m")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", point], check=True)
        copy = os.path.join(point, self.Path(name).lstrip(b"/"))
        os.makedirs(copy)
        with open(os.path.join(copy, b"x"), "wb") as file:
            file.write(b"detached\n")
        opener = self.Hold("--open", os.path.join(copy, b"x"))
        standing = self.Hold("--cwd", copy)
        subprocess.run(["umount", "-l", point], check=True)
        here = self.File(name, "x")
        return opener, standing, here

    def test_a_lazily_unmounted_filesystem_is_inside_no_folder_of_ours(self):
        self.NeedRoot("mounting")
        opener, standing, here = self.DetachedCopy("build")
        # On the detached filesystem the paths read back as ours would.
        self.assertEqual(os.readlink("/proc/%d/cwd" % standing.pid), os.path.dirname(here).decode())
        ours = self.Hold("--open", here)
        build = os.path.dirname(here)
        self.assertRun([build, "-l"], 0, ours.Record([here]))
        self.assertRun([here, "-l"], 0, ours.Record([here]))
        # "." there is the detached folder: what was opened through that mount.
        code, out, err = self.Run(".", "-l", cwd="/proc/%d/cwd" % standing.pid)
        self.assertEqual(
            (code, out, err),
            (0, Report(opener.Record([os.path.join(build, b"x")]), standing.Record([build])), b""),
        )
        result = subprocess.run(
            [LATCHSWEEP, ".", "-l", "--json"], capture_output=True, timeout=RUN_LIMIT,
            cwd="/proc/%d/cwd" % standing.pid,
        )
        resolved = json.loads(result.stdout)["target"]["resolved"]
        self.assertEqual(resolved, "(unreachable)" + build.decode() + "/")
        # Ending for that folder leaves ours alone.
        self.assertEqual(
            self.Run(".", "--yes", cwd="/proc/%d/cwd" % standing.pid)[0], 0
        )
        self.assertTrue(ours.Alive())
        self.assertKilled(opener)

    def test_a_chroot_with_dev_bound_into_it_is_held_through_its_own_dev_only(self):
        self.NeedRoot("mounting")
        jail = self.Folder("jail")
        dev = self.Folder("jail", "dev")
        subprocess.run(["mount", "--rbind", "/dev", dev], check=True)
        subprocess.run(["mount", "--make-rslave", dev], check=True)
        self.addCleanup(subprocess.run, ["umount", "-R", "-l", dev], check=False)
        null = os.path.join(dev, b"null")
        machine = self.Hold("--open", "/dev/null")
        elsewhere = self.InNamespace('exec "$H" --open /dev/null')
        through_jail = self.Hold("--open", null)
        elsewhere_jail = self.InNamespace('exec "$H" --open "$1"', null)
        # The kernel's own table names the mounts inside the jail: its /dev
        # and everything below it hold it too, and stay after the ending.
        mounts = self.SystemBlock(*[
            b"Mount point: %s (umount %s)" % (point, point) for point in MountPointsBelow(jail)
        ])
        listed = Report(through_jail.Record([null]), elsewhere_jail.Record([null]))
        self.assertRun([jail, "-l"], 0, listed + mounts)
        self.assertRun([jail, "--yes"], 2, listed + mounts + b"".join(
            b"Killing: Pid=%d\n" % pid for pid in sorted([through_jail.pid, elsewhere_jail.pid])
        ) + mounts, b"Still locked by:\n")
        self.assertTrue(machine.Alive())
        self.assertTrue(elsewhere.Alive())

    def test_a_namespaces_own_mount_below_a_bound_folder_is_its_own(self):
        self.NeedRoot("mount namespaces")
        data = self.Folder("data")
        self.Folder("data", "sub")
        real = self.File("data", "real.txt")
        view = self.Folder("view")
        # There the folder is bound at view, and a tmpfs of its own mounted
        # at view/sub.
        holder = self.InNamespace(
            'mount --bind "$1" "$2" && mount -t tmpfs tmpfs "$2/sub" && : > "$2/sub/own.txt" && '
            'exec "$H" --open "$2/real.txt" --open "$2/sub/own.txt"',
            data, view,
        )
        through_view = os.path.join(view, b"real.txt")
        own = os.path.join(view, b"sub", b"own.txt")
        self.assertRun([data, "-l"], 0, holder.Record([through_view]))
        self.assertRun([real, "-l"], 0, holder.Record([through_view]))
        # Its own mount point, typed through its root, is held by its own file.
        own_point = B("/proc/%d/root" % holder.pid) + os.path.join(view, b"sub")
        self.assertRun([own_point, "-l"], 0, holder.Record([own]))

    def test_a_target_in_another_namespace_is_what_its_path_reaches_there(self):
        self.NeedRoot("mount namespaces")
        shared = self.Folder("shared")
        ours = self.File("shared", "f.txt")
        here = self.Hold("--open", ours, "--cwd", shared)
        there = self.InNamespace(
            'mount -t tmpfs tmpfs "$1" && : > "$1/f.txt" && exec "$H" --cwd "$1" --open "$1/f.txt"',
            shared,
        )
        theirs = B("/proc/%d/root" % there.pid) + os.path.join(shared, b"f.txt")
        cwd = B("/proc/%d/cwd" % there.pid)
        held = there.Record([os.path.join(shared, b"f.txt")])
        self.assertRun([theirs, "-l"], 0, held)
        self.assertRun([cwd, "-l"], 0, there.Record([os.path.join(shared, b"f.txt"), shared]))
        self.assertRun([ours, "-l"], 0, here.Record([ours]))
        # The report names the object meant, by the path that reaches it.
        for typed in (theirs, cwd):
            document = self.Document([typed, "-l", "--json"], 0)
            self.assertEqual(
                document["target"]["resolved"],
                typed.decode() + ("/" if typed == cwd else ""),
            )
        self.assertRun(
            [cwd, "--yes"], 0,
            there.Record([os.path.join(shared, b"f.txt"), shared])
            + b"Killing: Pid=%d\nUnlocked.\n" % there.pid,
        )
        self.assertTrue(here.Alive())

    def LoopFileSystem(self, kind, size_mb, *mkfs):
        """A filesystem of the kind on a loop device, mounted in the test's
        folder; skipped with the reason where the machine cannot make one."""
        if shutil.which("mkfs." + kind) is None:
            print("\n  skipped: no mkfs.%s here" % kind, file=sys.stderr)
            self.skipTest("no mkfs." + kind)
        image = self.File(kind + ".img", content=b"")
        os.truncate(image, size_mb * 1024 * 1024)
        made = subprocess.run(["mkfs." + kind] + list(mkfs) + [image], capture_output=True)
        attached = subprocess.run(
            ["losetup", "--find", "--show", image], capture_output=True
        ) if made.returncode == 0 else made
        if attached.returncode != 0:
            print("\n  skipped: no %s on a loop device here: %r" % (kind, attached.stderr),
                  file=sys.stderr)
            self.skipTest("no loop device")
        device = attached.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], check=False)
        point = self.Folder(kind)
        mounted = subprocess.run(["mount", device, point], capture_output=True)
        if mounted.returncode != 0:
            print("\n  skipped: %s does not mount here: %r" % (kind, mounted.stderr),
                  file=sys.stderr)
            self.skipTest("no " + kind)
        self.addCleanup(subprocess.run, ["umount", "-l", point], check=False)
        return point

    def test_a_program_and_a_mapping_on_btrfs_are_held_by_the_file_itself(self):
        self.NeedRoot("losetup and mount")
        top = self.LoopFileSystem("btrfs", 128, "-q")
        volume = os.path.join(top, b"volume")
        subprocess.run(["btrfs", "-q", "subvolume", "create", volume], check=True)
        program = os.path.join(top, b"holder")
        shutil.copy2(B(HOLDER), program)
        other = os.path.join(volume, b"holder")
        shutil.copy2(B(HOLDER), other)
        mapped = os.path.join(volume, b"map.bin")
        with open(mapped, "wb") as file:
            file.write(b"m" * 4096)
        free = os.path.join(volume, b"free.bin")
        shutil.copy2(mapped, free)
        self.assertNotEqual(os.stat(program).st_dev, os.stat(mapped).st_dev)
        running = self.Hold(exe=program)
        mapper = self.Hold("--map", mapped, exe=other)
        self.assertRun([program, "-l"], 0, running.Record([program]))
        self.assertRun([other, "-l"], 0, mapper.Record([other]))
        self.assertRun([mapped, "-l"], 0, mapper.Record([mapped]))
        self.assertRun([free, "-l"], 0, NOTHING)
        self.assertRun([volume, "-l"], 0, mapper.Record([other, mapped]))

    def test_a_program_on_an_overlay_is_held_by_the_file_itself(self):
        self.NeedRoot("mounting")
        lower, upper, work, merged = (self.Folder(n) for n in ("lower", "upper", "work", "merged"))
        shutil.copy2(B(HOLDER), os.path.join(lower, b"holder"))
        # The upper layer on a filesystem of its own.
        self.Mount("-t", "tmpfs", "tmpfs", upper)
        os.mkdir(os.path.join(upper, b"u"))
        os.mkdir(os.path.join(upper, b"w"))
        mounted = subprocess.run(
            ["mount", "-t", "overlay", "overlay", "-o",
             b"lowerdir=%s,upperdir=%s/u,workdir=%s/w" % (lower, upper, upper), merged],
            capture_output=True,
        )
        if mounted.returncode != 0:
            print("\n  skipped: no overlay here: %r" % mounted.stderr, file=sys.stderr)
            self.skipTest("no overlay")
        self.addCleanup(subprocess.run, ["umount", "-l", merged], check=False)
        program = os.path.join(merged, b"holder")
        running = self.Hold(exe=program)
        self.assertRun([program, "-l"], 0, running.Record([program]))
        # The layer's file is no program of it: the overlay holds it, which
        # keeps it open while it runs, and no process that cannot be seen.
        layer_file = os.path.join(lower, b"holder")
        by_overlay = self.SystemBlock(
            b"Overlay layer: %s, in the lower layer of the overlay at %s (umount %s)"
            % (layer_file, merged, merged)
        )
        self.assertRun([layer_file, "-l"], 0, by_overlay)
        # Nothing to end: the overlay is let go by its command.
        self.assertRun(
            [layer_file, "--yes"], 2, by_overlay,
            b"Nothing can be ended: the system itself holds the target; let it go as shown.\n",
        )
        self.assertTrue(running.Alive())
        self.assertRun([merged, "-l"], 0, running.Record([program]))

    def test_a_deleted_folder_made_anew_is_another_folder(self):
        old = self.Folder("work")
        stale = self.Hold("--cwd", self.Folder("work", "sub"))
        shutil.rmtree(old)
        new = self.Folder("work")
        self.assertRun([new, "-l"], 0, NOTHING)
        self.assertRun([self.folder, "-l"], 0, NOTHING)
        fresh = self.Hold("--cwd", new)
        self.assertRun([self.folder, "-l"], 0, fresh.Record([new]))
        # A name that only ends as the kernel marks a deleted entry is a name.
        odd = self.Folder("odd (deleted)")
        standing = self.Hold("--cwd", odd)
        self.assertRun([odd, "-l"], 0, standing.Record([odd]))
        self.assertEqual(stale.Alive(), True)

    def test_a_deleted_file_still_holds_the_filesystem_it_was_on(self):
        self.NeedRoot("mounting")
        point = self.Folder("mnt")
        self.Mount("-t", "tmpfs", "tmpfs", point)
        gone = os.path.join(point, b"gone.txt")
        with open(gone, "wb") as file:
            file.write(b"gone\n")
        keeper = self.Hold("--open", gone)
        os.unlink(gone)
        self.assertRun([point, "-l"], 0, keeper.Record([gone + b" (deleted)"]))
        sub = self.Folder("mnt", "sub")
        self.assertRun([sub, "-l"], 0, NOTHING)

    def test_the_typed_path_is_resolved_as_the_kernel_resolves_it(self):
        target = self.Folder("a", "target")
        decoy = self.Folder("target")
        os.symlink(self.Folder("a", "b"), self.Path("ln"))
        inTarget = self.Hold("--cwd", target)
        self.Hold("--cwd", decoy)
        self.assertRun(["ln/../target", "-l"], 0, inTarget.Record([target]), cwd=self.folder)
        self.assertRun(
            ["ln/../missing", "-l"], 1, b"", b"Path does not exist: ln/../missing\n",
            cwd=self.folder,
        )

    DEEP_NAME = b"d" * 200
    DEEP_LEVELS = 25
    # Run by Python: goes down the tree name by name, and runs the holder
    # there, ARGS after TOP. The shell's cd would go by the whole path.
    DEEP_HOLDER = (
        "import os, sys\n"
        "os.chdir(sys.argv[1])\n"
        "for _ in range(%d): os.chdir(%r)\n"
        "os.execv(sys.argv[2], sys.argv[2:])\n"
    )

    def DeepTree(self):
        """A tree deeper than one path the kernel takes, made name by name,
        with deep.txt at its bottom; its top and the path below the top."""
        top = self.Folder("deep")
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(self.DEEP_LEVELS):
            os.mkdir(self.DEEP_NAME, dir_fd=fd)
            inner = os.open(self.DEEP_NAME, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.close(os.open(b"deep.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        os.close(fd)
        below = b"/".join([self.DEEP_NAME] * self.DEEP_LEVELS)
        self.assertGreater(len(top + below), 4096)
        return top, below

    def DeepHolder(self, top):
        """The program and arguments that hold deep.txt and the folder it is in."""
        return [sys.executable, "-c",
                self.DEEP_HOLDER % (self.DEEP_LEVELS, self.DEEP_NAME.decode()),
                top, HOLDER, "--cwd", ".", "--open", "deep.txt"]

    def test_a_tree_deeper_than_one_path_is_taken_name_by_name(self):
        top, below = self.DeepTree()
        holder = self.Hold(command=self.DeepHolder(top))
        full = top + b"/" + below + b"/deep.txt"
        self.assertRun([b"deep/" + below + b"/deep.txt", "-l"], 0, holder.Record([full]),
                       cwd=self.folder)
        self.assertRun(
            [b"deep/" + below + b"/missing.txt", "-l"], 1, b"",
            b"Path does not exist: deep/" + below + b"/missing.txt\n", cwd=self.folder,
        )

    # Run by Python: goes down the tree name by name, opens deep.txt there for
    # the holder to inherit, goes to the root, and runs the holder.
    DEEP_OPENER = (
        "import os, sys\n"
        "os.chdir(sys.argv[1])\n"
        "for _ in range(%d): os.chdir(%r)\n"
        "fd = os.open('deep.txt', os.O_RDONLY)\n"
        "os.set_inheritable(fd, True)\n"
        "os.chdir('/')\n"
        "os.execv(sys.argv[2], sys.argv[2:])\n"
    )

    def RunAloneWith(self, holder, *args):
        """The run's exit code, output and error output, made alone with the
        holder (a command line) in a pid namespace with its own /proc, where
        the scan sees only the holder and the Python that started both."""
        script = (
            "import subprocess, sys\n"
            "holder = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)\n"
            "holder.stdout.readline()\n"
            "args = sys.stdin.buffer.read().split(b'\\0')\n"
            "shown = subprocess.run([sys.argv[1]] + args, capture_output=True)\n"
            "holder.stdin.close()\n"
            "holder.wait()\n"
            "sys.stdout.buffer.write(b'%d\\0' % shown.returncode + shown.stdout + b'\\0' + shown.stderr)\n"
        )
        run = subprocess.run(
            ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", script,
             LATCHSWEEP] + holder,
            input=b"\0".join(B(a) for a in args), capture_output=True, timeout=RUN_LIMIT,
            cwd=self.folder,
        )
        self.assertEqual(run.returncode, 0, run.stderr)
        code, out, err = run.stdout.split(b"\0")
        return int(code), out, err

    def test_a_held_path_too_long_to_be_given_back_is_followed_from_its_descriptor(self):
        self.NeedRoot("a pid namespace")
        top, below = self.DeepTree()
        deep = top + b"/" + below
        # Standing in the deep folder, with deep.txt open there: the folder is
        # followed up name by name, the file found in it.
        code, out, err = self.RunAloneWith(self.DeepHolder(top), "--list", "--json", top)
        document = ReadDocument(out)
        self.assertEqual((code, err, document["notExamined"]), (0, b"", 0))
        self.assertEqual(
            [[h["path"].encode("utf-8", "surrogateescape") for h in p["holds"]]
             for p in document["processes"]],
            [[deep + b"/deep.txt", deep]],
        )
        # deep.txt open from elsewhere: nothing tells its folder, and the count
        # says why the process was not examined.
        opener = [sys.executable, "-c",
                  self.DEEP_OPENER % (self.DEEP_LEVELS, self.DEEP_NAME.decode()), top, HOLDER]
        self.assertEqual(
            self.RunAloneWith(opener, "--list", top),
            (0, NOTHING, b"1 process could not be examined: paths too long to read.\n"),
        )

    def test_a_low_limit_of_open_descriptors_passes_no_process_over(self):
        target = self.File("a.txt")
        holders = [self.Hold("--open", target) for _ in range(40)]
        self.assertEqual(
            self.Run(target, "-l", descriptors=16),
            (0, Report(*[holder.Record([target]) for holder in holders]), b""),
        )

    def test_a_program_run_from_inside_a_folder_holds_it(self):
        tools = self.Folder("tools")
        copy = os.path.join(tools, b"holder")
        shutil.copy2(B(HOLDER), copy)
        elsewhere = self.Hold(exe=copy)
        standing = self.Hold("--cwd", tools, exe=copy)
        self.assertRun(
            [tools, "-l"],
            0,
            Report(elsewhere.Record([copy]), standing.Record([tools, copy])),
        )

    def test_the_scan_leaves_itself_out(self):
        here = self.Folder("here")
        self.assertRun([".", "--yes"], 0, NOTHING, cwd=here)

    # -- filesystems that do not answer ----------------------------------------

    # How long stallfs keeps each request waiting: far longer than any run
    # takes, short enough that other runs on the machine are not held long.
    STALL_SECONDS = 30

    def assertQuickRun(self, args, code, out, err=b"", answer=b""):
        """The run's outcome, and that it ended (with everything it started
        let go of its output) well within a stall's length."""
        start = time.monotonic()
        self.assertRun(args, code, out, err, answer=answer)
        self.assertLess(time.monotonic() - start, self.STALL_SECONDS / 2, args)

    def test_a_filesystem_that_does_not_answer_elsewhere_holds_up_no_run(self):
        fs = self.StalledFs(self.STALL_SECONDS)
        # Processes that hold a file and a folder on it, and stand in it.
        self.Hold("--open", os.path.join(fs.point, b"f"), "--cwd", os.path.join(fs.point, b"d"))
        self.Hold("--cwd", fs.point)
        target = self.File("a.txt")
        folder = self.Folder("work")
        holder = self.Hold("--open", target)
        standing = self.Hold("--cwd", folder)
        fs.Stall()
        self.assertQuickRun([target, "--list"], 0, holder.Record([target]))
        self.assertQuickRun([folder, "--list"], 0, standing.Record([folder]))
        start = time.monotonic()
        code, out, err = self.Run(target, "--json")
        self.assertLess(time.monotonic() - start, self.STALL_SECONDS / 2)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual([p["pid"] for p in ReadDocument(out)["processes"]], [holder.pid])
        # Waiting: the holder lets go after a second.
        leaving = self.Hold("--open", self.File("b.txt"), "--exit-after", "1")
        self.assertQuickRun([self.Path("b.txt"), "--wait"], 0,
                            leaving.Record([self.Path("b.txt")]) + b"Unlocked.\n")
        # Ending after the question (the look before ending), and at once.
        self.assertQuickRun([target], 0,
                            holder.Record([target]) + Question(1)
                            + b"Killing: Pid=%d\nUnlocked.\n" % holder.pid, answer=b"y\n")
        self.assertKilled(holder)
        standing.Stop()
        for kind, args in [("file", [target]), ("folder", [folder])]:
            with self.subTest(kind=kind):
                again = self.Hold("--open", target, "--cwd", folder)
                self.assertQuickRun(
                    args + ["--yes"], 0,
                    again.Record([target] if kind == "file" else [folder])
                    + b"Killing: Pid=%d\nUnlocked.\n" % again.pid)
                self.assertKilled(again)

    def test_a_terminal_node_on_a_filesystem_that_does_not_answer_holds_up_no_run(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        terminal = B(os.ttyname(slave))
        os.close(slave)
        fs = self.StalledFs(self.STALL_SECONDS, tty=os.stat(terminal).st_rdev)
        direct = self.Hold("--open", terminal)
        # The node on the stalled filesystem is of the same terminal; the
        # kernel opens a terminal only through its devpts, so it is held as
        # a path (O_PATH).
        through = self.Hold(command=[
            sys.executable, "-c",
            "import os, sys\n"
            "os.open(sys.argv[1], os.O_PATH)\n"
            "print(os.getpid(), flush=True)\n"
            "sys.stdin.read()\n",
            os.path.join(fs.point, b"t")])
        self.assertIn(b"%d" % through.pid, self.Run(terminal, "--list")[1])
        fs.Stall()
        # Whether that node is on a devpts of its own cannot be asked: its
        # holder is counted, not called free.
        self.assertQuickRun([terminal, "--list"], 0, direct.Record([terminal]),
                            b"1 process could not be examined: a filesystem did not answer "
                            b"in time.\n")

    def test_a_target_on_a_filesystem_that_does_not_answer_is_said_so(self):
        fs = self.StalledFs(self.STALL_SECONDS)
        onFs = os.path.join(fs.point, b"f")
        inside = self.Hold("--open", onFs, "--cwd", os.path.join(fs.point, b"d"))
        fs.Stall()
        for args in ([onFs, "--list"], [onFs, "--yes"], [os.path.join(fs.point, b"d"), "--wait"]):
            self.assertQuickRun(args, 1, b"", b"Path did not answer in time: %s\n" % args[0])
        self.assertTrue(inside.Alive())
        # A folder the filesystem is mounted in: what is open on it is inside
        # by its path, which the kernel gives without asking the filesystem;
        # the mount itself, from the kernel's table, holds the folder too.
        self.assertQuickRun(
            [self.folder, "--list"], 0,
            inside.Record([onFs, os.path.join(fs.point, b"d")])
            + self.SystemBlock(b"Mount point: %s (umount %s)" % (fs.point, fs.point)))

    # -- what the caller's rights do not show ---------------------------------

    def test_an_ordinary_account_is_told_what_it_could_not_examine(self):
        self.NeedRoot("making the ordinary account")
        account = OrdinaryAccount()
        os.chmod(self.folder, 0o755)
        target = self.File("shared.txt")
        os.chmod(target, 0o666)
        byRoot = self.Hold("--open", target)
        own = self.Hold("--open", target, account=account)
        note = re.compile(
            rb"(\d+) process(es)? could not be examined with this account's rights; "
            rb"run as root to include (them|it)\.\n"
        )

        # Root sees both holders, and is given no advice.
        self.assertRun([target, "--list"], 0, Report(byRoot.Record([target]), own.Record([target])))
        # The account sees its own holder only, and is told that it did not see everything.
        code, out, err = self.Run(target, "--list", account=account)
        self.assertEqual((code, out), (0, own.Record([target])))
        counted = note.fullmatch(err)
        self.assertIsNotNone(counted, err)
        self.assertGreaterEqual(int(counted.group(1)), 1)
        document = ReadDocument(self.Run(target, "--json", account=account)[1])
        self.assertEqual([p["pid"] for p in document["processes"]], [own.pid])
        self.assertGreaterEqual(document["notExamined"], 1)

        # Ending its own holder leaves root's: "Unlocked." is all the account
        # can see, and the line after the second scan says what it could not.
        code, out, err = self.Run(target, "--yes", account=account)
        self.assertEqual(
            (code, out), (0, own.Record([target]) + b"Killing: Pid=%d\nUnlocked.\n" % own.pid)
        )
        lines = err.splitlines(keepends=True)
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(all(note.fullmatch(line) for line in lines), err)
        self.assertTrue(byRoot.Alive())
        # Its own file, still open in root's process: the account cannot see
        # that process, but the system can tell that the file is open.
        owned = self.File("owned.txt")
        os.chown(owned, pwd.getpwnam(account).pw_uid, -1)
        rootHolder = self.Hold("--open", owned)
        ownHolder = self.Hold("--open", owned, account=account)
        code, out, err = self.Run(owned, "--yes", account=account)
        self.assertEqual(
            (code, out), (2, ownHolder.Record([owned]) + b"Killing: Pid=%d\n" % ownHolder.pid)
        )
        self.assertIn(
            b"Still locked by:\nA process that this account cannot see still holds the target; "
            b"run as root to see it.\n",
            err,
        )
        self.assertTrue(rootHolder.Alive())
        rootHolder.Stop()
        self.assertRun([owned, "--yes"], 0, NOTHING)
        # Nothing of its own there: the plain answer, and the line after it.
        free = self.File("free.txt")
        code, out, err = self.Run(free, account=account)
        self.assertEqual((code, out), (0, NOTHING))
        self.assertIsNotNone(note.fullmatch(err), err)

    # -- the report for scripts ----------------------------------------------

    def Document(self, args, code, answer=b""):
        """The --json document of a run, read with Python's own parser."""
        result = self.Run(*args, answer=answer)
        self.assertEqual((result[0], result[2]), (code, b""), result)
        # ASCII: every other character is escaped.
        return ReadDocument(result[1].decode("ascii"))

    def JsonRecord(self, holder, holds, pid=None):
        exe = os.path.realpath(holder.exe)
        return {
            "pid": holder.pid if pid is None else pid,
            "name": os.path.basename(exe).decode(),
            "user": USER.decode(),
            "exe": exe.decode(),
            "service": None,
            "services": [],
            "container": None,
            "holds": [dict({"lock": None, "locks": []}, **hold) for hold in holds],
        }

    def test_json_lists_every_hold_and_names_that_are_not_utf8(self):
        data = self.Folder("data")
        plain = self.File("data", "notes ä€😀.txt")
        strange = self.File("data", b"caf\xe9 \xff.txt")
        mapped = self.File("data", "map.bin", content=b"m" * 4096)
        holder = self.Hold("--open", plain, "--open", strange, "--map", mapped)
        document = self.Document([data, "--json"], 0, answer=b"y\n")
        held = sorted(
            [
                {"path": plain.decode(), "how": "open"},
                {
                    "path": strange.decode("utf-8", "replace"),
                    "pathBytes": strange.hex(),
                    "how": "open",
                },
                {"path": mapped.decode(), "how": "mapped"},
            ],
            key=lambda hold: hold["path"],
        )
        self.assertEqual(len(document["processes"]), 1, document)
        found = document["processes"][0]
        found["holds"].sort(key=lambda hold: hold["path"])
        self.assertEqual(found, self.JsonRecord(holder, held))
        # Each raw byte is one replacement character, and its bytes say it exactly.
        self.assertIn(
            "caf\ufffd \ufffd.txt", [os.path.basename(hold["path"]) for hold in found["holds"]]
        )
        self.assertIsInstance(document["notExamined"], int)
        self.assertEqual(document["unreadHandles"], 0)
        self.assertNotIn("ended", document)
        # Without --yes nothing is asked and nothing ended.
        self.assertTrue(holder.Alive())

    def test_json_tells_current_and_root_folders(self):
        self.NeedRoot("a root folder of its own")
        data = self.Folder("data")
        inner = self.Folder("data", "inner")
        jail = self.Folder("data", "jail")
        standing = self.Hold("--cwd", inner)
        # A process whose root folder is the jail; its current folder stays outside.
        jailed = self.Hold(
            command=[
                sys.executable,
                "-c",
                "import os, sys; os.chroot(sys.argv[1]); print(os.getpid(), flush=True); "
                "sys.stdin.read()",
                jail,
            ]
        )
        document = self.Document([data, "--json"], 0)
        holds = {p["pid"]: p["holds"] for p in document["processes"]}
        self.assertEqual(
            holds,
            {
                standing.pid: [{"path": inner.decode(), "how": "cwd", "lock": None, "locks": []}],
                jailed.pid: [{"path": jail.decode(), "how": "root", "lock": None, "locks": []}],
            },
        )

    def test_json_with_yes_tells_what_was_ended_and_what_still_holds(self):
        target = self.File("a.txt")
        first = self.Hold("--open", target)
        second = self.Hold("--open", target)
        pids = sorted([first.pid, second.pid])
        document = self.Document([target, "--json", "--yes"], 0)
        self.assertEqual([p["pid"] for p in document["processes"]], pids)
        self.assertEqual((document["ended"], document["notEnded"]), (pids, []))
        self.assertEqual(document["secondScan"]["processes"], [])
        self.assertKilled(first)
        self.assertKilled(second)

        respawner = self.Hold("--respawn", "--open", target)
        killed = respawner.pid
        document = self.Document([target, "--yes", "--json"], 2)
        replacement = respawner.NextPid()
        self.assertEqual(document["ended"], [killed])
        self.assertEqual(
            document["secondScan"]["processes"],
            [self.JsonRecord(respawner, [{"path": target.decode(), "how": "open"}], replacement)],
        )

        # Nothing holds it: nothing to end and no second scan.
        free = self.File("free.txt")
        document = self.Document([free, "--json", "--yes"], 0)
        self.assertEqual(
            (document["processes"], document["ended"], document["notEnded"]), ([], [], [])
        )
        self.assertIsNone(document["secondScan"])

    # -- termination --------------------------------------------------------

    def test_yes_kills_every_holder_and_reports_unlocked(self):
        target = self.File("a.txt")
        first = self.Hold("--open", target)
        second = self.Hold("--cwd", self.folder)
        holders = sorted([first, second], key=lambda h: h.pid)
        self.assertRun(
            [self.folder, "--yes"],
            0,
            Report(first.Record([target]), second.Record([self.folder]))
            + b"".join(b"Killing: Pid=%d\n" % h.pid for h in holders)
            + b"Unlocked.\n",
        )
        self.assertKilled(first)
        self.assertKilled(second)

    def Cgroup(self, name):
        """A cgroup of the name=systemd hierarchy, named as a unit is; the
        processes moved into it go back to the root at the end."""
        root = "/sys/fs/cgroup/systemd"
        if not os.path.exists(os.path.join(root, "cgroup.procs")):
            self.skipTest("no name=systemd hierarchy at " + root)
        path = os.path.join(root, name)
        os.mkdir(path)

        def Remove():
            with open(os.path.join(path, "cgroup.procs")) as procs:
                pids = procs.read().split()
            for pid in pids:
                try:
                    with open(os.path.join(root, "cgroup.procs"), "w") as back:
                        back.write(pid)
                except ProcessLookupError:
                    pass
            os.rmdir(path)

        self.addCleanup(Remove)
        return path

    def Place(self, holder, cgroup):
        with open(os.path.join(cgroup, "cgroup.procs"), "w") as procs:
            procs.write(str(holder.pid))

    def test_a_service_holder_is_named_with_its_unit_and_the_stop_command_before_its_end(self):
        self.NeedRoot("making a cgroup")
        unit = "latchsweep-e2e-%d.service" % os.getpid()
        container = "%064x" % (os.getpid() * 7919)
        target = self.File("a.txt")
        service = self.Hold("--open", target)
        contained = self.Hold("--open", target)
        plain = self.Hold("--open", target)
        # A service with a delegated subtree: the unit is the deepest one.
        served = self.Cgroup(unit)
        os.mkdir(os.path.join(served, "payload"))
        self.addCleanup(os.rmdir, os.path.join(served, "payload"))
        self.Place(service, os.path.join(served, "payload"))
        self.Place(contained, self.Cgroup("docker-%s.scope" % container))
        records = {
            service.pid: service.Record([target], service=unit),
            contained.pid: contained.Record([target], container=container),
            plain.pid: plain.Record([target]),
        }
        report = b"".join(records[pid] for pid in sorted(records))
        self.assertRun([target, "--list"], 0, report)

        document = self.Document([target, "--json"], 0)
        found = {p["pid"]: p for p in document["processes"]}
        self.assertEqual(
            [(found[h.pid]["service"], found[h.pid]["services"], found[h.pid]["container"])
             for h in (service, contained, plain)],
            [(unit, [unit], None), (None, [], container), (None, [], None)],
        )

        code, out, err = self.Run(target, "--yes")
        self.assertEqual(code, 0, err)
        self.assertEqual(
            err,
            b"Pid=%d is the service %s: its manager may start it again; to stop it: "
            b"systemctl stop %s\n" % (service.pid, B(unit), B(unit)),
        )
        self.assertIn(b"Killing: Pid=%d\n" % service.pid, out)
        for holder in (service, contained, plain):
            self.assertKilled(holder)

    def test_gentle_names_the_manager_of_a_service_it_asks_and_a_containers_service_as_its_own(self):
        self.NeedRoot("making a cgroup")
        unit = "latchsweep-e2e-%d.service" % os.getpid()
        container = "%064x" % (os.getpid() * 7919 + 1)
        target = self.File("a.txt")
        saving = self.Hold("--open", target, "--on-term", "save", "--marker", self.Path("saved"))
        inner = self.Hold("--open", target, "--on-term", "ignore")
        self.Place(saving, self.Cgroup(unit))
        # /machine.slice/libpod-ID.scope/system.slice/nginx.service, as podman
        # runs a container with systemd inside.
        path = self.Cgroup("latchsweep-e2e-%d.slice" % os.getpid())
        for part in ("libpod-%s.scope" % container, "system.slice", "nginx.service"):
            path = os.path.join(path, part)
            os.mkdir(path)
            self.addCleanup(os.rmdir, path)

        def Back():
            try:
                with open("/sys/fs/cgroup/systemd/cgroup.procs", "w") as procs:
                    procs.write(str(inner.pid))
            except OSError:
                pass  # gone already

        self.addCleanup(Back)
        self.Place(inner, path)
        self.assertRun(
            [target, "--list"],
            0,
            Report(
                saving.Record([target], service=unit),
                inner.Record([target], service="nginx.service", container=container),
            ),
        )
        code, out, err = self.Run(target, "--gentle=1", "--yes")
        self.assertEqual(code, 0, err)
        self.assertEqual(
            sorted(err.splitlines()),
            sorted(
                [
                    # Asked, and it closed by itself: its manager is named all the same.
                    b"Pid=%d is the service %s: its manager may start it again; to stop it: "
                    b"systemctl stop %s" % (saving.pid, B(unit), B(unit)),
                    # This system's systemctl does not reach the container's unit.
                    b"Pid=%d is the service nginx.service in container %s: the container's "
                    b"manager may start it again; stop it inside the container."
                    % (inner.pid, B(container)),
                ]
            ),
        )
        self.assertIn(b"Killing: Pid=%d\n" % inner.pid, out)
        self.assertNotIn(b"Killing: Pid=%d\n" % saving.pid, out)
        self.assertKilled(inner)

    def test_list_wins_over_yes(self):
        target = self.File("a.txt")
        holder = self.Hold("--open", target)
        self.assertRun([target, "--yes", "--list"], 0, holder.Record([target]))
        self.assertTrue(holder.Alive())

    def test_confirmation_answers(self):
        target = self.File("a.txt")
        agree = [b"y\n", b"YES\n", b" yes\r\n", b"\tYeS \n", b"yes"]
        refuse = [b"n\n", b"ye\n", b"\n", b"", b"yes please\n", b"\x0byes\n", b"no\nyes\n"]
        for answer in agree + refuse:
            holder = self.Hold("--open", target)
            yes = answer in agree
            tail = b"Killing: Pid=%d\nUnlocked.\n" % holder.pid if yes else b"Cancelled.\n"
            self.assertRun(
                [target],
                0 if yes else 3,
                holder.Record([target]) + Question(1) + tail,
                answer=answer,
            )
            if yes:
                self.assertKilled(holder)
            else:
                self.assertTrue(holder.Alive(), answer)
                holder.Stop()

    def test_a_holder_gone_before_the_answer_counts_as_ended(self):
        target = self.File("a.txt")
        holder = self.Hold("--open", target)
        run, shown = self.StartAtQuestion(target)
        holder.process.kill()
        holder.process.wait()
        out, err = run.communicate(b"y\n", timeout=RUN_LIMIT)
        # Gone by itself is what ending it was for: no failed kill.
        self.assertEqual(
            (run.returncode, shown + out, WithoutAmbientCount(err)),
            (
                0,
                holder.Record([target])
                + Question(1)
                + b"Pid=%d has exited by itself.\nUnlocked.\n" % holder.pid,
                b"",
            ),
        )

    def StartAtQuestion(self, *args):
        """A run that has written everything up to its question, and what it wrote."""
        run = subprocess.Popen(
            [B(LATCHSWEEP)] + [B(a) for a in args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        shown = b""
        while not shown.endswith(PROMPT):
            ready, _, _ = select.select([run.stdout], [], [], RUN_LIMIT)
            chunk = os.read(run.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                run.kill()
                run.communicate()
                self.fail("no prompt; output so far: %r" % shown)
            shown += chunk
        return run, shown

    def test_a_holder_that_let_go_before_the_answer_is_not_ended(self):
        target = self.File("a.txt")
        # Holds the file until told, then lets go and runs on.
        holder = subprocess.Popen(
            [
                sys.executable,
                "-c",
                "import os, sys\n"
                "f = open(sys.argv[1])\n"
                "print(os.getpid(), flush=True)\n"
                "sys.stdin.readline(); f.close(); print('closed', flush=True)\n"
                "sys.stdin.readline()\n",
                target,
            ],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        pid = int(holder.stdout.readline())
        run, shown = self.StartAtQuestion(target)
        holder.stdin.write(b"\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline(), b"closed\n")
        out, err = run.communicate(b"y\n", timeout=RUN_LIMIT)
        self.assertEqual(
            (run.returncode, (shown + out).split(Question(1))[1], WithoutAmbientCount(err)),
            (0, b"Pid=%d no longer holds the target: not ended.\nUnlocked.\n" % pid, b""),
        )
        self.assertIsNone(holder.poll())

    def test_a_script_that_ends_its_own_folders_holders_goes_on(self):
        # The script's shell holds the folder as its current directory: it is
        # listed, never ended, and the script reaches its next line.
        folder = self.Folder("build")
        other = self.Hold("--cwd", folder)
        script = self.File(
            "clean.sh", content=b'cd "$1" || exit 9\n"$2" --yes .\necho "code $?"\necho next line\n'
        )
        shell = subprocess.Popen(
            [b"/bin/sh", script, folder, B(LATCHSWEEP)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        out, err = shell.communicate(timeout=RUN_LIMIT)
        name = os.path.basename(os.path.realpath("/bin/sh")).encode()
        self.assertEqual(shell.returncode, 0, (out, err))
        self.assertTrue(out.endswith(b"code 2\nnext line\n"), out)
        self.assertIn(b"Killing: Pid=%d\n" % other.pid, out)
        self.assertNotIn(b"Killing: Pid=%d\n" % shell.pid, out)
        self.assertIn(
            b"Pid=%d Name=%s holds the target, and this program runs under it (its shell or a "
            b"parent): it is not ended; leave the folder to let it go.\n" % (shell.pid, name),
            err,
        )
        self.assertKilled(other)

    def test_its_own_pipeline_is_never_ended_and_a_job_beside_it_is(self):
        # Without job control (sh -c), the pipeline's other command is found
        # as the other end of the program's own pipe; a job started in the
        # background that inherited the same end of that pipe is ended.
        folder = self.Folder("build")
        log = self.Path("log")
        for shell, reader in [
            ('cd "$1" && { sleep 1000 & "$2" . --yes; } | tee ../log >/dev/null', b"tee"),
            ('cd "$1" && { sleep 1000 & "$2" . --yes --json; } | cat > ../log', b"cat"),
        ]:
            with self.subTest(reader=reader):
                run = subprocess.run(
                    [b"sh", b"-c", shell.encode(), b"sh", folder, B(LATCHSWEEP)],
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    timeout=RUN_LIMIT,
                )
                err = WithoutAmbientCount(run.stderr)
                with open(log, "rb") as file:
                    written = file.read()
                if reader == b"tee":
                    line = re.search(
                        rb"Pid=(\d+) Name=tee holds the target, and is part of this command's "
                        rb"own pipeline: it is not ended; leave the folder to let it go\.\n",
                        err,
                    )
                    self.assertIsNotNone(line, err)
                    # The report reached its reader whole, the job beside it ended.
                    self.assertRegex(written, rb"Killing: Pid=\d+\n")
                    self.assertNotIn(b"Killing: Pid=%s\n" % line.group(1), written)
                    self.assertTrue(written.endswith(b"\n"), written)
                else:
                    # The document tells it as the caller's.
                    document = json.loads(written)
                    cat = [p["pid"] for p in document["processes"] if p["name"] == "cat"]
                    self.assertEqual(len(cat), 1, document)
                    self.assertIn({"pid": cat[0], "why": "caller"}, document["notEnded"])
                    sleeps = [p["pid"] for p in document["processes"] if p["name"] == "sleep"]
                    self.assertEqual(document["ended"], sleeps)
                    self.assertEqual(len(sleeps), 1, document)
                self.assertNotIn(b"Broken pipe", err)

    def Tmux(self, socket, *arguments, cwd=None):
        return subprocess.run(
            [shutil.which("tmux"), "-L", socket, "-f", "/dev/null", *arguments],
            cwd=cwd,
            capture_output=True,
            check=True,
            timeout=RUN_LIMIT,
        ).stdout.decode()

    def Pane(self):
        """A tmux server of its own started in the folder, with one pane whose
        interactive shell is in the folder: the terminal a user types in."""
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed (apt-get install tmux)")
        self.panes = getattr(self, "panes", 0) + 1
        socket = "latchsweep-e2e-%d-%d" % (os.getpid(), self.panes)
        self.Tmux(socket, "new-session", "-d", "-x", "200", "-y", "50", "-s", "run",
                  "bash --norc --noprofile", cwd=self.folder)
        self.addCleanup(subprocess.run, [shutil.which("tmux"), "-L", socket, "kill-server"],
                        capture_output=True)
        server = int(self.Tmux(socket, "display-message", "-p", "-t", "run", "#{pid}"))
        shell = int(self.Tmux(socket, "display-message", "-p", "-t", "run", "#{pane_pid}"))
        return socket, server, shell

    def Type(self, socket, line, done):
        """Types the line in the pane and waits for the file `done`."""
        self.Tmux(socket, "send-keys", "-t", "run", "-l", line)
        self.Tmux(socket, "send-keys", "-t", "run", "Enter")
        deadline = time.monotonic() + RUN_LIMIT
        while time.monotonic() < deadline:
            written = self.ReadOr(done, b"")
            if written.endswith(b"\n"):
                return written
            time.sleep(0.1)
        self.fail("the pane did not finish %r: %s" % (line, self.Tmux(socket, "capture-pane", "-p")))

    def test_in_a_terminal_its_pipeline_and_its_terminal_are_never_ended(self):
        # A user at a tmux pane whose shell is in the folder: the pane's
        # shell (the terminal's session leader) and the tmux server (which
        # holds the terminal's other side, and was started in the folder)
        # hold it, and so does a job started in the background there, which
        # is ended. setsid leaves the program without a controlling terminal
        # and cuts its chain of parents: the terminal is found through its
        # standard streams.
        outside = tempfile.mkdtemp(prefix="latchsweep-e2e-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        for typed, reader in [
            ("%s . --yes 2>{o}/err | tee {o}/log; echo ${{PIPESTATUS[0]}} > {o}/code", b"tee"),
            ("setsid sh -c '%s . --yes > {o}/log 2>{o}/err; echo $? > {o}/code'", None),
            ("setsid sh -c '%s . --yes; echo $? > {o}/code'", None),
        ]:
            with self.subTest(typed=typed):
                for name in ("err", "log", "code", "job"):
                    if os.path.exists(os.path.join(outside, name)):
                        os.unlink(os.path.join(outside, name))
                socket, server, shell = self.Pane()
                self.addCleanup(subprocess.run, [shutil.which("tmux"), "-L", socket, "kill-server"],
                                capture_output=True)
                try:
                    self.PaneRow(socket, server, shell, typed, reader, outside)
                finally:
                    subprocess.run([shutil.which("tmux"), "-L", socket, "kill-server"],
                                   capture_output=True)

    @staticmethod
    def ReadOr(path, otherwise):
        """The file's bytes, or `otherwise` when the row wrote none."""
        try:
            with open(path, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return otherwise

    def PaneRow(self, socket, server, shell, typed, reader, outside):
        """One typed line at a fresh pane, and what it must leave running."""
        job = os.path.join(outside, "job")
        self.Type(socket, "sleep 1000 & echo $! > %s" % job, job)
        job = int(self.ReadOr(job, b""))
        exe = shlex.quote(str(LATCHSWEEP))
        self.Type(socket, (typed % exe).format(o=outside), os.path.join(outside, "code"))
        shown = self.Tmux(socket, "capture-pane", "-p", "-J", "-S", "-", "-t", "run")
        err = self.ReadOr(os.path.join(outside, "err"), shown.encode())
        out = self.ReadOr(os.path.join(outside, "log"), shown.encode())
        flat = b"".join(err.split())
        terminal = (b"holds the target, and is the terminal this program runs in: it is "
                    b"not ended; close it, or run this program from a terminal opened "
                    b"elsewhere, to let it go.")
        for pid, name in [(server, b"tmux"), (shell, b"bash")]:
            # Without setsid both are its parents too, and named as such.
            said = b"Pid=%d Name=%s %s" % (pid, name, terminal)
            parent = b"Pid=%d Name=%s holds the target, and this program runs under it" % (pid, name)
            flatSaid, flatParent = b"".join(said.split()), b"".join(parent.split())
            self.assertTrue(flatSaid in flat or (reader and flatParent in flat), err)
            os.kill(pid, 0)  # still running
            self.assertNotIn(b"Killing: Pid=%d\n" % pid, out)
        if reader is not None:
            line = re.search(
                rb"Pid=(\d+) Name=%s holds the target, and is part of this command's own "
                rb"pipeline: it is not ended; leave the folder to let it go\.\n" % reader, err)
            self.assertIsNotNone(line, err)
        # The job beside it is no part of its line.
        self.assertIn(b"Killing:Pid=%d" % job, b"".join(out.split()))
        deadline = time.monotonic() + RUN_LIMIT
        while os.path.exists("/proc/%d" % job) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(os.path.exists("/proc/%d" % job))

    def test_a_scan_that_cannot_read_proc_is_no_answer(self):
        self.NeedRoot("a mount namespace")
        target = self.File("a.txt")
        self.Hold("--open", target)
        for args in (["--list"], ["--yes"], ["--json"], ["--wait=1"], ["--json", "--wait"]):
            run = subprocess.run(
                [b"unshare", b"-m", b"sh", b"-c", b'mount -t tmpfs none /proc && exec "$@"', b"sh"]
                + [B(LATCHSWEEP), target]
                + [B(a) for a in args],
                capture_output=True,
                timeout=RUN_LIMIT,
            )
            why = "/proc is not the process filesystem"
            self.assertEqual(
                (run.returncode, run.stderr),
                (4, b"Cannot tell what holds the target: %s.\n" % why.encode()),
                args,
            )
            if "--json" in args:
                # The document says it too, and nothing else.
                document = ReadDocument(run.stdout)
                self.assertEqual((document["failure"], document["processes"]), (why, []))
                self.assertNotIn("ended", document)
                self.assertNotIn("outcome", document)
            else:
                self.assertEqual(run.stdout, b"", args)

    def test_a_respawning_holder_still_locks(self):
        target = self.File("a.txt")
        respawner = self.Hold("--respawn", "--open", target)
        first = respawner.pid
        code, out, err = self.Run(target, "--yes")
        # The respawner names the child it started in place of the killed one.
        second = respawner.NextPid()
        self.assertNotEqual(first, second)
        self.assertEqual(
            (code, out, err),
            (
                2,
                respawner.Record([target], first)
                + b"Killing: Pid=%d\n" % first
                + respawner.Record([target], second),
                b"Still locked by:\n",
            ),
        )

    def test_a_long_report_and_the_messages_keep_their_order_on_one_stream(self):
        # Written to a pipe, the report leaves in large pieces; standard
        # error, given the same pipe, must still come in its place.
        folder = self.Folder("many")
        files = [
            self.File("many", "a-file-with-a-rather-long-name-%04d.txt" % i) for i in range(1000)
        ]
        opens = []
        for path in files:
            opens += ["--open", path]
        respawner = self.Hold("--respawn", *opens)
        first = respawner.pid
        run = subprocess.run(
            [B(LATCHSWEEP), folder, b"--yes"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=RUN_LIMIT,
        )
        second = respawner.NextPid()
        report = respawner.Record(files, first)
        self.assertGreater(len(report), 64 * 1024)
        self.assertEqual(
            (run.returncode, WithoutAmbientCount(run.stdout)),
            (
                2,
                report
                + b"Killing: Pid=%d\n" % first
                + b"Still locked by:\n"
                + respawner.Record(files, second),
            ),
        )

    def test_a_report_that_cannot_be_written_is_a_failure(self):
        target = self.File("a.txt")
        holder = self.Hold("--open", target)
        lost = b"Cannot write the report to standard output: %s.\n"
        for args, shell, why in [
            ([target, "--list"], '"$@" >/dev/full', b"No space left on device"),
            ([target, "--json"], '"$@" >/dev/full', b"No space left on device"),
            ([self.File("free.txt")], '"$@" >/dev/full', b"No space left on device"),
            ([target, "--list"], '"$@" >&-', b"Bad file descriptor"),
        ]:
            with self.subTest(args=args, shell=shell):
                run = subprocess.run(
                    [b"bash", b"-c", shell.encode(), b"bash", B(LATCHSWEEP)]
                    + [B(a) for a in args],
                    capture_output=True,
                    timeout=RUN_LIMIT,
                )
                # The last line on standard error, after any count of what
                # could not be examined on this machine.
                self.assertEqual(run.returncode, 5)
                self.assertTrue(run.stderr.endswith(b"\n" + lost % why) or run.stderr == lost % why, run.stderr)
                self.assertEqual(run.stderr.count(b"Cannot write"), 1)
        self.assertTrue(holder.Alive())
        # Nothing written to standard error, nothing lost there.
        self.assertRun([target, "--list"], 0, holder.Record([target]))

    def test_a_reader_that_stops_reading_leaves_no_ending_half_done(self):
        # Many holders, and a report many times longer than a pipe holds: the
        # reader takes its first line and goes.
        files = [self.File("many", "a-file-with-a-rather-long-name-%04d.txt" % i) for i in range(500)]
        opens = []
        for path in files:
            opens += ["--open", path]
        holders = [self.Hold(*opens) for _ in range(4)]
        folder = self.Path("many")
        run = subprocess.Popen(
            [B(LATCHSWEEP), folder, b"--yes"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        first = run.stdout.readline()
        run.stdout.close()
        err = run.stderr.read()
        run.stderr.close()
        run.wait(timeout=RUN_LIMIT)
        self.assertEqual(first, Report(*(h.Record(files) for h in holders)).split(b"\n")[0] + b"\n")
        # Every holder ended, the second scan made: the target is free, and
        # the run says what it could not write.
        lost = b"Cannot write the report to standard output: Broken pipe.\n"
        self.assertEqual(run.returncode, 5, err)
        self.assertTrue(err.endswith(b"\n" + lost) or err == lost, err)
        self.assertEqual(err.count(b"Cannot write"), 1)
        for holder in holders:
            self.assertKilled(holder)

    # -- waiting -------------------------------------------------------------

    def test_wait_ends_once_the_holder_lets_go_by_itself(self):
        marker = self.Path("saved")
        for kind, target, hold in [
            ("file", self.File("a.txt"), lambda t: ["--open", t]),
            ("folder", self.Folder("work"), lambda t: ["--cwd", t]),
        ]:
            with self.subTest(kind=kind):
                holder = self.Hold(*hold(target), "--exit-after", "2", "--marker", marker)
                self.assertRun(
                    [target, "--wait"], 0, holder.Record([target]) + b"Unlocked.\n"
                )
                # It ended by itself: it wrote what it writes at its own end.
                holder.process.wait(timeout=RUN_LIMIT)
                self.assertEqual(holder.process.returncode, 0)
                with open(marker, "rb") as saved:
                    self.assertEqual(saved.read(), b"saved\n")
                os.unlink(marker)

    def test_wait_runs_out_and_leaves_the_holder_alone(self):
        target = self.File("a.txt")
        holder = self.Hold("--open", target)
        record = holder.Record([target])
        self.assertRun([target, "--wait=2"], 2, record + record, b"Still locked by:\n")
        self.assertRun([target, "--wait=0", "--list"], 2, record + record, b"Still locked by:\n")
        code, out, err = self.Run(target, "--wait=1", "--json")
        document = ReadDocument(out)
        self.assertEqual((code, err, document["outcome"]), (2, b"", "timedOut"))
        self.assertEqual([p["pid"] for p in document["processes"]], [holder.pid])
        self.assertEqual([p["pid"] for p in document["lastScan"]["processes"]], [holder.pid])
        self.assertTrue(holder.Alive())

    def test_wait_on_a_free_target_ends_at_once(self):
        self.assertRun([self.File("a.txt"), "--wait"], 0, NOTHING)
        self.assertRun(["--wait=5", self.Folder("free")], 0, NOTHING)

    def test_wait_shows_the_holders_again_when_they_change(self):
        target = self.File("a.txt")
        staying = self.Hold("--open", target)
        leaving = self.Hold("--open", target, "--exit-after", "2")
        run = subprocess.Popen(
            [B(LATCHSWEEP), target, b"--wait=8"], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        out, err = run.communicate(timeout=RUN_LIMIT)
        self.assertEqual(
            (run.returncode, out, WithoutAmbientCount(err)),
            (
                2,
                Report(staying.Record([target]), leaving.Record([target]))
                + staying.Record([target]) * 2,
                b"Still locked by:\n",
            ),
        )

    def test_ctrl_c_sigterm_and_sighup_end_the_wait_as_a_failed_one(self):
        target = self.File("a.txt")
        holder = self.Hold("--open", target)
        record = holder.Record([target])
        for sent in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            run = subprocess.Popen(
                [B(LATCHSWEEP), target, b"--wait"], stdout=subprocess.PIPE, stderr=subprocess.PIPE
            )
            # The list is out before the first pause, also into a pipe.
            shown = b""
            while len(shown) < len(record):
                ready, _, _ = select.select([run.stdout], [], [], RUN_LIMIT)
                chunk = os.read(run.stdout.fileno(), 4096) if ready else b""
                if not chunk:
                    break
                shown += chunk
            run.send_signal(sent)
            out, err = run.communicate(timeout=RUN_LIMIT)
            self.assertEqual(
                (run.returncode, shown + out, WithoutAmbientCount(err)),
                (2, record * 2, b"Still locked by:\n"),
                sent,
            )
        self.assertTrue(holder.Alive())

    def test_wait_is_no_request_to_end(self):
        target = self.File("a.txt")
        holder = self.Hold("--open", target)
        for args, err in [
            ([target, "--wait", "--yes"], b"Cannot combine --wait with --yes\n"),
            (["-y", "--wait=3", target], b"Cannot combine --wait=3 with -y\n"),
            ([target, "--wait=soon"], b"Invalid number of seconds: --wait=soon\n"),
            ([target, "--wait=-1"], b"Invalid number of seconds: --wait=-1\n"),
            ([target, "--wait="], b"Invalid number of seconds: --wait=\n"),
        ]:
            self.assertRun(args, 1, USAGE, err)
        self.assertTrue(holder.Alive())

    # -- asking first ----------------------------------------------------------

    def test_gentle_lets_a_process_that_saves_on_sigterm_end_by_itself(self):
        # A stopped job (Ctrl+Z) takes SIGTERM too: it is continued after it.
        for stopped in (False, True):
            target = self.File("a.txt")
            marker = self.Path("saved")
            holder = self.Hold("--open", target, "--on-term", "save", "--marker", marker)
            if stopped:
                os.kill(holder.pid, signal.SIGSTOP)
            self.assertRun(
                [target, "--gentle=60", "--yes"],
                0,
                holder.Record([target]) + b"Closing: Pid=%d\nUnlocked.\n" % holder.pid,
            )
            holder.process.wait(timeout=RUN_LIMIT)
            self.assertEqual(holder.process.returncode, 0, stopped)
            with open(marker, "rb") as saved:
                self.assertEqual(saved.read(), b"saved\n")
            os.unlink(marker)

    def test_gentle_ends_a_process_that_ignores_sigterm_after_the_wait(self):
        target = self.File("a.txt")
        marker = self.Path("saved")
        stubborn = self.Hold("--open", target, "--on-term", "ignore", "--marker", marker)
        saving = self.Hold("--open", target, "--on-term", "save", "--marker", self.Path("other"))
        first, second = sorted([stubborn, saving], key=lambda h: h.pid)
        self.assertRun(
            ["--gentle=2", "-y", target],
            0,
            Report(stubborn.Record([target]), saving.Record([target]))
            + b"Closing: Pid=%d\nClosing: Pid=%d\n" % (first.pid, second.pid)
            + b"Killing: Pid=%d\nUnlocked.\n" % stubborn.pid,
        )
        self.assertKilled(stubborn)
        self.assertFalse(os.path.exists(marker))
        saving.process.wait(timeout=RUN_LIMIT)
        self.assertEqual(saving.process.returncode, 0)

    def test_gentle_asks_after_the_question(self):
        target = self.File("a.txt")
        marker = self.Path("saved")
        holder = self.Hold("--open", target, "--on-term", "save", "--marker", marker)
        question = (
            b"\nAbout to ask 1 processes to close, then kill those that remain, to unlock.\n"
            + PROMPT
        )
        self.assertRun([target, "-g"], 3, holder.Record([target]) + question + b"Cancelled.\n",
                       answer=b"n\n")
        self.assertTrue(holder.Alive())
        self.assertRun([target, "-g", "--list"], 0, holder.Record([target]))
        self.assertRun(
            [target, "-g"],
            0,
            holder.Record([target]) + question + b"Closing: Pid=%d\nUnlocked.\n" % holder.pid,
            answer=b"y\n",
        )
        holder.process.wait(timeout=RUN_LIMIT)
        self.assertEqual(holder.process.returncode, 0)

    def test_without_gentle_a_process_is_ended_without_being_asked(self):
        target = self.File("a.txt")
        marker = self.Path("saved")
        holder = self.Hold("--open", target, "--on-term", "save", "--marker", marker)
        self.assertRun(
            [target, "--yes"],
            0,
            holder.Record([target]) + b"Killing: Pid=%d\nUnlocked.\n" % holder.pid,
        )
        self.assertKilled(holder)
        self.assertFalse(os.path.exists(marker))

    def test_gentle_usage_errors(self):
        target = self.File("a.txt")
        for args, err in [
            ([target, "--gentle=3601"], b"Invalid number of seconds: --gentle=3601\n"),
            ([target, "--gentle=x"], b"Invalid number of seconds: --gentle=x\n"),
            ([target, "--wait", "-g"], b"Cannot combine --wait with -g\n"),
        ]:
            self.assertRun(args, 1, USAGE, err)

    def test_gentle_with_json_says_who_closed_and_who_was_ended(self):
        target = self.File("a.txt")
        saving = self.Hold("--open", target, "--on-term", "save", "--marker", self.Path("s"))
        stubborn = self.Hold("--open", target, "--on-term", "ignore")
        code, out, err = self.Run(target, "--gentle=1", "--yes", "--json")
        document = ReadDocument(out)
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(document["closed"], [saving.pid])
        self.assertEqual(document["ended"], [stubborn.pid])
        self.assertEqual(document["notEnded"], [])
        self.assertEqual(document["secondScan"]["processes"], [])

    # -- the ending at its edges --------------------------------------------

    def test_the_whole_machine_is_never_ended_without_a_question_at_a_terminal(self):
        # In a pid namespace with its own /proc: a run that ended the whole
        # machine would end only what is inside it.
        self.NeedRoot("a pid namespace of its own")
        folder = self.Folder("d")
        refusal = (
            b"Refusing to end every process holding /: name a folder inside it\n"
            b"/ is the root of the filesystem; to end its holders all the same, run without "
            b"--yes at a terminal and answer the question.\n"
        )
        for line in [
            # An empty variable makes "$DIR/" the root.
            b'DIR=; "$2" "$DIR/" --yes',
            b'"$2" / -g --yes',
            b'"$2" / --json --yes',
            # An answer from a pipe is no answer to that.
            b'echo y | "$2" /',
        ]:
            script = (
                b'cd "$1" && sleep 600 & sleeper=$!; cd /; ' + line + b"; code=$?; "
                b"kill -0 $sleeper && echo alive >&2; kill $sleeper; exit $code"
            )
            run = subprocess.run(
                [b"unshare", b"--pid", b"--fork", b"--mount-proc", b"sh", b"-c", script, b"sh"]
                + [folder, B(LATCHSWEEP)],
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=RUN_LIMIT,
            )
            self.assertEqual(run.returncode, 1, (line, run.stderr))
            self.assertTrue(
                WithoutAmbientCount(run.stderr).endswith(refusal + b"alive\n"), (line, run.stderr)
            )
            self.assertNotIn(b"Killing:", run.stdout, line)
            if b"--json" in line:
                self.assertIn("sleep", [p["name"] for p in ReadDocument(run.stdout)["processes"]])
            else:
                self.assertIn(b" Name=sleep ", run.stdout, line)
        # A folder inside it is ended as ever.
        holder = self.Hold("--cwd", folder)
        self.assertRun(
            [folder + b"/", "--yes"],
            0,
            holder.Record([folder]) + b"Killing: Pid=%d\nUnlocked.\n" % holder.pid,
        )

    def test_a_log_redirected_into_the_folder_is_the_runs_own(self):
        folder = self.Folder("d")
        holder = self.Hold("--cwd", folder)
        log = os.path.join(folder, b"log.txt")
        # The shell opens the redirection of a group in itself and holds it
        # while the program runs.
        run = subprocess.run(
            [b"bash", b"-c", b'{ "$0" "$1" --yes; } > "$1/log.txt"', B(LATCHSWEEP), folder],
            capture_output=True,
            timeout=RUN_LIMIT,
        )
        with open(log, "rb") as written:
            self.assertEqual(
                written.read(), holder.Record([folder]) + b"Killing: Pid=%d\nUnlocked.\n" % holder.pid
            )
        self.assertEqual(
            (run.returncode, WithoutAmbientCount(run.stderr)),
            (
                0,
                b"This program's own standard output, " + log + b", lies inside the target: the "
                b"shell that opened it for this program is not counted as holding it.\n",
            ),
        )
        self.assertKilled(holder)
        # The same log as the target itself: the shell's hold is its own, and
        # this program's own hold of the file is no one unseen.
        run = subprocess.run(
            [b"bash", b"-c", b'{ "$0" "$1" --yes; } >> "$1"', B(LATCHSWEEP), log],
            capture_output=True,
            timeout=RUN_LIMIT,
        )
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(
            WithoutAmbientCount(run.stderr),
            b"This program's own standard output, " + log + b", lies inside the target: the "
            b"shell that opened it for this program is not counted as holding it.\n"
            b"This program holds the target itself, as its standard output: whether a process "
            b"it cannot see holds it too cannot be told.\n",
        )

    def test_a_closed_standard_error_does_not_turn_success_into_a_failure(self):
        self.NeedRoot("making the ordinary account")
        account = OrdinaryAccount()
        os.chmod(self.folder, 0o755)
        target = self.File("a.txt")
        os.chmod(target, 0o666)
        holder = self.Hold("--open", target, account=account)
        # The account is always told what it could not examine, on standard
        # error, which is closed here.
        run = subprocess.run(
            AsAccount(account) + [b"sh", b"-c", b'exec "$0" "$1" --yes 2>&-', B(LATCHSWEEP), target],
            capture_output=True,
            timeout=RUN_LIMIT,
        )
        self.assertEqual(
            (run.returncode, run.stdout),
            (0, holder.Record([target]) + b"Killing: Pid=%d\nUnlocked.\n" % holder.pid),
        )

    def test_a_pid_namespace_without_its_own_proc_cannot_scan(self):
        self.NeedRoot("a pid namespace")
        target = self.File("a.txt")
        holder = self.Hold("--open", target)
        run = subprocess.run(
            [b"unshare", b"--pid", b"--fork", B(LATCHSWEEP), target, b"--yes"],
            capture_output=True,
            timeout=RUN_LIMIT,
        )
        self.assertEqual((run.returncode, run.stdout), (4, b""))
        self.assertRegex(
            WithoutAmbientCount(run.stderr),
            rb"^Cannot tell what holds the target: /proc belongs to another pid namespace than "
            rb"this program's \(it shows this program, pid 1, as pid \d+\)\.\n$",
        )
        self.assertTrue(holder.Alive())
        # With its own /proc it sees only its own namespace, and the kernel
        # tells that the file is held all the same.
        for args, code in [([b"--list"], 0), ([b"--wait=0"], 2), ([b"--yes"], 2)]:
            run = subprocess.run(
                [b"unshare", b"--pid", b"--fork", b"--mount-proc", B(LATCHSWEEP), target] + args,
                capture_output=True,
                timeout=RUN_LIMIT,
            )
            self.assertEqual((run.returncode, run.stdout), (code, b""), args)
            self.assertTrue(
                WithoutAmbientCount(run.stderr).startswith(
                    b"A process that this account cannot see holds the target.\n"
                ),
                run.stderr,
            )
        self.assertTrue(holder.Alive())

    def test_a_proc_that_hides_other_accounts_is_said_and_never_called_free(self):
        self.NeedRoot("mounting /proc in a mount namespace of its own")
        account = OrdinaryAccount()
        os.chmod(self.folder, 0o755)
        target = self.File("a.txt")
        os.chown(target, pwd.getpwnam(account).pw_uid, -1)
        holder = self.Hold("--open", target)
        inside = (
            b'mount --make-rprivate / && mount -t proc -o hidepid=2 proc /proc && '
            b'exec su "$0" -s /bin/sh -c \'exec "$0" "$@"\' -- "$@"'
        )
        for args, code, out in [
            ([b"--list"], 0, b""),
            ([b"--wait=0"], 2, b""),
            ([b"--json"], 0, None),
        ]:
            run = subprocess.run(
                [b"unshare", b"--mount", b"sh", b"-c", inside, B(account), B(LATCHSWEEP), target]
                + args,
                capture_output=True,
                timeout=RUN_LIMIT,
            )
            self.assertEqual(run.returncode, code, run)
            if out is None:
                document = ReadDocument(run.stdout)
                self.assertEqual((document["processesHidden"], document["heldUnseen"]), (True, True))
                continue
            self.assertEqual(run.stdout, out)
            self.assertRegex(
                run.stderr,
                rb"^A process that this account cannot see holds the target; run as root to see "
                rb"it\.\n(.*\n)*The processes of other accounts are hidden from this account "
                rb"\(/proc is mounted with hidepid=(2|invisible)\) and could not be examined; run "
                rb"as root to include them\.\n",
            )
        self.assertTrue(holder.Alive())

    def test_timeout_ends_a_wait_with_its_report(self):
        target = self.File("a.txt")
        holder = self.Hold("--open", target)
        record = holder.Record([target])
        run = subprocess.run(
            [b"timeout", b"--preserve-status", b"-s", b"TERM", b"5", B(LATCHSWEEP), target, b"--wait"],
            capture_output=True,
            timeout=RUN_LIMIT,
        )
        self.assertEqual(
            (run.returncode, run.stdout, WithoutAmbientCount(run.stderr)),
            (2, record * 2, b"Still locked by:\n"),
        )
        run = subprocess.run(
            [b"timeout", b"--preserve-status", b"-s", b"TERM", b"5", B(LATCHSWEEP), target, b"--wait", b"--json"],
            capture_output=True,
            timeout=RUN_LIMIT,
        )
        self.assertEqual(run.returncode, 2)
        document = ReadDocument(run.stdout)
        self.assertEqual(document["outcome"], "interrupted")
        self.assertTrue(holder.Alive())

    def test_the_question_is_seen_at_the_terminal_when_standard_output_is_not(self):
        target = self.File("a.txt")
        holder = self.Hold("--open", target)
        out = self.Path("report.txt")
        server = ["tmux", "-L", "latchsweep-e2e-%d" % os.getpid(), "-f", "/dev/null"]
        line = b'"%s" "%s" > "%s"; echo "exit=$?" >> "%s"' % (B(LATCHSWEEP), target, out, out)
        subprocess.run(
            server + ["new-session", "-d", "-x", "200", "-y", "50", b"sh -c '%s; sleep 60'" % line.replace(b"'", b"'\\''")],
            check=True,
        )
        self.addCleanup(subprocess.run, server + ["kill-server"], check=False)
        deadline = time.monotonic() + RUN_LIMIT
        screen = b""
        while PROMPT.rstrip() not in screen and time.monotonic() < deadline:
            time.sleep(0.1)
            screen = subprocess.run(server + ["capture-pane", "-p"], capture_output=True).stdout
        self.assertIn(holder.Record([target]).splitlines()[0], screen)
        self.assertIn(b"About to kill 1 processes to unlock.", screen)
        subprocess.run(server + ["send-keys", "n", "Enter"], check=True)
        written = b""
        while b"exit=" not in written and time.monotonic() < deadline:
            time.sleep(0.1)
            with open(out, "rb") as report:
                written = report.read()
        # The file has what it always had.
        self.assertEqual(written, holder.Record([target]) + Question(1) + b"Cancelled.\nexit=3\n")
        self.assertTrue(holder.Alive())

    def test_a_long_answer_is_no_answer_and_is_not_read_whole(self):
        target = self.File("a.txt")
        holder = self.Hold("--open", target)
        answer = self.File("answer", content=b"y" + b" " * (8 << 20) + b"\n")
        with open(answer, "rb") as given:
            run = subprocess.run(
                [B(LATCHSWEEP), target], stdin=given, capture_output=True, timeout=RUN_LIMIT
            )
            read = os.lseek(given.fileno(), 0, os.SEEK_CUR)
        self.assertEqual(
            (run.returncode, run.stdout), (3, holder.Record([target]) + Question(1) + b"Cancelled.\n")
        )
        self.assertLessEqual(read, 64 << 10)
        self.assertTrue(holder.Alive())


def main():
    global LATCHSWEEP, HOLDER, STALLFS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--latchsweep", default=str(LATCHSWEEP))
    parser.add_argument("--holder", default=str(HOLDER))
    parser.add_argument("--stallfs", default=str(STALLFS))
    options, rest = parser.parse_known_args()
    LATCHSWEEP = os.path.realpath(options.latchsweep)
    HOLDER = os.path.realpath(options.holder)
    STALLFS = os.path.realpath(options.stallfs) if os.access(options.stallfs, os.X_OK) else None
    for binary in (LATCHSWEEP, HOLDER):
        if not os.access(binary, os.X_OK):
            sys.exit("not built: %s" % binary)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
