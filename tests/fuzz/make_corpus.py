#!/usr/bin/env python3
"""Writes the seed inputs of the snapshot fuzz target into tests/fuzz/corpus/snapshot.

Each seed is a world in the input layout that SnapshotFuzz.cpp describes:
processes with handles and modules, scripted replies, and a snapshot whose
entries name those handles, so that the fuzzer starts from inputs that reach
deep into the walk. Run it again whenever that layout changes. The inputs
named found-* are those that once found a fault; they stay as they are.
"""

import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus" / "snapshot"

WINDOWS, LINUX, PADDED, FIRST_BUFFER = 0, 1, 2, 4
MISMATCH, SUCCESS, DENIED = 0, 1, 2
DISK, DIRECTORY, PIPE, CHAR = 0, 1, 2, 3
NOT_COPYABLE, NAME_UNREADABLE = 4, 8
# Refusal bits and image choices of a process.
NO_SCAN, NO_MODULES, NO_TOKEN, UNKNOWN_ACCOUNT = 1, 2, 4, 8
IMAGE_INSIDE, IMAGE_ELSEWHERE, IMAGE_NONE, IMAGE_LONG = 0x00, 0x10, 0x20, 0x30
# How a process's modules are also mapped as views, and named.
VIEWS_DOS, VIEWS_VOLUME, VIEWS_OTHER_VOLUME = 0x40, 0x80, 0xC0
# Entries of the path table (Windows / Linux).
HIT, HIT_OTHER_CASE, FOLDER, INSIDE, NEIGHBOUR, SHARE, LONG = 0, 1, 2, 3, 4, 5, 11
NON_ASCII = 12


def Text(text, inside=False):
    """A path byte for free text, then its UTF-16 units."""
    units = text.encode("utf-16-le")
    count = len(units) // 2
    assert count < 64
    return bytes([0x80 | (0x40 if inside else 0) | count]) + units


def Choice(choice):
    """A table index, or free text made by Text."""
    return choice if isinstance(choice, bytes) else bytes([choice])


def Process(pid, refusals=0, handles=(), modules=()):
    data = bytes([pid, refusals, len(handles)])
    for kind, path in handles:
        data += bytes([kind]) + Choice(path)
    data += bytes([len(modules)])
    for path in modules:
        data += Choice(path)
    return data


FILE_TYPE, EVENT_TYPE = 37, 16
# The file handle the scan holds while it takes the snapshot, in a run whose
# target resolved through an opened handle: the fake's third handle.
OWN_FILE = 0x108


def Snapshot(entries, count=None):
    """SYSTEM_HANDLE_INFORMATION_EX with one entry per (pid, handle value),
    or (pid, handle value, object type index); the index is that of File
    objects unless given."""
    data = struct.pack("<QQ", len(entries) if count is None else count, 0)
    for pid, handle, *kind in entries:
        kernel_address = 0xFFFF800000000000 + handle
        index = kind[0] if kind else FILE_TYPE
        data += struct.pack("<QQQIHHII", kernel_address, pid, handle, 0x12019F, 0, index, 0, 0)
    return data


def Seed(rules, target, processes, snapshot, replies=()):
    data = bytes([rules]) + Choice(target) + bytes([len(replies)])
    for status, length in replies:
        data += bytes([status]) + length.to_bytes(3, "little")
    data += bytes([len(processes)]) + b"".join(processes) + snapshot
    return data


# Entries of the target table (Windows / Linux).
FOLDER_TARGET, FILE_TARGET, SHARE_TARGET, SHORT_NAME_TARGET = 0, 2, 5, 7
LINUX_FOLDER_TARGET, LINUX_FILE_TARGET = 1, 2


def Seeds():
    editor = Process(
        10,
        IMAGE_ELSEWHERE,
        [(DISK, HIT), (PIPE, 8), (DIRECTORY, FOLDER), (DISK, HIT_OTHER_CASE), (DISK, NEIGHBOUR)],
        [HIT, INSIDE],
    )
    tool = Process(
        20, IMAGE_INSIDE, [(DISK, INSIDE), (DISK | NOT_COPYABLE, HIT)], [LONG, NON_ASCII]
    )
    locked = Process(30, NO_SCAN | NO_TOKEN, [(DISK, HIT)])
    module_only = Process(40, IMAGE_LONG | UNKNOWN_ACCOUNT, [], [HIT, Text("C:\\Data\\m.dll")])
    itself = Process(7, 0, [(DIRECTORY, FOLDER)])  # the scanning process
    odd = Process(
        50,
        NO_MODULES,
        [
            (DISK, SHARE),
            (DISK | NAME_UNREADABLE, HIT),
            (DISK, LONG),
            (CHAR, HIT),
            (DISK, Text("x\u00eb", inside=True)),
        ],
    )
    everyone = [editor, tool, locked, module_only, itself, odd]
    walk = [
        (10, 4), (0, 4), (20, 4), (30, 4), (10, 8), (10, 12), (7, 4), (20, 8), (10, 16),
        (50, 4), (50, 8), (50, 12), (50, 16), (50, 20), (10, 20), (99, 4), (10, 24),
    ]
    full = Snapshot(walk)
    # The scan's own file handle tells the File type; two entries of another
    # type are passed over uncopied, one of them a handle onto the target.
    typed = Snapshot(
        [(7, 0x104, 7), (10, 4, EVENT_TYPE), (7, OWN_FILE)] + walk[1:] + [(50, 24, EVENT_TYPE)]
    )

    def Windows(target, snapshot=full, rules=0, replies=()):
        return Seed(WINDOWS | rules, target, everyone, snapshot, replies)

    yield "folder", Windows(FOLDER_TARGET)
    yield "file", Windows(FILE_TARGET)
    yield "type-filter", Windows(FOLDER_TARGET, typed)
    yield "short-name-target", Windows(SHORT_NAME_TARGET)
    yield "share-target", Windows(SHARE_TARGET)
    yield "free-text-target", Windows(Text("C:\\D"))
    yield "count-beyond-buffer", Windows(FOLDER_TARGET, Snapshot(walk, count=2**64 - 1))
    # A buffer whose last partial entry ends inside the process id field: a
    # walk one entry too far reads past the buffer.
    yield "count-beyond-odd-buffer", Windows(
        FOLDER_TARGET, Snapshot(walk, count=2**64 - 1), replies=[(MISMATCH, 5)]
    )
    yield "count-short", Windows(FOLDER_TARGET, Snapshot(walk, count=3))
    yield "cut-entry", Windows(FOLDER_TARGET, full[: 16 + 40 * 2 + 12])
    yield "header-only", Windows(FOLDER_TARGET, full[:9])
    yield "grows", Windows(FOLDER_TARGET, replies=[(MISMATCH, 40), (MISMATCH, 0)])
    yield "scripted-success", Windows(FOLDER_TARGET, replies=[(SUCCESS, 0)])
    yield "denied", Windows(FOLDER_TARGET, replies=[(MISMATCH, 100), (DENIED, 0)])
    yield "system-asks-for-more", Windows(FOLDER_TARGET, rules=PADDED)
    yield "first-buffer", Windows(FOLDER_TARGET, Snapshot(walk, count=2**32), FIRST_BUFFER)
    yield "first-buffer-too-small", Windows(FILE_TARGET, rules=FIRST_BUFFER | PADDED)
    # C:\Data\sub\b.txt is another name of C:\Data\a.txt.
    linked = Process(20, IMAGE_ELSEWHERE, [(DISK, INSIDE), (DISK, NEIGHBOUR)], [INSIDE])
    yield "hard-link", Seed(WINDOWS, FILE_TARGET, [linked, editor], full)
    viewers = [
        editor,
        Process(60, IMAGE_ELSEWHERE | VIEWS_VOLUME, [], [Text("C:\\Data\\v.bin"), HIT,
                                                         Text("C:\\Other\\w.bin")]),
        Process(61, IMAGE_ELSEWHERE | VIEWS_DOS, [], [HIT, INSIDE, Text("C:\\Data\\v.bin")]),
        Process(62, IMAGE_ELSEWHERE | VIEWS_OTHER_VOLUME, [], [Text("C:\\Data\\v.bin")]),
        # Found through its view alone: the module's own name is on X:.
        Process(63, IMAGE_ELSEWHERE | VIEWS_VOLUME, [], [Text("X:\\Data\\only.bin")]),
    ]
    yield "mapped-views", Seed(WINDOWS, FOLDER_TARGET, viewers, full)
    yield "linux-folder", Seed(LINUX, LINUX_FOLDER_TARGET, everyone, full)
    yield "linux-file", Seed(LINUX, LINUX_FILE_TARGET, everyone, Snapshot(walk, count=2**40))


def WriteCorpus(corpus, seeds):
    """Writes the seeds into the corpus folder anew; the found-* inputs stay."""
    corpus.mkdir(parents=True, exist_ok=True)
    for old in corpus.iterdir():
        if not old.name.startswith("found-"):
            old.unlink()
    for name, data in seeds:
        (corpus / name).write_bytes(data)


def main():
    WriteCorpus(CORPUS, Seeds())


if __name__ == "__main__":
    main()
