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
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
VERSION = re.search(
    r"project\(Latchsweep VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()
).group(1)
OPTIONS = None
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


class Installed(unittest.TestCase):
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
                "share/fish/vendor_completions.d/latchsweep.fish",
                "share/man/man1/latchsweep.1.gz",
                "share/zsh/vendor-completions/_latchsweep",
            ],
        )
        version = Run(self.prefix / "bin" / "latchsweep", "--version")
        self.assertEqual((version.returncode, version.stdout), (0, f"Latchsweep {VERSION}\n".encode()))
        self.assertEqual(
            (self.prefix / "share/doc/latchsweep/copyright").read_bytes(),
            (ROOT / "LICENSE").read_bytes(),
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
                "EXIT STATUS",
                "EXAMPLES",
                "SEE ALSO",
            ],
        )
        words = " ".join(text.split())
        self.assertIn("NAME latchsweep - list the processes that hold a file or folder", words)
        for option in ("-l, --list", "-y, --yes", "--json", "--version", "-h, --help"):
            self.assertRegex(text, r"\n       " + re.escape(option) + r"\b", option)
        for code in "0123":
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

    def Complete(self, shell, *script):
        """Runs a script in the shell, with the installed program first on PATH."""
        env = dict(os.environ, PATH=f"{self.prefix / 'bin'}:{os.environ['PATH']}", HOME=str(self.prefix))
        return Run(shell, "-c", "\n".join(script), env=env)

    def test_the_completions_load_in_bash_zsh_and_fish(self):
        bash = self.prefix / "share/bash-completion/completions/latchsweep"
        done = self.Complete(
            "bash",
            f"source {shlex.quote(str(bash))}",
            "complete -p latchsweep",
            "COMP_WORDS=(latchsweep --js); COMP_CWORD=1; _latchsweep; echo ${COMPREPLY[*]}",
            "COMP_WORDS=(latchsweep -); COMP_CWORD=1; _latchsweep; echo ${COMPREPLY[*]}",
        )
        self.assertEqual(
            (done.returncode, done.stdout.decode().splitlines()),
            (
                0,
                [
                    "complete -F _latchsweep latchsweep",
                    "--json",
                    "--list -l --yes -y --wait --wait= --gentle --gentle= -g --json --version --help -h",
                ],
            ),
            done.stderr,
        )
        for shell in ("zsh", "fish"):
            if shutil.which(shell) is None:
                self.fail(f"{shell} is not installed (scripts/deps.sh installs it)")
        zsh = self.prefix / "share/zsh/vendor-completions"
        done = self.Complete(
            "zsh",
            f"fpath=({shlex.quote(str(zsh))} $fpath)",
            "autoload -Uz compinit && compinit -u -D",
            "print -r -- ${_comps[latchsweep]}",
        )
        self.assertEqual((done.returncode, done.stdout), (0, b"_latchsweep\n"), done.stderr)
        self.assertEqual(Run("zsh", "-n", zsh / "_latchsweep").returncode, 0)
        fish = self.prefix / "share/fish/vendor_completions.d"
        done = self.Complete(
            "fish",
            f"set fish_complete_path {shlex.quote(str(fish))} $fish_complete_path",
            "complete -C'latchsweep --js'",
        )
        self.assertEqual(
            (done.returncode, done.stdout),
            (0, b"--json\tWrite the result as one JSON document\n"),
            done.stderr,
        )


class Packages(unittest.TestCase):
    def Make(self, generator, build):
        out = Path(tempfile.mkdtemp(prefix="latchsweep-package-"))
        self.addCleanup(Run, "rm", "-rf", out)
        done = Run(
            OPTIONS.cpack, "-G", generator, "--config", Path(build) / "CPackConfig.cmake", "-B", out
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        made = [p for p in out.iterdir() if p.suffix in (".deb", ".rpm", ".zip")]
        self.assertEqual(len(made), 1, made)
        return made[0]

    def test_the_debian_package(self):
        deb = self.Make("DEB", OPTIONS.linux_build)
        architecture = Run("dpkg", "--print-architecture").stdout.decode().strip()
        self.assertEqual(deb.name, f"latchsweep_{VERSION}_{architecture}.deb")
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
                "./usr/share/fish/vendor_completions.d/latchsweep.fish",
                "./usr/share/man/man1/latchsweep.1.gz",
                "./usr/share/zsh/vendor-completions/_latchsweep",
            ],
        )
        self.assertRegex(listing.stdout.decode(), r"(?m)^-rwxr-xr-x root/root .* \./usr/bin/latchsweep$")
        fields = {}
        for name in (
            "Package", "Version", "Architecture", "Maintainer", "Homepage", "Description", "Depends"
        ):
            fields[name] = Run("dpkg-deb", "-f", deb, name).stdout.decode().rstrip("\n")
        self.assertEqual(fields["Package"], "latchsweep")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], architecture)
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        summary, *long = fields["Description"].splitlines()
        self.assertEqual(summary, "lists the processes that hold a file or folder, and ends them")
        self.assertGreaterEqual(len(long), 3)
        self.assertTrue(all(line.startswith(" ") for line in long))
        self.assertIn("libc6", fields["Depends"])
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
        # What it unpacks runs.
        root = Path(tempfile.mkdtemp(prefix="latchsweep-unpacked-"))
        self.addCleanup(Run, "rm", "-rf", root)
        self.assertEqual(Run("dpkg-deb", "-x", deb, root).returncode, 0)
        version = Run(root / "usr/bin/latchsweep", "--version")
        self.assertEqual(version.stdout, f"Latchsweep {VERSION}\n".encode())

    def test_the_rpm_package(self):
        if shutil.which("rpm") is None:
            self.fail("rpm is not installed (scripts/deps.sh installs it)")
        package = self.Make("RPM", OPTIONS.linux_build)
        machine = os.uname().machine
        self.assertEqual(package.name, f"latchsweep-{VERSION}-1.{machine}.rpm")
        listing = Run("rpm", "-qlp", package)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(
            listing.stdout.decode().splitlines(),
            [
                "/usr/bin/latchsweep",
                "/usr/share/bash-completion/completions/latchsweep",
                "/usr/share/doc/latchsweep",
                "/usr/share/doc/latchsweep/changelog.gz",
                "/usr/share/doc/latchsweep/copyright",
                "/usr/share/fish/vendor_completions.d/latchsweep.fish",
                "/usr/share/man/man1/latchsweep.1.gz",
                "/usr/share/zsh/vendor-completions/_latchsweep",
            ],
        )
        fields = Run(
            "rpm", "-qp", "--queryformat", "%{NAME} %{VERSION} %{LICENSE} %{URL}\n", package
        ).stdout.decode()
        self.assertRegex(fields, rf"^latchsweep {re.escape(VERSION)} MIT https://\S+\n$")

    def test_the_windows_zip(self):
        if not (Path(OPTIONS.windows_build) / "CPackConfig.cmake").is_file():
            self.fail(f"configure and build the windows preset first: {OPTIONS.windows_build}")
        archive = self.Make("ZIP", OPTIONS.windows_build)
        top = f"Latchsweep-{VERSION}-win64"
        self.assertEqual(archive.name, top + ".zip")
        with zipfile.ZipFile(archive) as package:
            self.assertEqual(
                sorted(package.namelist()),
                [f"{top}/LICENSE", f"{top}/Latchsweep.exe", f"{top}/README.md"],
            )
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
