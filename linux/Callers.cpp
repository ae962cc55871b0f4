// The caller's own command line on Linux: the processes this program runs
// under, the other commands of its pipeline, and the terminal it runs in.
#include "core/System.h"

#include "linux/Ending.h"
#include "linux/Files.h"
#include "linux/Processes.h"
#include "linux/Text.h"
#include "linux/Threads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Descriptors a judgement of one listed process has open at once, at most:
// its pidfd and /proc folder, its fd folder, one fdinfo.
constexpr std::size_t kDescriptorsPerJudgement = 4;
// Far more than any real chain of parents.
constexpr std::size_t kMostAncestors = 64;
// The major numbers of the Unix 98 pseudo-terminals' slave ends: terminal n
// is minor n % 256 of major 136 + n / 256.
constexpr unsigned kFirstPtsMajor = 136;
constexpr unsigned kPtsMajors = 8;

struct Instance {
    Pid pid = 0;
    std::uint64_t startTime = 0;
};

// One end of an anonymous pipe that is a standard stream of this program.
struct PipeEnd {
    std::uint64_t inode = 0;
    int access = 0; // O_RDONLY or O_WRONLY
};

// What is known of this program's command line before the listed processes
// are looked at.
struct Caller {
    std::vector<Instance> ancestors;
    // Its process group, when a shell made it a job of its own (the group is
    // not its parent's): then every process of the group is of its pipeline.
    Pid jobGroup = 0;
    std::vector<PipeEnd> pipes;
    // The terminals it runs on (its controlling one, and each that a
    // standard stream is), as device numbers, and the pseudo-terminals among
    // them by number.
    std::vector<dev_t> terminals;
    std::vector<std::uint32_t> pseudoTerminals;
};

bool StatOf(Pid pid, lnx::StatRecord& stat, std::string& text) {
    char path[32];
    lnx::FormatName(path, "/proc/", pid);
    const lnx::Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && lnx::ReadStat(dir.Get(), text, stat);
}

// The kernel's encoding of a terminal's device number in stat's tty_nr.
dev_t TerminalDevice(std::uint32_t ttyNumber) {
    return makedev((ttyNumber >> 8) & 0xFFF, (ttyNumber & 0xFF) | ((ttyNumber >> 12) & 0xFFF00));
}

void AddTerminal(Caller& caller, dev_t device) {
    if (std::find(caller.terminals.begin(), caller.terminals.end(), device) !=
        caller.terminals.end())
        return;
    caller.terminals.push_back(device);
    if (major(device) >= kFirstPtsMajor && major(device) < kFirstPtsMajor + kPtsMajors)
        caller.pseudoTerminals.push_back((major(device) - kFirstPtsMajor) * 256 + minor(device));
}

// The number in "pipe:[N]", the link of an anonymous pipe.
bool PipeInode(std::string_view link, std::uint64_t& inode) {
    constexpr std::string_view kPrefix = "pipe:[";
    if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix ||
        link.back() != ']')
        return false;
    inode = 0;
    for (const char c : link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1)) {
        if (c < '0' || c > '9' || inode > (UINT64_MAX - 9) / 10) return false;
        inode = inode * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// The value of a "NAME:\tVALUE" line of an fdinfo text, in the base given.
bool FdInfoNumber(const std::string& text, std::string_view name, int base, std::uint64_t& value) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
            line[name.size()] != ':')
            continue;
        std::size_t p = name.size() + 1;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t'))
            ++p;
        if (p == line.size()) return false;
        value = 0;
        for (; p < line.size(); ++p) {
            const int digit = line[p] - '0';
            if (digit < 0 || digit >= base) return false;
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        }
        return true;
    }
    return false;
}

Caller ReadCaller() {
    Caller caller;
    std::string text;
    lnx::StatRecord stat;
    if (!StatOf(static_cast<Pid>(::getpid()), stat, text)) return caller;
    const Pid group = stat.group;
    if (stat.terminal != 0) AddTerminal(caller, TerminalDevice(stat.terminal));
    Pid child = stat.pid;
    std::uint64_t childStart = stat.startTime;
    Pid parent = stat.parentPid;
    bool first = true;
    while (parent != 0 && parent != child && caller.ancestors.size() < kMostAncestors) {
        // A parent that has ended may have left its pid to a later process:
        // only one that started no later than its child is its parent.
        if (!StatOf(parent, stat, text) || stat.startTime > childStart) break;
        if (first && stat.group != group) caller.jobGroup = group;
        first = false;
        caller.ancestors.push_back({parent, stat.startTime});
        child = parent;
        childStart = stat.startTime;
        parent = stat.parentPid;
    }
    // The standard streams: the pipes between this program and the other
    // commands of its line, and a terminal even where setsid has left the
    // program without a controlling one.
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) continue;
        if (S_ISCHR(info.st_mode) && ::isatty(fd)) AddTerminal(caller, info.st_rdev);
        if (!S_ISFIFO(info.st_mode)) continue;
        char name[32];
        lnx::FormatName(name, "/proc/self/fd/", static_cast<std::uint64_t>(fd));
        std::string link;
        PipeEnd end;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || !lnx::ReadLinkAt(AT_FDCWD, name, link) || !PipeInode(link, end.inode))
            continue;
        end.access = flags & O_ACCMODE;
        caller.pipes.push_back(end);
    }
    return caller;
}

// Whether the process holds the other end of one of the caller's pipes, or
// the other side of one of its pseudo-terminals (the master, which a
// terminal emulator, tmux, screen or sshd holds); which, in relation.
bool HoldsOtherSide(const Caller& caller, Pid pid, sys::CallerRelation& relation) {
    char path[40];
    lnx::FormatName(path, "/proc/", pid);
    const lnx::Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    const lnx::Fd fds(lnx::OpenDirectoryAt(dir.Get(), "fd"));
    if (!fds) return false;
    bool found = false;
    std::string link;
    std::string info;
    lnx::ForEachEntry(fds.Get(), [&](const char* name, unsigned char) {
        if (found || name[0] < '0' || name[0] > '9') return;
        if (!lnx::ReadLinkAt(fds.Get(), name, link)) return;
        std::uint64_t inode = 0;
        const bool pipe = PipeInode(link, inode);
        const bool master = link == "/dev/ptmx" || link == "/dev/pts/ptmx";
        if (pipe ? std::none_of(caller.pipes.begin(), caller.pipes.end(),
                                [inode](const PipeEnd& end) { return end.inode == inode; })
                 : !master || caller.pseudoTerminals.empty())
            return;
        char infoName[48];
        std::snprintf(infoName, sizeof infoName, "fdinfo/%s", name);
        std::uint64_t value = 0;
        if (!lnx::ReadFileAt(dir.Get(), infoName, info)) return;
        if (pipe) {
            // The same end as the caller's, inherited (a job started in the
            // background keeps the shell's output), is no other command of
            // its line: only the opposite end is.
            if (!FdInfoNumber(info, "flags", 8, value)) return;
            const int access = static_cast<int>(value) & O_ACCMODE;
            for (const PipeEnd& end : caller.pipes)
                if (end.inode == inode && end.access != access) {
                    found = true;
                    relation = sys::CallerRelation::Pipeline;
                }
        } else if (FdInfoNumber(info, "tty-index", 10, value) &&
                   std::find(caller.pseudoTerminals.begin(), caller.pseudoTerminals.end(), value) !=
                       caller.pseudoTerminals.end()) {
            found = true;
            relation = sys::CallerRelation::Terminal;
        }
    });
    return found;
}

} // namespace

namespace sys {

std::vector<CallerProcess> FindCallers(const std::vector<LockingProcess>& listed) {
    std::vector<CallerProcess> callers;
    if (listed.empty()) return callers;
    const Caller caller = ReadCaller();
    const bool looksAtDescriptors = !caller.pipes.empty() || !caller.pseudoTerminals.empty();
    // Each listed process is judged by itself, which may read every one of
    // its descriptors: spread over threads, each judgement in its place.
    std::vector<CallerRelation> relations(listed.size(), CallerRelation::Parent);
    std::vector<char> found(listed.size(), 0);
    lnx::ForEachIndex(
        listed.size(), lnx::ThreadsFor(listed.size(), kDescriptorsPerJudgement),
        [&](std::size_t i, std::size_t) {
            const LockingProcess& process = listed[i];
            // Only the listed instance is judged: a later process on its pid
            // is no part of the caller's line.
            const lnx::PidRef ref = lnx::VerifiedPidRef(process);
            if (ref.failure != lnx::PidRefFailure::None) return;
            const bool parent = std::any_of(
                caller.ancestors.begin(), caller.ancestors.end(), [&](const Instance& a) {
                    return a.pid == process.pid && a.startTime == ref.startTime;
                });
            if (parent) {
                relations[i] = CallerRelation::Parent;
            } else if (caller.jobGroup != 0 && ref.group == caller.jobGroup) {
                relations[i] = CallerRelation::Pipeline;
            } else if (ref.pid == ref.session && ref.terminal != 0 &&
                       std::find(caller.terminals.begin(), caller.terminals.end(),
                                 TerminalDevice(ref.terminal)) != caller.terminals.end()) {
                // The session leader of the caller's terminal: the shell the
                // terminal was opened with.
                relations[i] = CallerRelation::Terminal;
            } else if (!looksAtDescriptors || !HoldsOtherSide(caller, process.pid, relations[i])) {
                return;
            }
            found[i] = 1;
        });
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (found[i] != 0) callers.push_back({listed[i], relations[i]});
    return callers;
}

} // namespace sys
