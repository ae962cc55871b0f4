#!/usr/bin/env python3
"""Writes the winget and Scoop manifests of a release from its Windows zip.

  make-manifests.py --zip Latchsweep-VERSION-win64.zip --url URL [--out DIR]
                    [--homepage URL] [--releases URL]

URL is the address the zip is downloaded from; it holds the version, which
Scoop's autoupdate replaces to find a later release's zip (and its .sha256
beside it). --releases is the page that links every release's zip, where
Scoop's checkver looks for the latest version (default: the home page). The
version and the folder
inside the zip are read from the zip itself, its SHA-256 from its bytes; the
description and the default home page are the project's own (CMakeLists.txt
and cmake/Packaging.cmake). DIR (default: the current folder) receives

  scoop/latchsweep.json
  winget/Latchsweep.Latchsweep.yaml                  the version manifest
  winget/Latchsweep.Latchsweep.installer.yaml        the zip, its hash, the program in it
  winget/Latchsweep.Latchsweep.locale.en-US.yaml     the texts

The winget manifests declare the zip's executable a portable command,
`latchsweep`; Scoop's puts Latchsweep.exe on its PATH as it is. The YAML is
written by PyYAML (Debian's python3-yaml).
"""

import argparse
import hashlib
import json
import re
import sys
import zipfile
from pathlib import Path

import yaml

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


def Yaml(kind, manifest):
    """A winget manifest of the kind: its schema named first, as winget's own
    are, then its members in the order given."""
    schema = f"https://aka.ms/winget-manifest.{kind}.{WINGET_SCHEMA}.schema.json"
    body = yaml.safe_dump(
        {**manifest, "ManifestType": kind, "ManifestVersion": WINGET_SCHEMA},
        sort_keys=False, allow_unicode=True, default_flow_style=False,
    )
    return f"# yaml-language-server: $schema={schema}\n{body}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zip", required=True, type=Path, help="the release's Windows zip")
    parser.add_argument("--url", required=True, help="the address the zip is downloaded from")
    parser.add_argument("--out", default=Path("."), type=Path, help="the folder to write into")
    parser.add_argument("--homepage", help="the project's home page")
    parser.add_argument("--releases", help="the page that links every release's zip")
    options = parser.parse_args()

    description, vendor, homepage = ProjectFacts()
    homepage = options.homepage or homepage
    top, version = Release(options.zip)
    digest = hashlib.sha256(options.zip.read_bytes()).hexdigest()
    if version not in options.url:
        sys.exit(f"make-manifests.py: the URL holds no version {version}: {options.url}")

    scoop = {
        "version": version,
        "description": description,
        "homepage": homepage,
        "license": LICENSE,
        "architecture": {
            "64bit": {"url": options.url, "hash": digest, "extract_dir": top},
        },
        "bin": "Latchsweep.exe",
        # A later release: its version from the releases page, its zip where
        # this one is with the version replaced, its hash from the .sha256
        # published beside the zip.
        "checkver": {
            "url": options.releases or homepage,
            "regex": r"Latchsweep-([\d.]+)-win64\.zip",
        },
        "autoupdate": {
            "architecture": {
                "64bit": {
                    "url": options.url.replace(version, "$version"),
                    "extract_dir": top.replace(version, "$version"),
                },
            },
            "hash": {"url": "$url.sha256"},
        },
    }
    (options.out / "scoop").mkdir(parents=True, exist_ok=True)
    (options.out / "scoop" / "latchsweep.json").write_text(json.dumps(scoop, indent=4) + "\n")

    common = {"PackageIdentifier": IDENTIFIER, "PackageVersion": version}
    winget = {
        f"{IDENTIFIER}.yaml": Yaml("version", {**common, "DefaultLocale": "en-US"}),
        f"{IDENTIFIER}.installer.yaml": Yaml(
            "installer",
            {
                **common,
                "InstallerType": "zip",
                "NestedInstallerType": "portable",
                "NestedInstallerFiles": [
                    {
                        "RelativeFilePath": top + "\\Latchsweep.exe",
                        "PortableCommandAlias": "latchsweep",
                    }
                ],
                "Installers": [
                    {
                        "Architecture": "x64",
                        "InstallerUrl": options.url,
                        "InstallerSha256": digest.upper(),
                    }
                ],
            },
        ),
        f"{IDENTIFIER}.locale.en-US.yaml": Yaml(
            "defaultLocale",
            {
                **common,
                "PackageLocale": "en-US",
                "Publisher": vendor,
                "PackageName": "Latchsweep",
                "PackageUrl": homepage,
                "License": LICENSE,
                "ShortDescription": description,
                "Moniker": "latchsweep",
                "Tags": ["file-in-use", "locked-file", "processes"],
            },
        ),
    }
    (options.out / "winget").mkdir(parents=True, exist_ok=True)
    for name, text in winget.items():
        (options.out / "winget" / name).write_text(text)


if __name__ == "__main__":
    main()
