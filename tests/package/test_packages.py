#!/usr/bin/env python3
"""The program as it is installed and packaged.

  test_packages.py --cmake CMAKE --cpack CPACK --linux-build DIR --windows-build DIR

Installs the Linux build into a private prefix and reads its man page as man
shows it; makes the Debian package of the Linux build and the zip of the
Windows build into private folders, and checks what they carry, with
dpkg-deb and Python's zip reader.
"""

import argparse
import gzip
import hashlib
import io
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

import jsonschema
import yaml

ROOT = Path(__file__).resolve().parents[2]
VERSION = re.search(
    r"project\(Latchsweep VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()
).group(1)
OPTIONS = None
# The documents the README links, shipped beside it.
DOCS = ["docs/guide.md", "docs/json.md", "docs/json.schema.json"]
RUN_LIMIT = 300


def Run(*args, env=None):
    return subprocess.run(
        [str(a) for a in args], capture_output=True, env=env, timeout=RUN_LIMIT
    )


def Files(folder):
    """Every file below the folder, as paths relative to it."""
    return sorted(
        str(path.relative_to(folder)) for path in Path(folder).rglob("*") if not path.is_dir()
    )


def MakePackage(test, generator, build):
    """Makes the package of the build with cpack's generator, in a folder of
    the test's own; the package's path."""
    out = Path(tempfile.mkdtemp(prefix="latchsweep-package-"))
    test.addCleanup(Run, "rm", "-rf", out)
    config = Path(build) / "CPackConfig.cmake"
    done = Run(OPTIONS.cpack, "-G", generator, "--config", config, "-B", out)
    test.assertEqual(done.returncode, 0, done.stdout + done.stderr)
    made = [p for p in out.iterdir() if p.suffix in (".deb", ".rpm", ".zip")]
    test.assertEqual(len(made), 1, made)
    return made[0]


# Where each shell reads completions by default, as these systems build it:
# Debian's bash-completion and fish read /usr/share; Debian's zsh reads
# /usr/share/zsh/vendor-completions and /usr/local/share/zsh/site-functions
# (zsh's own default, the one Fedora's and openSUSE's zsh read in /usr).
ZSH_DEBIAN = "/usr/share/zsh/vendor-completions"
ZSH_SITE_LOCAL = "/usr/local/share/zsh/site-functions"
FISH_VENDOR = "/usr/share/fish/vendor_completions.d"
BASH_COMPLETIONS = "/usr/share/bash-completion/completions"
ZSH_COMPLETE = ROOT / "tests/package/helpers/zsh-complete.zsh"


def DefaultSearchPaths():
    """The folders bash-completion, zsh and fish look in here, with nothing
    added: each shell asked with its own defaults only."""
    env = {"PATH": os.environ["PATH"], "HOME": tempfile.gettempdir()}
    zsh = Run("zsh", "-f", "-c", "print -rl -- $fpath", env=env).stdout.decode().split()
    fish = Run("fish", "-c", "string join \\n -- $fish_complete_path", env=env)
    bash = Run(
        "bash", "-c",
        # bash-completion's own default, where XDG_DATA_DIRS is not set.
        "IFS=:; printf '%s\\n' ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}",
        env=env,
    )
    return (
        zsh,
        fish.stdout.decode().split(),
        [f"{d.rstrip('/')}/bash-completion/completions" for d in bash.stdout.decode().split()],
    )


class Completions:
    """The completions of a layout, used from the shells' default search
    paths: in a mount namespace of the test's own, each folder of the layout
    is mounted over the folder the shell reads by default, and the shells
    then run with nothing of theirs changed."""

    def CheckCompletions(self, program, mounts, env_extra=None):
        """program: the folder of the installed program, first on PATH (fish
        loads a command's completions only when the command is there)."""
        if os.geteuid() != 0:
            self.skipTest("mounting over the shells' folders needs root")
        for shell in ("zsh", "fish"):
            if shutil.which(shell) is None:
                self.fail(f"{shell} is not installed (scripts/deps.sh installs it)")
        if not Path("/usr/share/bash-completion/bash_completion").is_file():
            self.fail("bash-completion is not installed (scripts/deps.sh installs it)")
        zsh_paths, fish_paths, bash_paths = DefaultSearchPaths()
        for source, target in mounts:
            self.assertTrue(Path(source).is_dir(), source)
            self.assertIn(target, zsh_paths + fish_paths + bash_paths + ["/usr/local"], target)
        work = Path(tempfile.mkdtemp(prefix="latchsweep-complete-"))
        self.addCleanup(Run, "rm", "-rf", work)
        (work / "afile").write_text("")
        mount = " && ".join(
            f"mount --bind {shlex.quote(str(source))} {shlex.quote(target)}"
            for source, target in mounts
        )
        env = {"PATH": f"{program}:{os.environ['PATH']}", "HOME": str(work), "TERM": "dumb"}
        env.update(env_extra or {})

        def Shell(*command):
            done = subprocess.run(
                ["unshare", "-m", "sh", "-c", mount + ' && exec "$@"', "-", *command],
                capture_output=True, env=env, cwd=work, timeout=RUN_LIMIT,
            )
            self.assertEqual(done.returncode, 0, done.stderr)
            return [line for line in done.stdout.decode().splitlines() if line]

        def Zsh(words):
            return Shell("zsh", "-f", ZSH_COMPLETE, words)

        def Fish(words):
            return [line.split("\t")[0] for line in Shell("fish", "-c", f"complete -C{shlex.quote(words)}")]

        def Bash(line):
            # The words as readline gives them to a completion: "=" is a
            # word of its own (it is in COMP_WORDBREAKS).
            words = re.findall(r"=|[^\s=]+", line) + ([""] if line[-1] in " =" else [])
            script = (
                "source /usr/share/bash-completion/bash_completion && "
                "__load_completion latchsweep && "
                f"COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}; "
                f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)}); "
                "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                "$(complete -p latchsweep | sed 's/.*-F \\([^ ]*\\) .*/\\1/') "
                "latchsweep \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
                "printf '%s\\n' \"${COMPREPLY[@]}\""
            )
            return [w for w in Shell("bash", "-c", script) if w]

        options = ["--list", "-l", "--yes", "-y", "--wait", "--gentle", "-g", "--json",
                   "--pause", "--version", "--help", "-h"]
        cases = [
            # The options, each as the program takes it.
            ("-", lambda got: self.assertLessEqual(set(options), set(got))),
            ("--js", lambda got: self.assertEqual(got, ["--json"])),
            # One short option after a dash: nothing stacked after it.
            ("-l", lambda got: self.assertEqual([w for w in got if w != "-l"], [])),
            ("-g", lambda got: self.assertEqual([w for w in got if w != "-g"], [])),
            # A number of seconds follows, not a file name.
            ("--wait=", lambda got: self.assertNotIn("--wait=afile", got)),
            ("--gentle=", lambda got: self.assertNotIn("--gentle=afile", got)),
            # The target is a file or a folder.
            ("a", lambda got: self.assertEqual(got, ["afile"])),
        ]
        for word, check in cases:
            for shell, run in (
                ("zsh", lambda w: Zsh("latchsweep " + w)),
                ("fish", lambda w: Fish("latchsweep " + w)),
                ("bash", lambda w: Bash("latchsweep " + w)),
            ):
                with self.subTest(shell=shell, word=word):
                    got = run(word)
                    if word not in ("-l", "-g", "--wait=", "--gentle="):
                        self.assertTrue(got, "nothing offered")
                    check(got)
                    if word.endswith("="):
                        self.assertFalse([w for w in got if "afile" in w], got)



def CheckCopyright(test, text):
    """The copyright file in Debian's machine-readable form, with LICENSE's
    copyright line and text."""
    licence = (ROOT / "LICENSE").read_text()
    holder = re.search(r"^Copyright (?:\(c\) )?(.+)$", licence, re.M).group(1)
    paragraphs = [p for p in text.split("\n\n")]
    header = dict(re.findall(r"(?m)^([\w-]+): (.*)$", paragraphs[0]))
    test.assertEqual(
        header["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    )
    test.assertEqual(header["Upstream-Name"], "Latchsweep")
    files = dict(re.findall(r"(?m)^([\w-]+): (.*)$", paragraphs[1]))
    test.assertEqual(files, {"Files": "*", "Copyright": holder, "License": "Expat"})
    name, *body = paragraphs[2].split("\n")
    test.assertEqual(name, "License: Expat")
    text_back = "\n".join("" if line == " ." else line[1:] for line in body)
    test.assertIn(text_back.strip(), licence)
    test.assertTrue(text_back.startswith("Permission is hereby granted"))


class Installed(unittest.TestCase, Completions):
    def setUp(self):
        self.prefix = Path(tempfile.mkdtemp(prefix="latchsweep-install-"))
        self.addCleanup(Run, "rm", "-rf", self.prefix)
        done = Run(OPTIONS.cmake, "--install", OPTIONS.linux_build, "--prefix", self.prefix)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_program_and_its_man_page(self):
        self.assertEqual(
            Files(self.prefix),
            [
                "bin/latchsweep",
                "share/bash-completion/completions/latchsweep",
                "share/doc/latchsweep/changelog.gz",
                "share/doc/latchsweep/copyright",
                *(f"share/doc/latchsweep/{Path(name).name}" for name in DOCS),
                "share/fish/vendor_completions.d/latchsweep.fish",
                "share/man/man1/latchsweep.1.gz",
                "share/zsh/site-functions/_latchsweep",
            ],
        )
        version = Run(self.prefix / "bin" / "latchsweep", "--version")
        self.assertEqual((version.returncode, version.stdout), (0, f"Latchsweep {VERSION}\n".encode()))
        CheckCopyright(self, (self.prefix / "share/doc/latchsweep/copyright").read_text())
        for name in DOCS:
            self.assertEqual(
                (self.prefix / "share/doc/latchsweep" / Path(name).name).read_bytes(),
                (ROOT / name).read_bytes(),
            )

    def test_the_completions_from_the_shells_default_paths_in_usr_local(self):
        # The prefix as /usr/local. fish reads /usr/local/share only through
        # XDG_DATA_DIRS (as a desktop session sets it; this is the XDG
        # default), never without it.
        self.CheckCompletions(
            "/usr/local/bin",
            [(self.prefix, "/usr/local")],
            {"XDG_DATA_DIRS": "/usr/local/share:/usr/share"},
        )

    def test_man_shows_the_page_without_warnings(self):
        page = self.prefix / "share/man/man1/latchsweep.1.gz"
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
        shown = Run("man", "--warnings", "-l", page, env=env)
        self.assertEqual((shown.returncode, shown.stderr), (0, b""))
        text = shown.stdout.decode("utf-8")
        headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
        self.assertEqual(
            headings,
            [
                "NAME",
                "SYNOPSIS",
                "DESCRIPTION",
                "OPTIONS",
                "WHAT COUNTS AS HOLDING",
                "ENDING",
                "EXIT STATUS",
                "EXAMPLES",
                "FILES",
                "BUGS",
                "SEE ALSO",
            ],
        )
        words = " ".join(text.split())
        self.assertIn("NAME latchsweep - list the processes that hold a file or folder", words)
        for option in ("-l, --list", "-y, --yes", "--json", "--version", "-h, --help"):
            self.assertRegex(text, r"\n       " + re.escape(option) + r"\b", option)
        for option in ("-g, --gentle", "--wait", "--pause"):
            self.assertRegex(text, r"\n       " + re.escape(option) + r"\b", option)
        synopsis = " ".join(text.split("\nSYNOPSIS\n", 1)[1].split("\nDESCRIPTION\n", 1)[0].split())
        for option in ("--list|-l", "--yes|-y", "--gentle[=seconds]|-g", "--wait[=seconds]",
                       "--json", "--pause", "--version", "--help|-h"):
            self.assertIn(option, synopsis)
        self.assertRegex(words, r"SEE ALSO .*fuser\(1\).*lslocks\(8\).*lsof\(8\)")
        self.assertIn("/usr/share/doc/latchsweep/json.schema.json", words)
        for code in "012345":
            self.assertRegex(text, r"\n       " + code + r"      \S", code)
        self.assertRegex(text.splitlines()[-1], rf"^Latchsweep {re.escape(VERSION)} +\d{{4}}-\d\d-\d\d +LATCHSWEEP\(1\)$")
        # Lines fit the width man was given.
        self.assertLessEqual(max(len(line) for line in text.splitlines()), 80)


    def test_the_changelog(self):
        text = gzip.decompress((self.prefix / "share/doc/latchsweep/changelog.gz").read_bytes())
        lines = text.decode("utf-8").splitlines()
        self.assertEqual(lines[0], f"latchsweep ({VERSION}) unstable; urgency=medium")
        self.assertRegex(
            lines[-1],
            r"^ -- [^<>]+ <[^<>@\s]+@[^<>@\s]+>  \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$",
        )

def GlibcNeeded(program):
    """The newest glibc symbol version the program asks for, as (major, minor)."""
    symbols = Run("objdump", "-T", program).stdout.decode()
    return max(tuple(int(n) for n in v.split(".")[:2])
               for v in re.findall(r"GLIBC_(\d+\.\d+(?:\.\d+)?)", symbols))


def ReadmeGlibc():
    """The glibc version the README says the packages need."""
    found = re.search(r"need glibc (\d+)\.(\d+) or later", (ROOT / "README.md").read_text())
    return int(found.group(1)), int(found.group(2))


class Packages(unittest.TestCase, Completions):
    def Make(self, generator, build):
        return MakePackage(self, generator, build)

    def CheckUnpackedCompletions(self, root, zsh, zsh_default):
        """The completions of a package unpacked into root, its zsh one from
        share/ZSH mounted on the zsh folder ZSH_DEFAULT."""
        share = root / "usr/share"
        self.CheckCompletions(root / "usr/bin", [
            (share / zsh, zsh_default),
            (share / "fish/vendor_completions.d", FISH_VENDOR),
            (share / "bash-completion/completions", BASH_COMPLETIONS),
        ])

    def CheckChecksum(self, package):
        """The .sha256 cpack writes beside the package: its digest and name."""
        digest = hashlib.sha256(package.read_bytes()).hexdigest()
        line = Path(str(package) + ".sha256").read_text()
        self.assertEqual(line.split(), [digest, package.name])

    def test_the_debian_package(self):
        deb = self.Make("DEB", OPTIONS.linux_build)
        architecture = Run("dpkg", "--print-architecture").stdout.decode().strip()
        self.assertEqual(deb.name, f"latchsweep_{VERSION}_{architecture}.deb")
        self.CheckChecksum(deb)
        listing = Run("dpkg-deb", "-c", deb)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files = sorted(
            line.split()[-1]
            for line in listing.stdout.decode().splitlines()
            if not line.startswith("d")
        )
        self.assertEqual(
            files,
            [
                "./usr/bin/latchsweep",
                "./usr/share/bash-completion/completions/latchsweep",
                "./usr/share/doc/latchsweep/changelog.gz",
                "./usr/share/doc/latchsweep/copyright",
                *(f"./usr/share/doc/latchsweep/{Path(name).name}" for name in DOCS),
                "./usr/share/fish/vendor_completions.d/latchsweep.fish",
                "./usr/share/man/man1/latchsweep.1.gz",
                "./usr/share/zsh/vendor-completions/_latchsweep",
            ],
        )
        self.assertRegex(listing.stdout.decode(), r"(?m)^-rwxr-xr-x root/root .* \./usr/bin/latchsweep$")
        fields = {}
        for name in (
            "Package", "Version", "Architecture", "Maintainer", "Homepage", "Description",
            "Depends", "Multi-Arch",
        ):
            fields[name] = Run("dpkg-deb", "-f", deb, name).stdout.decode().rstrip("\n")
        self.assertEqual(fields["Package"], "latchsweep")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], architecture)
        self.assertEqual(fields["Multi-Arch"], "foreign")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        summary, *long = fields["Description"].splitlines()
        # A noun phrase, as Debian's synopses are ("utility to list open files").
        self.assertEqual(summary, "utility to list and end the processes that hold a file or folder")
        self.assertGreaterEqual(len(long), 3)
        self.assertTrue(all(line.startswith(" ") for line in long))
        # The glibc it needs is the one the README names.
        self.assertEqual(fields["Depends"], "libc6 (>= %d.%d)" % ReadmeGlibc())
        self.assertRegex(fields["Homepage"], r"^https://\S+$")
        # lintian finds no error and no warning, and none of the hardening it
        # looks for is missing (a note of its own stands beside the
        # message when it shows one).
        if shutil.which("lintian") is None:
            self.fail("lintian is not installed (scripts/deps.sh installs it)")
        checked = Run("lintian", "--info", "--display-info", "--pedantic", deb)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        tags = [
            line
            for line in checked.stdout.decode("utf-8").splitlines()
            if re.match(r"^[EWIP]: ", line)
        ]
        self.assertEqual(
            [tag for tag in tags if tag[0] in "EW" or "hardening" in tag],
            [],
            checked.stdout.decode("utf-8") + checked.stderr.decode("utf-8"),
        )
        # What it unpacks runs, and needs no newer glibc than it says.
        root = Path(tempfile.mkdtemp(prefix="latchsweep-unpacked-"))
        self.addCleanup(Run, "rm", "-rf", root)
        self.assertEqual(Run("dpkg-deb", "-x", deb, root).returncode, 0)
        version = Run(root / "usr/bin/latchsweep", "--version")
        self.assertEqual(version.stdout, f"Latchsweep {VERSION}\n".encode())
        self.assertEqual(GlibcNeeded(root / "usr/bin/latchsweep"), ReadmeGlibc())
        CheckCopyright(self, (root / "usr/share/doc/latchsweep/copyright").read_text())
        for name in DOCS:
            self.assertEqual(
                (root / "usr/share/doc/latchsweep" / Path(name).name).read_bytes(),
                (ROOT / name).read_bytes(),
            )
        # Its completions, from the folders Debian's shells read by default.
        self.CheckUnpackedCompletions(root, "zsh/vendor-completions", ZSH_DEBIAN)

    def test_two_debian_builds_are_the_same_bytes(self):
        # Made a moment apart, without SOURCE_DATE_EPOCH and with it (cpack
        # reads it from its environment).
        before = os.environ.pop("SOURCE_DATE_EPOCH", None)
        epoch = 1767225600  # 2026-01-01
        try:
            first = self.Make("DEB", OPTIONS.linux_build).read_bytes()
            time.sleep(1.1)
            self.assertEqual(self.Make("DEB", OPTIONS.linux_build).read_bytes(), first)
            os.environ["SOURCE_DATE_EPOCH"] = str(epoch)
            stamped = self.Make("DEB", OPTIONS.linux_build)
            time.sleep(1.1)
            self.assertEqual(self.Make("DEB", OPTIONS.linux_build).read_bytes(), stamped.read_bytes())
        finally:
            os.environ.pop("SOURCE_DATE_EPOCH", None)
            if before is not None:
                os.environ["SOURCE_DATE_EPOCH"] = before
        with tarfile.open(fileobj=io.BytesIO(Run("dpkg-deb", "--fsys-tarfile", stamped).stdout)) as tar:
            self.assertEqual({member.mtime for member in tar.getmembers()}, {epoch})

    def test_the_rpm_package(self):
        if shutil.which("rpm") is None:
            self.fail("rpm is not installed (scripts/deps.sh installs it)")
        package = self.Make("RPM", OPTIONS.linux_build)
        machine = os.uname().machine
        self.assertEqual(package.name, f"latchsweep-{VERSION}-1.{machine}.rpm")
        self.CheckChecksum(package)
        listing = Run("rpm", "-qlp", package)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(
            listing.stdout.decode().splitlines(),
            [
                "/usr/bin/latchsweep",
                "/usr/share/bash-completion/completions/latchsweep",
                "/usr/share/doc/latchsweep",
                *(f"/usr/share/doc/latchsweep/{Path(name).name}" for name in DOCS),
                "/usr/share/fish/vendor_completions.d/latchsweep.fish",
                "/usr/share/licenses/latchsweep",
                "/usr/share/licenses/latchsweep/LICENSE",
                "/usr/share/man/man1/latchsweep.1.gz",
                "/usr/share/zsh/site-functions/_latchsweep",
            ],
        )
        fields = Run(
            "rpm", "-qp", "--queryformat",
            "%{NAME} %{VERSION} %{LICENSE} %{URL}\n%{SUMMARY}\n[%{PREFIXES}\n]", package,
        ).stdout.decode().splitlines()
        self.assertRegex(fields[0], rf"^latchsweep {re.escape(VERSION)} MIT https://\S+$")
        self.assertEqual(fields[1], "Utility to list and end the processes that hold a file or folder")
        # Not relocatable: no prefixes.
        self.assertEqual(fields[2:], [])
        self.assertEqual(
            Run("rpm", "-qpL", package).stdout.decode().split(),
            ["/usr/share/licenses/latchsweep/LICENSE"],
        )
        changelog = Run("rpm", "-qp", "--changelog", package).stdout.decode()
        self.assertRegex(
            changelog.splitlines()[0],
            rf"^\* \w{{3}} \w{{3}} \d\d \d{{4}} [^<>]+ <[^<>@\s]+@[^<>@\s]+> - {re.escape(VERSION)}-1$",
        )
        self.assertIn("First release", changelog)
        self.assertNotIn("no Changelog", changelog)
        requires = Run("rpm", "-qpR", package).stdout.decode().split()
        newest = max(
            tuple(int(n) for n in v.split(".")[:2])
            for v in re.findall(r"^libc\.so\.6\(GLIBC_([\d.]+)\)", "\n".join(requires), re.M)
        )
        self.assertEqual(newest, ReadmeGlibc())
        # rpmlint: no error but the missing signature, which needs a key.
        if shutil.which("rpmlint") is None:
            self.fail("rpmlint is not installed (scripts/deps.sh installs it)")
        linted = Run("rpmlint", package)
        errors = [
            line for line in linted.stdout.decode().splitlines()
            if re.match(r"^\S+: E: ", line) and not line.endswith(" E: no-signature")
        ]
        self.assertEqual(errors, [], linted.stdout.decode() + linted.stderr.decode())
        # Unpacked: the completions from the folders the shells read by
        # default (the zsh one from site-functions, here /usr/local's).
        root = Path(tempfile.mkdtemp(prefix="latchsweep-rpm-"))
        self.addCleanup(Run, "rm", "-rf", root)
        unpacked = subprocess.run(
            f"rpm2cpio {shlex.quote(str(package))} | cpio -idm --quiet",
            shell=True, cwd=root, capture_output=True, timeout=RUN_LIMIT,
        )
        self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
        self.CheckUnpackedCompletions(root, "zsh/site-functions", ZSH_SITE_LOCAL)

    def test_the_windows_zip(self):
        if not (Path(OPTIONS.windows_build) / "CPackConfig.cmake").is_file():
            self.fail(f"configure and build the windows preset first: {OPTIONS.windows_build}")
        archive = self.Make("ZIP", OPTIONS.windows_build)
        top = f"Latchsweep-{VERSION}-win64"
        self.assertEqual(archive.name, top + ".zip")
        self.CheckChecksum(archive)
        with zipfile.ZipFile(archive) as package:
            self.assertEqual(
                sorted(name for name in package.namelist() if not name.endswith("/")),
                [
                    f"{top}/LICENSE",
                    f"{top}/Latchsweep.exe",
                    f"{top}/README.md",
                    *(f"{top}/{name}" for name in DOCS),
                ],
            )
            # Every link of the README to a document holds inside the zip.
            readme = package.read(f"{top}/README.md").decode("utf-8")
            for name in DOCS:
                self.assertIn(f"({name}", readme)
                self.assertEqual(package.read(f"{top}/{name}"), (ROOT / name).read_bytes())
            self.assertEqual(package.read(f"{top}/README.md"), (ROOT / "README.md").read_bytes())
            self.assertEqual(package.read(f"{top}/LICENSE"), (ROOT / "LICENSE").read_bytes())
            exe = package.read(f"{top}/Latchsweep.exe")
        self.assertEqual(exe[:2], b"MZ")
        # Static: the executable imports only the system's own libraries.
        pe = exe[int.from_bytes(exe[0x3C:0x40], "little"):]
        self.assertEqual(pe[:4], b"PE\0\0")
        imported = set(re.findall(rb"([A-Za-z0-9_\-]+\.(?:dll|DLL))\0", exe))
        self.assertTrue(imported, "no imports found")
        self.assertLessEqual(
            {name.lower() for name in imported},
            {b"kernel32.dll", b"advapi32.dll", b"msvcrt.dll", b"psapi.dll", b"ntdll.dll"},
        )


class WindowsProgram(unittest.TestCase):
    def Zip(self):
        if not (Path(OPTIONS.windows_build) / "CPackConfig.cmake").is_file():
            self.fail(f"configure and build the windows preset first: {OPTIONS.windows_build}")
        return MakePackage(self, "ZIP", OPTIONS.windows_build)

    def test_the_version_resource_and_the_manifest(self):
        top = f"Latchsweep-{VERSION}-win64"
        with zipfile.ZipFile(self.Zip()) as package:
            exe = package.read(f"{top}/Latchsweep.exe")
        folder = Path(tempfile.mkdtemp(prefix="latchsweep-exe-"))
        self.addCleanup(Run, "rm", "-rf", folder)
        (folder / "Latchsweep.exe").write_bytes(exe)
        # The resource compiler writes the resources back as a script.
        done = Run("x86_64-w64-mingw32-windres", "-i", folder / "Latchsweep.exe", "-O", "rc")
        self.assertEqual(done.returncode, 0, done.stderr)
        script = done.stdout.decode("utf-8")
        numbers = ", ".join((VERSION.split(".") + ["0"] * 4)[:4])
        self.assertRegex(script, rf"(?m)^ FILEVERSION {numbers}$")
        self.assertRegex(script, rf"(?m)^ PRODUCTVERSION {numbers}$")
        values = dict(re.findall(r'(?m)^ +VALUE "(\w+)", "([^"]*)"$', script))
        description = re.search(
            r'DESCRIPTION "([^"]+)"', (ROOT / "CMakeLists.txt").read_text()
        ).group(1)
        copyright = next(
            line
            for line in (ROOT / "LICENSE").read_text().splitlines()
            if line.startswith("Copyright ")
        )
        self.assertEqual(
            values,
            {
                "CompanyName": "The Latchsweep developers",
                "FileDescription": description,
                "FileVersion": VERSION,
                "InternalName": "Latchsweep",
                "LegalCopyright": copyright,
                "OriginalFilename": "Latchsweep.exe",
                "ProductName": "Latchsweep",
                "ProductVersion": VERSION,
            },
        )
        # The manifest: the caller's level, long paths, Windows 7 to 11.
        manifest = "".join(re.findall(r'(?m)^  "(.*)"$', script.split("RT_MANIFEST", 1)[1]))
        manifest = manifest.replace('""', '"').replace("\\n", "\n")
        self.assertIn('<requestedExecutionLevel level="asInvoker" uiAccess="false"/>', manifest)
        self.assertRegex(manifest, r"<longPathAware [^>]*>true</longPathAware>")
        self.assertEqual(
            re.findall(r'<supportedOS Id="\{([0-9a-f-]+)\}"/>', manifest),
            [
                "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a",
                "1f676c76-80e1-4239-95bb-83d0f6d0da78",
                "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
            ],
        )

    def test_the_winget_and_scoop_manifests(self):
        archive = self.Zip()
        out = Path(tempfile.mkdtemp(prefix="latchsweep-manifests-"))
        self.addCleanup(Run, "rm", "-rf", out)
        url = f"https://downloads.example.net/v{VERSION}/{archive.name}"
        done = Run(
            sys.executable, ROOT / "packaging" / "make-manifests.py",
            "--zip", archive, "--url", url, "--out", out,
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        digest = hashlib.sha256(archive.read_bytes()).hexdigest()
        self.assertEqual(
            Files(out),
            [
                "scoop/latchsweep.json",
                "winget/Latchsweep.Latchsweep.installer.yaml",
                "winget/Latchsweep.Latchsweep.locale.en-US.yaml",
                "winget/Latchsweep.Latchsweep.yaml",
            ],
        )
        scoop = json.loads((out / "scoop/latchsweep.json").read_text())
        self.assertEqual(scoop["version"], VERSION)
        self.assertEqual(
            scoop["architecture"],
            {"64bit": {"url": url, "hash": digest, "extract_dir": f"Latchsweep-{VERSION}-win64"}},
        )
        self.assertEqual((scoop["bin"], scoop["license"]), ("Latchsweep.exe", "MIT"))
        # A later release: found on the releases page, its zip and its hash
        # where this one's are, with the version replaced.
        self.assertRegex(f"Latchsweep-{VERSION}-win64.zip", scoop["checkver"]["regex"])
        self.assertEqual(
            re.search(scoop["checkver"]["regex"], f"<a href='Latchsweep-{VERSION}-win64.zip'>").group(1),
            VERSION,
        )
        later = scoop["autoupdate"]["architecture"]["64bit"]
        self.assertEqual(later["url"].replace("$version", VERSION), url)
        self.assertEqual(later["extract_dir"].replace("$version", VERSION), f"Latchsweep-{VERSION}-win64")
        self.assertEqual(scoop["autoupdate"]["hash"], {"url": "$url.sha256"})
        # Each manifest against its published schema (tests/package/schemas).
        schemas = ROOT / "tests/package/schemas"
        checked = {
            "scoop/latchsweep.json": "scoop-manifest.schema.json",
            "winget/Latchsweep.Latchsweep.yaml": "winget-1.6.0-version.schema.json",
            "winget/Latchsweep.Latchsweep.installer.yaml": "winget-1.6.0-installer.schema.json",
            "winget/Latchsweep.Latchsweep.locale.en-US.yaml": "winget-1.6.0-defaultLocale.schema.json",
        }
        for name, schema_name in checked.items():
            with self.subTest(manifest=name):
                schema = json.loads((schemas / schema_name).read_text())
                document = yaml.safe_load((out / name).read_text())
                jsonschema.Draft7Validator.check_schema(schema)
                errors = [e.message for e in jsonschema.Draft7Validator(schema).iter_errors(document)]
                self.assertEqual(errors, [])
                if name.startswith("winget/"):
                    # Named first, as winget's own manifests name theirs.
                    self.assertEqual(
                        (out / name).read_text().splitlines()[0],
                        f"# yaml-language-server: $schema={schema['$id']}",
                    )
        # The schemas refuse what the published ones refuse.
        installer_schema = json.loads((schemas / "winget-1.6.0-installer.schema.json").read_text())
        for broken in (
            {**yaml.safe_load((out / "winget/Latchsweep.Latchsweep.installer.yaml").read_text()),
             "ManifestVersion": "1.6"},
            {**yaml.safe_load((out / "winget/Latchsweep.Latchsweep.installer.yaml").read_text()),
             "Installers": [{"Architecture": "x64", "InstallerUrl": url, "InstallerSha256": "00"}]},
        ):
            self.assertFalse(jsonschema.Draft7Validator(installer_schema).is_valid(broken))
        winget = {
            path.name: yaml.safe_load(path.read_text()) for path in (out / "winget").iterdir()
        }
        for manifest in winget.values():
            self.assertEqual(
                (
                    manifest["PackageIdentifier"],
                    manifest["PackageVersion"],
                    manifest["ManifestVersion"],
                ),
                ("Latchsweep.Latchsweep", VERSION, "1.6.0"),
            )
        installer = winget["Latchsweep.Latchsweep.installer.yaml"]
        self.assertEqual(
            installer["Installers"],
            [{"Architecture": "x64", "InstallerUrl": url, "InstallerSha256": digest.upper()}],
        )
        self.assertEqual(
            (installer["InstallerType"], installer["NestedInstallerType"]), ("zip", "portable")
        )
        # The program the manifest names is where the zip has it.
        with zipfile.ZipFile(archive) as package:
            self.assertIn(
                installer["NestedInstallerFiles"][0]["RelativeFilePath"].replace("\\", "/"),
                package.namelist(),
            )
        self.assertEqual(winget["Latchsweep.Latchsweep.yaml"]["ManifestType"], "version")
        self.assertEqual(winget["Latchsweep.Latchsweep.yaml"]["DefaultLocale"], "en-US")
        self.assertEqual(winget["Latchsweep.Latchsweep.locale.en-US.yaml"]["License"], "MIT")


WINE = shutil.which("wine")
WINESERVER = shutil.which("wineserver")
# What the installer gives Explorer's entry for files and for folders.
ENTRY_COMMAND = '"C:\\Program Files\\Latchsweep\\Latchsweep.exe" "%1" --pause'
ENTRY_KEYS = ["*", "Directory"]
PATH_KEY = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment"


def Win(path):
    """Wine's name for a Linux path: drive Z: is the Linux root."""
    return "Z:" + str(path).replace("/", "\\")


class WindowsInstaller(unittest.TestCase):
    """The MSI: its tables as msiinfo reads them, and installed, used from
    Explorer's entry and removed again by msiexec under Wine, in a Wine prefix
    of the test's own with a Wine server of its own."""

    @classmethod
    def setUpClass(cls):
        if WINE is None or WINESERVER is None:
            raise AssertionError("wine is not installed (scripts/deps.sh installs it)")
        build = Path(OPTIONS.windows_build)
        cls.msi = build / f"Latchsweep-{VERSION}-win64.msi"
        cls.holder = build / "tests" / "wine" / "helpers" / "LockHolder.exe"
        cls.entry = build / "tests" / "package" / "helpers" / "ExplorerEntry.exe"
        made = Run(OPTIONS.cmake, "--build", build, "--target", "msi")
        if made.returncode != 0:
            raise AssertionError(f"the msi target failed: {made.stdout + made.stderr!r}")
        cls.prefix = Path(tempfile.mkdtemp(prefix="latchsweep-msi-prefix-"))
        cls.env = dict(
            os.environ,
            WINEPREFIX=str(cls.prefix),
            WINEDEBUG="-all",
            LC_ALL="C.UTF-8",
            WINEDLLOVERRIDES="mscoree=;mshtml=",
        )
        cls.env.pop("DISPLAY", None)
        # One server for the whole class: every start after the first finds
        # it and the prefix's services running. The first start makes the
        # prefix and starts the services, which keep the standard streams
        # they were given (as the server does): so those get none.
        quiet = dict(
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=cls.env, timeout=RUN_LIMIT,
        )
        subprocess.run([WINESERVER, "-p"], **quiet)
        subprocess.run([WINE, "cmd", "/c", "exit"], cwd=tempfile.gettempdir(), **quiet)

    @classmethod
    def tearDownClass(cls):
        Run(WINESERVER, "-k", env=cls.env)
        Run(WINESERVER, "-w", env=cls.env)
        Run("rm", "-rf", cls.prefix)

    def Wine(self, *arguments, stdin=b""):
        done = subprocess.run(
            [WINE, *[str(a) for a in arguments]],
            input=stdin, capture_output=True, env=self.env, timeout=RUN_LIMIT,
            cwd=tempfile.gettempdir(),
        )
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")

    def Registry(self, key, value=None):
        """The registry value's data (the key's default value when no name is
        given), or None when there is no such key or value."""
        code, out, _ = self.Wine("reg", "query", key, *(["/v", value] if value else ["/ve"]))
        if code != 0:
            return None
        found = re.search(r"(?m)^    \S.*?    REG_\w+    (.*?)\r?$", out)
        return found.group(1) if found else None

    def Entries(self):
        """The installed Latchsweep products, as Settings, Apps lists them:
        each product code with the values of its entry."""
        key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
        _, out, _ = self.Wine("reg", "query", key, "/s")
        entries, current = {}, None
        for line in out.splitlines():
            head = re.match(r"^HKEY_\S+\\Uninstall\\(\{[0-9A-F-]+\})$", line.strip("\r"))
            if head:
                current = entries.setdefault(head.group(1), {})
            elif line.startswith("HKEY"):
                current = None
            elif current is not None:
                value = re.match(r"^    (\S+)    REG_\w+    (.*?)\r?$", line)
                if value:
                    current[value.group(1)] = value.group(2)
        return {code: values for code, values in entries.items()
                if values.get("DisplayName") == "Latchsweep"}

    def MakeMsi(self, version, out):
        """Another build of the installer, of the given version, from the
        same executable: a product of its own, as every build is."""
        build = Path(OPTIONS.windows_build)
        done = Run(
            OPTIONS.cmake, "-D", f"WIXL={shutil.which('wixl')}",
            "-D", f"MSIBUILD={shutil.which('msibuild')}",
            "-D", f"WXS={ROOT / 'packaging/msi/Latchsweep.wxs'}",
            "-D", f"EXE={build / 'msi' / 'Latchsweep.exe'}", "-D", f"VERSION={version}",
            "-D", "VENDOR=The Latchsweep developers", "-D", "HELP_URL=https://example.org/help",
            "-D", "ABOUT_URL=https://example.org", "-D", f"OUT={out}",
            "-P", ROOT / "cmake/MakeMsi.cmake",
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return out

    def ProductCode(self, msi):
        done = Run("msiinfo", "export", msi, "Property")
        return dict(
            line.split("\t", 1) for line in done.stdout.decode().splitlines()[3:]
        )["ProductCode"]

    def test_a_build_replaces_another_of_its_version_and_a_version_upgrades(self):
        folder = Path(tempfile.mkdtemp(prefix="latchsweep-msis-"))
        self.addCleanup(Run, "rm", "-rf", folder)
        major, minor, patch = VERSION.split(".")
        later = f"{major}.{minor}.{int(patch) + 1}"
        again = self.MakeMsi(VERSION, folder / "again.msi")
        newer = self.MakeMsi(later, folder / "newer.msi")
        self.assertEqual(len({self.ProductCode(m) for m in (self.msi, again, newer)}), 3)
        path_before = self.Registry(PATH_KEY, "Path")
        # Wine's installer leaves the separator of each part it takes out of
        # PATH, and Wine's cmd stops looking at an empty entry: the PATH of
        # before is put back for the tests after this one.
        self.addCleanup(
            self.Wine, "reg", "add", PATH_KEY, "/v", "Path", "/t", "REG_EXPAND_SZ",
            "/d", path_before, "/f",
        )
        installed = self.prefix / "drive_c" / "Program Files" / "Latchsweep"
        for msi, version in ((self.msi, VERSION), (again, VERSION), (newer, later)):
            with self.subTest(msi=msi.name):
                self.assertEqual(self.Wine("msiexec", "/i", Win(msi), "/qn")[0], 0)
                # One entry, the build last installed, in the program's folder.
                entries = self.Entries()
                self.assertEqual(list(entries), [self.ProductCode(msi)])
                self.assertEqual(entries[self.ProductCode(msi)]["DisplayVersion"], version)
                self.assertEqual(Files(installed), ["Latchsweep.exe"])
                self.assertEqual(
                    self.Wine(installed / "Latchsweep.exe", "--version")[:2],
                    (0, f"Latchsweep {VERSION}\r\n"),
                )
                parts = [p for p in self.Registry(PATH_KEY, "Path").split(";") if p]
                self.assertEqual(parts, path_before.split(";") + ["C:\\Program Files\\Latchsweep\\"])
        # A newer version installed: the older one's installer is refused.
        self.assertNotEqual(self.Wine("msiexec", "/i", Win(self.msi), "/qn")[0], 0)
        self.assertEqual(list(self.Entries()), [self.ProductCode(newer)])
        self.assertEqual(self.Wine("msiexec", "/x", Win(newer), "/qn")[0], 0)
        self.assertEqual(self.Entries(), {})
        self.assertFalse(installed.exists())
        parts = [p for p in self.Registry(PATH_KEY, "Path").split(";") if p]
        self.assertEqual(parts, path_before.split(";"))

    def Table(self, name):
        done = Run("msiinfo", "export", self.msi, name)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The column names, their types and the table's key come first.
        return [line.split("\t") for line in done.stdout.decode("utf-8").splitlines()[3:]]

    def test_the_tables(self):
        if shutil.which("msiinfo") is None:
            self.fail("msiinfo is not installed (scripts/deps.sh installs msitools)")
        properties = dict(self.Table("Property"))
        self.assertEqual(
            (properties["ProductName"], properties["ProductVersion"], properties["Manufacturer"]),
            ("Latchsweep", VERSION, "The Latchsweep developers"),
        )
        self.assertEqual(properties["ALLUSERS"], "1")
        # The entry in Settings, Apps: help and about links, no Modify button,
        # and the install location, set once the folders are known.
        self.assertRegex(properties["ARPHELPLINK"], r"^https://\S+$")
        self.assertRegex(properties["ARPURLINFOABOUT"], r"^https://\S+$")
        self.assertEqual(properties["ARPNOMODIFY"], "1")
        self.assertIn(
            ["SetArpInstallLocation", "51", "ARPINSTALLLOCATION", "[INSTALLDIR]"],
            [[row[0], str(int(row[1]) & 0x3F), *row[2:4]] for row in self.Table("CustomAction")],
        )
        # Every build is a product of its own, which replaces an installed
        # Latchsweep up to its own version, included (0x200), and detects a
        # newer one (2) to refuse a downgrade.
        upgrade = properties["UpgradeCode"]
        self.assertEqual(
            sorted((row[1], row[2], int(row[4]), row[6]) for row in self.Table("Upgrade")
                   if row[0].upper() == upgrade.upper()),
            [("", VERSION, 0x201, "WIX_UPGRADE_DETECTED"), (VERSION, "", 2, "WIX_DOWNGRADE_DETECTED")],
        )
        summary = Run("msiinfo", "suminfo", self.msi).stdout.decode("utf-8")
        self.assertRegex(summary, r"(?m)^Template: x64;1033$")
        self.assertEqual(
            sorted(row[:3] for row in self.Table("Directory")),
            [
                ["INSTALLDIR", "ProgramFiles64Folder", "Latchsweep"],
                ["ProgramFiles64Folder", "TARGETDIR", "."],
                ["TARGETDIR", "", "SourceDir"],
            ],
        )
        self.assertEqual(
            [(row[1], row[2], row[4]) for row in self.Table("File")],
            [("Program", "Latchsweep.exe", VERSION + ".0")],
        )
        self.assertEqual(self.Table("MsiFileHash"), [])
        # Beside it, its digest as sha256sum writes it.
        self.assertEqual(
            Path(str(self.msi) + ".sha256").read_text(),
            f"{hashlib.sha256(self.msi.read_bytes()).hexdigest()}  {self.msi.name}\n",
        )
        # Root 2: HKEY_LOCAL_MACHINE.
        entry = '"[INSTALLDIR]Latchsweep.exe" "%1" --pause'
        self.assertEqual(
            sorted(row[1:] for row in self.Table("Registry")),
            sorted(
                row
                for kind in ENTRY_KEYS
                for row in (
                    [
                        "2",
                        f"Software\\Classes\\{kind}\\shell\\Latchsweep",
                        "",
                        "What is holding this?",
                        "ExplorerEntry",
                    ],
                    [
                        "2",
                        f"Software\\Classes\\{kind}\\shell\\Latchsweep\\command",
                        "",
                        entry,
                        "ExplorerEntry",
                    ],
                )
            ),
        )
        self.assertEqual(
            self.Table("Environment"), [["PathEntry", "=-*Path", "[~];[INSTALLDIR]", "Program"]]
        )
        sequence = {row[0]: int(row[2]) for row in self.Table("InstallExecuteSequence")}
        self.assertLess(sequence["InstallFiles"], sequence["WriteEnvironmentStrings"])
        self.assertLess(sequence["RemoveEnvironmentStrings"], sequence["InstallFiles"])
        self.assertLess(sequence["WriteRegistryValues"], sequence["InstallFinalize"])
        self.assertLess(sequence["CostFinalize"], sequence["SetArpInstallLocation"])
        self.assertLess(sequence["SetArpInstallLocation"], sequence["InstallValidate"])

    def test_install_use_from_explorer_and_uninstall(self):
        folder = Path(tempfile.mkdtemp(prefix="latchsweep-msi-")).resolve()
        self.addCleanup(Run, "rm", "-rf", folder)
        installed = self.prefix / "drive_c" / "Program Files" / "Latchsweep"
        path_before = self.Registry(PATH_KEY, "Path")
        self.assertIsNotNone(path_before)

        self.assertEqual(self.Wine("msiexec", "/i", Win(self.msi), "/qn")[0], 0)
        self.assertEqual(Files(installed), ["Latchsweep.exe"])
        # The installer's registry writes can reach another process of the
        # prefix a moment after msiexec has returned, on a busy machine.
        first = f"HKLM\\Software\\Classes\\{ENTRY_KEYS[0]}\\shell\\Latchsweep"
        deadline = time.monotonic() + RUN_LIMIT
        while self.Registry(first) is None and time.monotonic() < deadline:
            time.sleep(0.5)
        for kind in ENTRY_KEYS:
            key = f"HKLM\\Software\\Classes\\{kind}\\shell\\Latchsweep"
            self.assertEqual(self.Registry(key), "What is holding this?")
            self.assertEqual(self.Registry(key + "\\command"), ENTRY_COMMAND)
        self.assertEqual(
            self.Registry(PATH_KEY, "Path"), path_before + ";C:\\Program Files\\Latchsweep\\"
        )
        # Its entry in Settings, Apps.
        entry = self.Entries()[self.ProductCode(self.msi)]
        self.assertEqual(
            {name: entry.get(name) for name in (
                "DisplayVersion", "Publisher", "InstallLocation", "NoModify")},
            {
                "DisplayVersion": VERSION,
                "Publisher": "The Latchsweep developers",
                "InstallLocation": "C:\\Program Files\\Latchsweep\\",
                "NoModify": "0x1",
            },
        )
        self.assertRegex(entry["HelpLink"], r"^https://\S+$")
        self.assertRegex(entry["URLInfoAbout"], r"^https://\S+$")
        # On PATH: a console finds the program by its name.
        self.assertEqual(
            self.Wine("cmd", "/d", "/c", "Latchsweep.exe --version")[:2],
            (0, f"Latchsweep {VERSION}\r\n"),
        )

        # A held file whose folder and name carry what cmd would read as
        # commands or escapes outside quotes.
        held_folder = folder / "a b&c (x)"
        held_folder.mkdir()
        # A set variable's name between percent signs stays part of the name:
        # no shell stands between the entry and the program.
        held = held_folder / "r&d ^ %PATH% ä.txt"
        held.write_text("held\n")
        holder = subprocess.Popen(
            [WINE, str(self.holder), "--open", Win(held)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=self.env, cwd=tempfile.gettempdir(),
        )
        self.addCleanup(holder.wait, RUN_LIMIT)
        self.addCleanup(holder.kill)
        pid = int(holder.stdout.readline())
        account = self.Wine(self.holder, "--account")[1].strip()
        record = (
            f"Pid={pid} Name=LockHolder.exe User={account}\r\n"
            f"  Exe: {Win(self.holder)}\r\n"
            f"  Locks: {Win(held)}\r\n"
        )
        # The entry of a file and of a folder: the console shows the holder
        # and the question; "n" keeps it, and the window stays until Enter.
        for kind, item in (("*", held), ("Directory", held_folder)):
            with self.subTest(kind=kind):
                code, out, err = self.Wine(self.entry, kind, Win(item), stdin=b"n\r\n\r\n")
                self.assertEqual((code, out, err), (
                    3,
                    record + "\r\nAbout to kill 1 processes to unlock.\r\nContinue? (y/N): "
                    "Cancelled.\r\n",
                    "\r\nPress Enter to close this window.",
                ))
        self.assertIsNone(holder.poll())
        holder.stdin.write(b"exit\n")
        holder.stdin.close()
        holder.wait(RUN_LIMIT)
        holder.stdout.close()

        self.assertEqual(self.Wine("msiexec", "/x", Win(self.msi), "/qn")[0], 0)
        self.assertFalse(installed.exists())
        for kind in ENTRY_KEYS:
            key = f"HKLM\\Software\\Classes\\{kind}\\shell\\Latchsweep"
            self.assertEqual(self.Wine("reg", "query", key)[0], 1, key)
        # Wine's installer leaves the separator it added; the parts are as
        # before.
        parts = [part for part in self.Registry(PATH_KEY, "Path").split(";") if part]
        self.assertEqual(parts, path_before.split(";"))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--linux-build", default=str(ROOT / "build" / "linux"))
    parser.add_argument("--windows-build", default=str(ROOT / "build" / "windows"))
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
