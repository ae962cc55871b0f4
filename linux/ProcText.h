// The text that the kernel writes about other processes, taken apart. Other
// processes shape much of it (a command name, a file name, a mount point
// can hold spaces, parentheses, newlines and any byte), so every
// reading of it is here, in pure functions: each takes the text as it was
// read and returns a plain record, reads nothing else, and accepts any input
// without reading past it. A record whose `valid` is false means the text did
// not have the expected form; its other fields are then unspecified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lnx {

// /proc/PID/stat (or /proc/PID/task/TID/stat): one line,
//   PID (COMMAND) STATE PPID(4) PGRP(5) SESSION(6) TTY_NR(7) ... FLAGS(9) ... NUM_THREADS(20) ...
//   STARTTIME(22) ...
// COMMAND may hold anything, ")" and newlines included, so the fields after
// it are found after the last ")" of the text.
struct StatRecord {
    bool valid = false;
    std::uint32_t pid = 0;
    std::string_view command; // between the first "(" and the last ")"
    char state = '\0';
    std::uint32_t parentPid = 0; // field 4: 0 for a process with no parent
    std::uint32_t group = 0;     // field 5: its process group
    std::uint32_t session = 0;   // field 6: its session
    std::uint32_t terminal = 0;  // field 7: its controlling terminal's device (0: none)
    std::uint64_t flags = 0;     // field 9; PF_KTHREAD marks a kernel thread
    std::uint64_t threads = 0;   // field 20
    std::uint64_t startTime = 0; // field 22, clock ticks after boot
};
StatRecord ParseStat(std::string_view text);

constexpr std::uint64_t kKernelThreadFlag = 0x00200000; // PF_KTHREAD

// The Uid: line of /proc/PID/status: "Uid:\tREAL\tEFFECTIVE\tSAVED\tFS".
struct StatusIds {
    bool valid = false;
    std::uint32_t realUid = 0;
    std::uint32_t effectiveUid = 0;
};
StatusIds ParseStatusUid(std::string_view status);

// One line of /proc/PID/maps, without its line end:
//   ADDRESS PERMS OFFSET MAJOR:MINOR INODE [PATH]
// MAJOR and MINOR are hexadecimal. The path is the rest of the line after
// the blanks that follow the inode, as the kernel wrote it: a newline inside
// a name appears as \012 (see MapsPath), a deleted file ends in " (deleted)",
// and memory that is no file has inode 0 and a name such as [heap] or none.
struct MapsLine {
    bool valid = false;
    std::string_view range; // ADDRESS, START-END: its name in /proc/PID/map_files
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint64_t inode = 0;
    std::string_view path; // a view into the line, still escaped
};
MapsLine ParseMapsLine(std::string_view line);
// A maps path with its escapes undone: \012 becomes a newline. (The kernel
// escapes nothing else, not even a backslash, so a name that holds the four
// characters \012 reads back as a newline too.)
std::string MapsPath(std::string_view escaped);

// The line of text that starts at `at`, without its line end, and moves `at`
// past it; the last line may lack its line end.
std::string_view NextLine(std::string_view text, std::size_t& at);

// One line of /proc/self/mountinfo, without its line end:
//   ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [TAGS...] - TYPE SOURCE ...
// ROOT (the folder of the filesystem that is mounted) and MOUNT_POINT are
// written with space, tab, newline and backslash as \040, \011, \012, \134;
// they are returned with those undone.
struct MountLine {
    bool valid = false;
    std::uint64_t id = 0; // the mount's id, as statx's STATX_MNT_ID gives it
    std::uint64_t parent = 0;
    std::uint32_t major = 0; // decimal in this file
    std::uint32_t minor = 0;
    std::string root;
    std::string mountPoint;
};
MountLine ParseMountLine(std::string_view line);

// What the mount table says of the proc filesystem on the device: the
// hidepid= option that hides other accounts' processes (2 or invisible, 4 or
// ptraceable; empty when none does: 0, 1 and noaccess leave them listed), and
// the group that its gid= option exempts.
struct ProcOptions {
    std::string hidepid;
    bool hasGid = false;
    std::uint32_t gid = 0;
};
ProcOptions ProcMountOptions(std::string_view mountinfo, std::uint32_t major, std::uint32_t minor);

// What a socket descriptor's link reads: "socket:[INODE]". False for any
// other link text.
bool ParseSocketLink(std::string_view link, std::uint64_t& inode);

// /proc/PID/cgroup: one line per hierarchy, "ID:CONTROLLERS:PATH", PATH
// named by whoever made the cgroup (any byte but a line end; "/" parts it).
// The systemd path is the line of the name=systemd hierarchy where the
// system has one, else the unified hierarchy's ("0::PATH"). The unit the
// process runs in is the deepest element of that path named like a unit
// (NAME.service, NAME.scope, NAME.slice, ...); a container runtime names the
// cgroup of each container it runs after the container.
enum class UnitOwner {
    System, // the system's manager
    User,   // a user's own manager: the unit lies below a user@UID.service
};
struct CgroupPlace {
    bool valid = false;    // the text has a systemd line
    std::string_view path; // its path
    std::string_view unit; // the deepest unit element, empty when none is
    UnitOwner owner = UnitOwner::System;
    std::string_view container; // the container's id (or name), empty outside one
};
CgroupPlace ParseCgroup(std::string_view text);

} // namespace lnx
