#!/usr/bin/env python3
"""Writes the winget and Scoop manifests of a release from its Windows zip.

  make-manifests.py --zip Latchsweep-VERSION-win64.zip --url URL [--out DIR]
                    [--homepage URL]

URL is the address the zip is downloaded from. The version and the folder
inside the zip are read from the zip itself, its SHA-256 from its bytes; the
description and the default home page are the project's own (CMakeLists.txt
and cmake/Packaging.cmake). DIR (default: the current folder) receives

  scoop/latchsweep.json
  winget/Latchsweep.Latchsweep.yaml                  the version manifest
  winget/Latchsweep.Latchsweep.installer.yaml        the zip, its hash, the program in it
  winget/Latchsweep.Latchsweep.locale.en-US.yaml     the texts

The winget manifests declare the zip's executable a portable command,
`latchsweep`; Scoop's puts Latchsweep.exe on its PATH as it is.
"""

import argparse
import hashlib
import json
import re
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
IDENTIFIER = "Latchsweep.Latchsweep"
LICENSE = "MIT"
WINGET_SCHEMA = "1.6.0"


def ProjectFacts():
    """The description of the CMake project, who makes it, and the default
    home page."""
    project = (ROOT / "CMakeLists.txt").read_text()
    description = re.search(r'DESCRIPTION "([^"]+)"', project).group(1)
    vendor = re.search(r'set\(LATCHSWEEP_VENDOR "([^"]+)"', project).group(1)
    packaging = (ROOT / "cmake" / "Packaging.cmake").read_text()
    homepage = re.search(r'set\(LATCHSWEEP_HOMEPAGE "([^"]+)"', packaging).group(1)
    return description, vendor, homepage


def Release(zip_path):
    """The zip's top folder, its version, and the path of the program in it."""
    with zipfile.ZipFile(zip_path) as archive:
        names = archive.namelist()
    tops = {name.split("/", 1)[0] for name in names}
    match = len(tops) == 1 and re.fullmatch(r"Latchsweep-([0-9][0-9A-Za-z.+-]*)-win64", tops.pop())
    if not match:
        sys.exit(f"make-manifests.py: {zip_path} is not a Latchsweep-VERSION-win64 zip")
    top = match.group(0)
    if f"{top}/Latchsweep.exe" not in names:
        sys.exit(f"make-manifests.py: {zip_path} holds no {top}/Latchsweep.exe")
    return top, match.group(1)


def Quoted(text):
    """A YAML scalar in double quotes (JSON's string form is one)."""
    return json.dumps(text, ensure_ascii=False)


def Yaml(kind, lines):
    """A winget manifest of the kind: its schema named first, as winget's own are."""
    schema = f"https://aka.ms/winget-manifest.{kind}.{WINGET_SCHEMA}.schema.json"
    return "\n".join([f"# yaml-language-server: $schema={schema}"] + lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zip", required=True, type=Path, help="the release's Windows zip")
    parser.add_argument("--url", required=True, help="the address the zip is downloaded from")
    parser.add_argument("--out", default=Path("."), type=Path, help="the folder to write into")
    parser.add_argument("--homepage", help="the project's home page")
    options = parser.parse_args()

    description, vendor, homepage = ProjectFacts()
    homepage = options.homepage or homepage
    top, version = Release(options.zip)
    digest = hashlib.sha256(options.zip.read_bytes()).hexdigest()

    scoop = {
        "version": version,
        "description": description,
        "homepage": homepage,
        "license": LICENSE,
        "architecture": {
            "64bit": {"url": options.url, "hash": digest, "extract_dir": top},
        },
        "bin": "Latchsweep.exe",
    }
    (options.out / "scoop").mkdir(parents=True, exist_ok=True)
    (options.out / "scoop" / "latchsweep.json").write_text(json.dumps(scoop, indent=4) + "\n")

    common = [
        f"PackageIdentifier: {IDENTIFIER}",
        f"PackageVersion: {Quoted(version)}",
    ]
    winget = {
        f"{IDENTIFIER}.yaml": Yaml(
            "version",
            common
            + [
                "DefaultLocale: en-US",
                "ManifestType: version",
                f"ManifestVersion: {WINGET_SCHEMA}",
            ],
        ),
        f"{IDENTIFIER}.installer.yaml": Yaml(
            "installer",
            common
            + [
                "InstallerType: zip",
                "NestedInstallerType: portable",
                "NestedInstallerFiles:",
                f"  - RelativeFilePath: {Quoted(top + chr(92) + 'Latchsweep.exe')}",
                "    PortableCommandAlias: latchsweep",
                "Installers:",
                "  - Architecture: x64",
                f"    InstallerUrl: {Quoted(options.url)}",
                f"    InstallerSha256: {digest.upper()}",
                "ManifestType: installer",
                f"ManifestVersion: {WINGET_SCHEMA}",
            ],
        ),
        f"{IDENTIFIER}.locale.en-US.yaml": Yaml(
            "defaultLocale",
            common
            + [
                "PackageLocale: en-US",
                f"Publisher: {Quoted(vendor)}",
                "PackageName: Latchsweep",
                f"PackageUrl: {Quoted(homepage)}",
                f"License: {LICENSE}",
                f"ShortDescription: {Quoted(description)}",
                "Moniker: latchsweep",
                "Tags:",
                "  - file-in-use",
                "  - locked-file",
                "  - processes",
                "ManifestType: defaultLocale",
                f"ManifestVersion: {WINGET_SCHEMA}",
            ],
        ),
    }
    (options.out / "winget").mkdir(parents=True, exist_ok=True)
    for name, text in winget.items():
        (options.out / "winget" / name).write_text(text)


if __name__ == "__main__":
    main()
