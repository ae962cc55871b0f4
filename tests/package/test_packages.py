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
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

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
        for code in "01234":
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
        path = f"{self.prefix / 'bin'}:{os.environ['PATH']}"
        env = dict(os.environ, PATH=path, HOME=str(self.prefix))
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
                    "--list -l --yes -y --wait --wait= --gentle --gentle= -g --json --pause"
                    " --version --help -h",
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
        return MakePackage(self, generator, build)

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
            [(row[1], row[2]) for row in self.Table("File")], [("Program", "Latchsweep.exe")]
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
