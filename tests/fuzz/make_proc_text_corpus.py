#!/usr/bin/env python3
"""Writes the seed inputs of the /proc text fuzz target into tests/fuzz/corpus/proc_text.

Each seed is one case of the input layout that ProcTextFuzz.cpp describes:
a case byte, then either the fields the target writes as the kernel would,
or a text as the kernel wrote it, with the odd names other processes can
give it. Run it again whenever that layout changes. The inputs named found-*
are those that once found a fault; they stay as they are.
"""

from pathlib import Path

from make_corpus import WriteCorpus

CORPUS = Path(__file__).resolve().parent / "corpus" / "proc_text"

STAT, STAT_RAW, STATUS, STATUS_RAW, MAPS, MAPS_RAW = 0, 1, 2, 3, 4, 5
MOUNT, MOUNT_RAW, TEXT, LINES, CGROUP, CGROUP_RAW = 6, 7, 8, 9, 10, 11
LOCK, SYSTEM_RAW = 12, 13


def Number(value, width):
    return value.to_bytes(width, "big")


def Bytes(data):
    """Counted bytes, as Reader::Bytes reads them."""
    assert len(data) < 256
    return bytes([len(data)]) + data


def Seeds():
    yield "stat-plain", bytes([STAT]) + Number(1234, 4) + Bytes(b"bash") + bytes(
        [1]) + Number(0x400100, 4) + Number(3, 2) + Number(987654, 8) + bytes([30])
    yield "stat-odd-command", bytes([STAT]) + Number(4194304, 4) + Bytes(
        b"a) R 1 (b\n) c") + bytes([0]) + Number(0x00200040, 4) + Number(1, 2) + Number(
        2**64 - 1, 8) + bytes([0])
    yield "stat-raw", bytes([STAT_RAW]) + (
        b"77 (x (y) z) S 1 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 5000 "
        b"10000000 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n")
    yield "stat-raw-newline-command", bytes([STAT_RAW]) + (
        b"5 (new\nline) S 1 5 5 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 42\n")
    yield "status", bytes([STATUS]) + Bytes(b"odd\nname\\") + Number(1000, 4) + Number(
        0, 4) + bytes([2]) + Bytes(b"Tgid:\t12") + Bytes(b"Pid:\t12") + Number(1000, 4) + Number(
        1000, 4)
    yield "status-raw", bytes([STATUS_RAW]) + (
        b"Name:\tcat\nUmask:\t0022\nState:\tR (running)\nTgid:\t9\nNgid:\t0\nPid:\t9\n"
        b"PPid:\t1\nTracerPid:\t0\nUid:\t1000\t0\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n")
    yield "maps-file", bytes([MAPS]) + Number(0x7F0000, 6) + bytes([0, 1, 0, 0]) + Number(
        8, 2) + Number(1, 3) + Number(131077, 8) + bytes([4]) + Bytes(b"usr/lib/libc.so.6")
    yield "maps-deleted-newline", bytes([MAPS]) + Number(0x55, 6) + bytes([0, 0, 0, 1]) + Number(
        0xFD, 2) + Number(0x10, 3) + Number(42, 8) + bytes([3]) + Bytes(b"tmp/a b\nc (x)")
    yield "maps-memfd", bytes([MAPS]) + Number(0x1, 6) + bytes([0, 0, 1, 1]) + Number(
        0, 2) + Number(1, 3) + Number(7, 8) + bytes([2]) + Bytes(b"buf")
    yield "maps-raw", bytes([MAPS_RAW]) + (
        b"7f1c2a000000-7f1c2a022000 r--p 00000000 fd:01 1835124"
        b"                    /usr/lib/x86_64-linux-gnu/a\\012b (deleted)")
    yield "maps-raw-anonymous", bytes([MAPS_RAW]) + b"7ffd1000-7ffd2000 rw-p 00000000 00:00 0 "
    yield "mount", bytes([MOUNT]) + Number(8, 2) + Number(1, 3) + Bytes(b"a b\tc") + Bytes(
        b"mnt/x\\y\nz") + Number(36, 2) + Number(35, 2)
    yield "mount-raw", bytes([MOUNT_RAW]) + (
        b"36 35 98:0 /mnt1 /mnt\\040two rw,noatime master:1 - ext3 /dev/root rw,errors=continue")
    yield "text", bytes([TEXT]) + Bytes(b"ab") + Bytes(
        "Zoë 日本 🙂".encode() + b"\xff\xc3\x28\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82") + bytes(
        [4]) + Number(0xDC80, 4) + Number(0xD800, 4) + Number(0x110000, 4) + Number(0x41, 4)
    yield "lines", bytes([LINES]) + b"one\n\nthree\nno end"
    # a container scope, then a service below a user's manager, named=systemd
    yield "cgroup", bytes([CGROUP, 0x1 | 3 << 1 | 0x10]) + Bytes(b"0123abcd") + Bytes(
        b"user.slice") + bytes([0]) + Bytes(b"user-1000") + bytes([0x20 | 1]) + Bytes(
        b"a:b \xff") + bytes([1])
    yield "cgroup-raw", bytes([CGROUP_RAW]) + (
        b"1:name=systemd,cpu:/\n12:pids:/system.slice/x.service\n"
        b"9:name=systemd:/system.slice/demo.service/sub\n0::/kubepods/burstable/pod1/c0ffee\n")
    yield "lock-posix-range", bytes([LOCK, 0x1 | 0x04 | 0x10]) + Number(0xFE, 2) + Number(
        0, 3) + Number(1122731, 8) + Number(10, 8) + Number(4, 4) + bytes([0]) + Number(6511, 3)
    yield "lock-ofd-to-end", bytes([LOCK, 0x2 | 0x08]) + Number(0x103, 2) + Number(
        0x0A, 3) + Number(77, 8) + Number(200, 8) + Number(0, 4) + bytes([2])
    yield "system-raw", bytes([SYSTEM_RAW]) + (
        b"lock:\t1: FLOCK  ADVISORY  WRITE 6511 fe:00:1122730 0 EOF\n"
        b"3: -> POSIX  ADVISORY  WRITE 9 00:1a:5 0 EOF\n"
        b"/swap\\040file                         file\t\t16380\t\t0\t\t-1\n"
        b"UserFiles:\t2\n    0: /a b\\012c\n    1: <none>\nUserBufs:\t0\n"
        b"enabled\ninterpreter /usr/bin/qemu\nflags: F\n"
        b"rw,lowerdir=/l\\134:1::/d,upperdir=/u,workdir=/w\n7:3\n")


def main():
    WriteCorpus(CORPUS, Seeds())


if __name__ == "__main__":
    main()
