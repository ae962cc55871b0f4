// The scan on Linux: every process's descriptors, current and root
// directories and mapped files, read from /proc and compared with the target
// by the rule of linux/Match.h. What each held thing is comes from the kernel
// alone: a statx with AT_STATX_DONT_SYNC through /proc gives the attributes
// and the mount the kernel has for the open file, and never waits on its
// filesystem; a mapped file is looked at through /proc/PID/map_files. Where
// the folder target shows in each mount namespace is worked out once per
// namespace from a mount table: ours for the processes of our own namespace,
// the first holder's there for another one. A socket is looked up in the
// table of its holder's own network namespace. A held path too long for the
// kernel to give back is followed from its descriptor. What must still walk
// a name (a deleted entry's, a long path's folders) runs under the bound of
// linux/Guard.h; a process whose examination it cut off is not examined.
// Threads whose
// descriptor table, current or root directory are not their process's are
// walked too, for the process.
//
// Workers take the processes one by one and hand back finished results; the
// calling thread waits for them and puts the results together in pid order.
// Nothing is kept of what does not match.
#include "core/PathRules.h"
#include "core/System.h"
#include "linux/Files.h"
#include "linux/Guard.h"
#include "linux/Match.h"
#include "linux/Mounts.h"
#include "linux/ProcText.h"
#include "linux/Processes.h"
#include "linux/SystemHolders.h"
#include "linux/Target.h"
#include "linux/Text.h"
#include "linux/Threads.h"
#include "linux/UnixSockets.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <unordered_map>
#include <unordered_set>

#ifndef SYS_kcmp
#define SYS_kcmp 312
#endif

namespace lnx {

namespace {

constexpr int kKcmpFiles = 2; // KCMP_FILES: the same descriptor table
constexpr int kKcmpFs = 3;    // KCMP_FS: the same current and root directory
// Descriptors a worker has open at once, at most.
constexpr std::size_t kDescriptorsPerWorker = 6;
constexpr long kDevptsMagic = 0x1cd1; // DEVPTS_SUPER_MAGIC
// The link of an io_uring instance's descriptor.
constexpr std::string_view kRingLink = "anon_inode:[io_uring]";

bool IsDenied(int error) {
    return error == EACCES || error == EPERM;
}

// The sockets bound where the target is in the network namespaces other
// than ours, by the link of the namespace: each read once, by the first
// worker that meets a socket of it.
struct NetworkTables {
    std::mutex lock;
    std::map<std::string, SocketTable> byNamespace; // entries stay where they are
};

// A matching descriptor, for its locks. A file target's are read from its
// fdinfo by the worker that finds it. For a folder target the lock table
// (which lists the locked inodes, and takes the kernel a grace period to
// give) is read beside the walk, which does not wait for it; the
// descriptors' fdinfo is read after it, and only for those whose file the
// table lists.
struct LockLook {
    Pid task = 0;
    std::uint64_t descriptor = 0;
    bool stated = false;
    std::uint64_t inode = 0;
    std::size_t path = 0; // its place in the process's paths
};

// What one worker finds in one process.
struct Found {
    NativePathSet paths;
    bool denied = false;            // something could not be read with the caller's rights
    bool unread = false;            // a path the kernel could not give back whole
    bool cutOff = false;            // a filesystem did not answer in time
    bool* mapFilesDenied = nullptr; // the worker's: map_files is not for the caller's rights
    int processDir = -1;            // its /proc folder
    int fdinfoParent = -1;          // the folder (process or thread) of the descriptors read
    Pid task = 0;                   // and its pid or thread id
    // The matching descriptors whose locks are looked for once the lock table
    // is read; none are kept once it is known that nothing is locked where
    // the target can be.
    const std::atomic<bool>* noLocks = nullptr;
    std::vector<LockLook> lockLooks;
    // Where the folder target shows in the process's mount namespace, and
    // whether that namespace is ours.
    const FolderView* view = nullptr;
    bool ownNamespace = true;
    // The sockets bound where the target is, in the process's network
    // namespace, once looked up; nullptr when its namespace is not known.
    // One whose table could not be read leaves a process holding a socket
    // not examined.
    NetworkTables* networks = nullptr;
    bool socketsLooked = false;
    const SocketTable* sockets = nullptr;
    bool unknownSockets = false;
};

const SocketTable* SocketsOf(const Rule& rule, Found& found) {
    if (found.socketsLooked) return found.sockets;
    found.socketsLooked = true;
    std::string network;
    if (!ReadLinkAt(found.processDir, "ns/net", network)) return nullptr;
    if (network == rule.ownNetwork) return found.sockets = &rule.sockets;
    std::lock_guard<std::mutex> guard(found.networks->lock);
    const auto known = found.networks->byNamespace.find(network);
    SocketTable& table = known != found.networks->byNamespace.end()
                             ? known->second
                             : found.networks->byNamespace[network];
    if (known == found.networks->byNamespace.end()) {
        const Fd netns(OpenFileAt(found.processDir, "ns/net"));
        std::vector<UnixSocket> unixSockets;
        table.read = !rule.listsSockets || (netns && ListUnixSockets(netns.Get(), unixSockets));
        if (table.read && rule.listsSockets)
            table.bound = BoundSockets(unixSockets, rule.prefix, rule.folder, rule.device,
                                       rule.inode, &table.unanswered);
    }
    return found.sockets = &table;
}

// Keeps the path a socket is bound at where it is bound where the target is.
void CheckSocket(const Rule& rule, std::uint64_t inode, HoldKind how, Found& found) {
    const SocketTable* sockets = SocketsOf(rule, found);
    if (sockets == nullptr) return;
    if (!sockets->read) {
        found.unknownSockets = true;
        return;
    }
    // Bound at a name that did not answer: where, cannot be told.
    if (sockets->unanswered.count(inode) != 0) found.cutOff = true;
    const auto socket = sockets->bound.find(inode);
    if (socket != sockets->bound.end())
        AddUniqueNativePath(found.paths, socket->second, how);
}

// What the kernel has for what the entry leads to, without asking its
// filesystem; false when it cannot be read.
bool StatHeld(int dir, const char* name, Held& held) {
    struct statx info {};
    if (::statx(dir, name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO | STATX_NLINK | STATX_MNT_ID,
                &info) != 0)
        return false;
    held.stated = true;
    held.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    held.inode = info.stx_ino;
    held.mode = info.stx_mode & S_IFMT;
    held.deviceNumber = makedev(info.stx_rdev_major, info.stx_rdev_minor);
    held.links = (info.stx_mask & STATX_NLINK) != 0 ? info.stx_nlink : 1;
    held.hasMount = (info.stx_mask & STATX_MNT_ID) != 0;
    held.mountId = info.stx_mnt_id;
    return true;
}

// Whether the path of an entry that reads back as deleted is still its name
// (a name may end so): it leads to the same file, in the process's namespace.
// The one look at a name that the scan takes, for names that end so alone.
// Walking the name asks every filesystem on its way: under the bound.
bool StillNamed(Found& found, std::string_view path, const Held& held) {
    if (!held.stated) return false;
    const std::string name(path);
    const bool own = found.ownNamespace;
    const int processDir = found.processDir;
    const BoundedAnswer answer = RunBounded(
        [&] {
            Held named;
            const bool stated = own ? StatHeld(AT_FDCWD, name.c_str(), named)
                                    : StatHeld(processDir, ("root" + name).c_str(), named);
            return std::string(
                stated && named.device == held.device && named.inode == held.inode ? "1" : "0");
        },
        {processDir}, held.device);
    if (answer.timedOut) found.cutOff = true;
    return answer.answered && answer.answer == "1";
}

// Whether the node that the name leads to (from dir, or a path) is on a
// devpts filesystem; its instance is its device. Its filesystem is asked:
// under the bound; one that does not answer is taken for devpts, which keeps
// the terminals of other devpts instances out, and says so in timedOut.
bool OnDevpts(int dir, const char* name, std::uint64_t device, bool* timedOut = nullptr) {
    const BoundedAnswer answer = RunBounded(
        [&] {
            const Fd node(::openat(dir, name, O_PATH | O_CLOEXEC));
            struct statfs fs {};
            return std::string(node && ::fstatfs(node.Get(), &fs) == 0 && fs.f_type == kDevptsMagic
                                   ? "1"
                                   : "0");
        },
        {dir}, device);
    if (timedOut != nullptr) *timedOut = answer.timedOut;
    return !answer.answered || answer.answer == "1";
}

// Notes a matching descriptor, for its locks.
void NoteLocks(const char* name, const Held& held, std::size_t path, Found& found) {
    if (found.noLocks == nullptr || found.noLocks->load(std::memory_order_acquire)) return;
    found.lockLooks.push_back(
        {found.task, std::strtoull(name, nullptr, 10), held.stated, held.inode, path});
}

// The files registered with an io_uring instance that match: the process
// that owns the ring holds them, though it may have closed their descriptors.
// The ring's fdinfo gives their paths alone, as the ring's owner names them.
void CheckRing(const Rule& rule, const char* name, Found& found) {
    char file[32];
    FormatName(file, "fdinfo/", std::strtoull(name, nullptr, 10));
    std::string text;
    if (!ReadFileAt(found.fdinfoParent, file, text)) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    for (const std::string& path : ParseUserFiles(text)) {
        const bool hit = rule.folder ? found.view != nullptr && MayBeInside(*found.view, path) &&
                                           !EndsDeleted(path)
                                     : found.ownNamespace && path == rule.bare;
        if (hit) AddUniqueNativePath(found.paths, path, HoldKind::Ring);
    }
}

// Reads one link of a process (a descriptor, cwd or root) and keeps it when
// it holds the target.
void Check(const Rule& rule, int dir, const char* name, HoldKind how, Found& found) {
    char buffer[4096];
    std::string longName;
    const auto readName = [&](std::string_view& path) {
        const ssize_t n = ::readlinkat(dir, name, buffer, sizeof buffer);
        if (n >= 0 && static_cast<std::size_t>(n) < sizeof buffer) {
            path = std::string_view(buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n >= 0 && ReadLinkAt(dir, name, longName)) {
            path = longName;
            return true;
        }
        if (IsDenied(errno)) found.denied = true;
        if (errno != ENAMETOOLONG) return false;
        // Too long for the kernel to give back: followed from the descriptor.
        switch (FollowLongPath(dir, name, found.processDir, "cwd", longName)) {
        case LongPath::Found:
            path = longName;
            return true;
        case LongPath::TimedOut:
            found.cutOff = true;
            return false;
        case LongPath::TooLong:
            found.unread = true;
            return false;
        }
        return false;
    };
    Held held;
    const auto keep = [&](std::string_view path) {
        const std::size_t at = AddUniqueNativePath(found.paths, path, how);
        if (how == HoldKind::Open && at < found.paths.how.size())
            NoteLocks(name, held, at, found);
    };
    std::string_view path;
    if (rule.byStat) {
        if (!StatHeld(dir, name, held)) {
            if (IsDenied(errno)) found.denied = true;
            return;
        }
        if (held.mode == S_IFSOCK) {
            if (rule.bySocket) CheckSocket(rule, held.inode, how, found);
            return;
        }
        NodeMatch node = NodeHits(rule, held);
        if (node == NodeMatch::UnlessOtherDevpts) {
            // A node whose filesystem did not answer may be the terminal:
            // what the process holds cannot be told.
            bool timedOut = false;
            node = OnDevpts(dir, name, held.device, &timedOut) ? NodeMatch::No : NodeMatch::Yes;
            if (timedOut) found.cutOff = true;
        }
        if (node == NodeMatch::Yes) {
            // The path as the process names it; gone meanwhile, the target's.
            keep(readName(path) ? path : std::string_view(rule.folder ? rule.prefix : rule.bare));
            return;
        }
        // An anonymous inode has no file type; io_uring is one of them.
        if (held.mode == 0 && how == HoldKind::Open) {
            if (readName(path) && path == kRingLink) CheckRing(rule, name, found);
            return;
        }
        if (rule.byMount) {
            if (!readName(path)) return;
            held.path = path;
            if (SameMountHits(rule, held)) keep(path);
            return;
        }
        if (!rule.byPath) return;
    }
    if (!readName(path)) return;
    held.path = path;
    if (how == HoldKind::Open && path == kRingLink) {
        CheckRing(rule, name, found);
        return;
    }
    if (!rule.folder) {
        if (path == rule.bare) keep(path);
    } else if (found.view != nullptr && MayBeInside(*found.view, path)) {
        if (!held.stated && !StatHeld(dir, name, held)) return;
        if (InsideFolder(rule, *found.view, held,
                         MayBeStillNamed(held) && StillNamed(found, path, held)))
            keep(path);
        return;
    }
    std::uint64_t socketInode = 0;
    if (rule.bySocket && ParseSocketLink(path, socketInode))
        CheckSocket(rule, socketInode, how, found);
}

// The name of a mapping in /proc/PID/map_files.
bool MapFilesName(const MapsLine& line, char (&name)[64]) {
    constexpr std::string_view kFolder = "map_files/";
    if (line.range.size() + kFolder.size() >= sizeof name) return false;
    std::memcpy(name, kFolder.data(), kFolder.size());
    std::memcpy(name + kFolder.size(), line.range.data(), line.range.size());
    name[kFolder.size() + line.range.size()] = '\0';
    return true;
}

// What the kernel has for the file of a mapping, from the file itself.
bool StatMapping(int dir, const MapsLine& line, Found& found, Held& held) {
    char name[64];
    if (*found.mapFilesDenied || !MapFilesName(line, name)) return false;
    if (StatHeld(dir, name, held)) return true;
    // Only a caller who may checkpoint processes reads map_files.
    if (IsDenied(errno)) *found.mapFilesDenied = true;
    return false;
}

// The file of a mapping by its own attributes. (Its maps line's device and
// inode do not tell files apart: the subvolumes of a btrfs and the layers of
// an overlay number their inodes each on their own under one device.) Where
// map_files is not for the caller's rights, the executable's own attributes
// (/proc/PID/exe, in `exe` once looked at) stand for the mapping of its
// inode.
MappedFile FileOf(int dir, const MapsLine& line, Found& found, Held& exe, bool& exeLooked) {
    Held held;
    if (StatMapping(dir, line, found, held))
        return MappedFile{true, held.device, held.inode, held.mode, held.deviceNumber};
    if (!*found.mapFilesDenied) return MappedFile(); // gone meanwhile
    if (!exeLooked) {
        exeLooked = true;
        if (!StatHeld(dir, "exe", exe) && IsDenied(errno)) found.denied = true;
    }
    if (exe.stated && exe.inode == line.inode)
        return MappedFile{true, exe.device, exe.inode, exe.mode, exe.deviceNumber};
    return MappedFile();
}

// Every descriptor in an open fd directory.
void CheckDescriptors(const Rule& rule, int dir, Pid task, Found& found) {
    const Fd fds(OpenDirectoryAt(dir, "fd"));
    if (!fds) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    // Where one descriptor may not be read, none of the others may: they are
    // passed over.
    const bool deniedBefore = found.denied;
    found.denied = false;
    found.fdinfoParent = dir;
    found.task = task;
    ForEachEntry(fds.Get(), [&](const char* name, unsigned char) {
        if (name[0] != '.' && !found.denied) Check(rule, fds.Get(), name, HoldKind::Open, found);
    });
    found.denied = found.denied || deniedBefore;
}

// The file-backed mappings of the process.
void CheckMaps(const Rule& rule, int dir, std::string& text, Found& found) {
    text.clear();
    const Fd maps(OpenFileAt(dir, "maps"));
    if (!maps) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    if (!ReadAll(maps.Get(), text)) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    // The file's own device differs from the line's on some filesystems
    // (btrfs, overlays): where the rule compares devices, the file is asked.
    const bool byFile = rule.byIdentity || rule.byFileSystem || rule.byDeviceNumber;
    Held exe;
    bool exeLooked = false;
    std::size_t at = 0;
    // A file maps in several pieces, one after the other: the last one kept,
    // and the last one passed over.
    std::string_view last, missed;
    std::string unescaped;
    while (at < text.size()) {
        const MapsLine line = ParseMapsLine(NextLine(text, at));
        if (!line.valid || line.inode == 0 || line.path.empty() || line.path[0] != '/') continue;
        if (line.path == last || line.path == missed) continue;
        bool hit = MapsLineHits(rule, line) ||
                   (byFile && MappingMayBeTarget(rule, line) &&
                    MappedFileHits(rule, FileOf(dir, line, found, exe, exeLooked)));
        if (!hit && (rule.byPath || rule.byMount)) {
            const bool escaped = line.path.find('\\') != std::string_view::npos;
            if (escaped) unescaped = MapsPath(line.path);
            Held held;
            held.path = escaped ? std::string_view(unescaped) : line.path;
            if (rule.byMount) {
                hit = StatMapping(dir, line, found, held) && SameMountHits(rule, held);
            } else if (!rule.folder) {
                hit = held.path == rule.bare;
            } else if (found.view != nullptr && MayBeInside(*found.view, held.path)) {
                // Without map_files, the text and the maps line are all there
                // is.
                if (!StatMapping(dir, line, found, held)) held = Held{held.path};
                bool named = false;
                if (MayBeStillNamed(held)) {
                    Held identity = held;
                    if (!identity.stated) {
                        identity.stated = true;
                        identity.device = makedev(line.major, line.minor);
                        identity.inode = line.inode;
                    }
                    named = StillNamed(found, held.path, identity);
                }
                hit = InsideFolder(rule, *found.view, held, named);
            }
        }
        if (hit) {
            AddUniqueNativePath(found.paths, MapsPath(line.path), HoldKind::Mapped);
            last = line.path;
        } else {
            missed = line.path;
        }
    }
}
// The threads of a process that do not share its descriptor table, or its
// current and root directory, hold for it too.
void CheckThreads(const Rule& rule, Pid pid, int dir, Found& found) {
    struct stat info {};
    // The task folder links one entry per thread beside "." and "..".
    if (::fstatat(dir, "task", &info, 0) != 0 || info.st_nlink <= 3) return;
    const Fd tasks(OpenDirectoryAt(dir, "task"));
    if (!tasks) return;
    ForEachEntry(tasks.Get(), [&](const char* name, unsigned char) {
        if (name[0] < '0' || name[0] > '9') return;
        const long tid = std::strtol(name, nullptr, 10);
        if (tid <= 0 || static_cast<Pid>(tid) == pid) return;
        // Where the two cannot be compared, the thread is walked: a path it
        // shares with its process is kept once.
        const bool ownFiles = ::syscall(SYS_kcmp, pid, tid, kKcmpFiles, 0, 0) != 0;
        const bool ownFs = ::syscall(SYS_kcmp, pid, tid, kKcmpFs, 0, 0) != 0;
        if (!ownFiles && !ownFs) return;
        const Fd task(OpenDirectoryAt(tasks.Get(), name));
        if (!task) return;
        if (ownFiles) CheckDescriptors(rule, task.Get(), static_cast<Pid>(tid), found);
        if (ownFs) {
            Check(rule, task.Get(), "cwd", HoldKind::Cwd, found);
            Check(rule, task.Get(), "root", HoldKind::Root, found);
        }
    });
}

struct Scan {
    Rule rule;
    int proc = -1;
    Pid self = 0;
    bool readCgroups = true; // a holder's cgroup can name its service or container
    std::vector<Pid> pids;
    std::vector<std::unique_ptr<LockingProcess>> results; // by place in pids
    std::atomic<std::uint64_t> notExamined{0};
    std::atomic<std::uint64_t> notExaminedTimedOut{0};
    std::atomic<std::uint64_t> notExaminedLongPaths{0};
    // Where the folder shows in each other mount namespace, by the link of
    // the namespace and the root of the process whose table told it.
    std::string ownNamespace; // the link of /proc/self/ns/mnt
    FolderView ownView;
    // Where the folder itself shows in our namespace (without the overlays
    // that use it), for what the system holds inside it.
    std::vector<std::string> folderPlaces;
    // The inodes locked where the target can be, read beside the walk; and
    // each process's matching descriptors, for their locks.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lockDevices; // none: any device
    std::unordered_set<std::uint64_t> lockedInodes;
    // A file target's locks are read by the worker that finds a matching
    // descriptor, from its fdinfo, without the lock table.
    bool locksByFdinfo = false;
    std::atomic<bool> noLocks{true};
    std::vector<std::vector<LockLook>> lockLooks; // by place in pids
    std::mutex placesLock;
    std::map<std::pair<std::string, std::string>, FolderView> views;
    NetworkTables networks;
};

// Whether locks can hold the target, and on which devices the lock table's
// entries can be about it.
bool LocksMayHold(Scan& scan, const ScanTarget& target) {
    if (!target.identified || target.node != NodeKind::Other) return false;
    if (!target.isDirectory) return true;
    for (const FsPlace& place : scan.rule.inside)
        if (place.valid) scan.lockDevices.emplace_back(place.major, place.minor);
    for (const FsPlace& place : scan.rule.overlays)
        scan.lockDevices.emplace_back(place.major, place.minor);
    return !scan.lockDevices.empty();
}

// Reads the lock table, beside the walk: the inodes locked where the folder
// target can be.
void* RunLockTableRead(void* argument) {
    Scan& scan = *static_cast<Scan*>(argument);
    LockedInodes(scan.lockDevices, scan.lockedInodes);
    if (scan.lockedInodes.empty()) scan.noLocks.store(true, std::memory_order_release);
    return nullptr;
}

// The locks that a process's matching descriptors hold, each from its
// descriptor's fdinfo: of every one, or (lockedInodes) of those whose file
// the lock table lists. Their names start from dir: the process's own /proc
// folder while it is open (pid), so that no other process can answer for
// it, else /proc itself (pid 0).
void AddLocksOf(int dir, Pid pid, const std::vector<LockLook>& looks,
                const std::unordered_set<std::uint64_t>* lockedInodes, std::string& text,
                LockingProcess& record) {
    for (const LockLook& look : looks) {
        std::string file; // the folder of the task whose descriptor it is, from dir
        if (pid == 0 || look.task != pid) {
            char task[32];
            FormatName(task, pid == 0 ? "" : "task/", look.task);
            file = std::string(task) + "/";
        }
        std::uint64_t inode = look.inode;
        if (!look.stated) {
            char link[32];
            FormatName(link, "fd/", look.descriptor);
            Held held;
            if (!StatHeld(dir, (file + link).c_str(), held)) continue;
            inode = held.inode;
        }
        if (lockedInodes != nullptr && lockedInodes->count(inode) == 0) continue;
        char info[32];
        FormatName(info, "fdinfo/", look.descriptor);
        if (!ReadFileAt(dir, (file + info).c_str(), text)) continue;
        std::size_t at = 0;
        while (at < text.size()) {
            const FdLock line = ParseLockLine(NextLine(text, at));
            if (!line.valid || line.inode != inode) continue;
            HeldLock lock;
            lock.path = WideFromBytes(NativePathAt(record.nativePaths, look.path));
            lock.kind = line.kind == FdLock::Kind::Flock   ? LockKind::Flock
                        : line.kind == FdLock::Kind::Posix ? LockKind::Posix
                                                           : LockKind::Ofd;
            lock.write = line.write;
            lock.start = line.start;
            lock.toEnd = line.toEnd;
            lock.end = line.end;
            // Descriptors that share one open file show its locks each.
            const bool seen =
                std::any_of(record.locks.begin(), record.locks.end(), [&](const HeldLock& l) {
                    return l.path == lock.path && l.kind == lock.kind && l.write == lock.write &&
                           l.start == lock.start && l.toEnd == lock.toEnd && l.end == lock.end;
                });
            if (!seen) record.locks.push_back(std::move(lock));
        }
    }
}

// After the walk, the locks of the matching descriptors whose files the lock
// table lists.
void AddLocks(Scan& scan) {
    if (scan.lockedInodes.empty()) return;
    std::string text;
    for (std::size_t place = 0; place < scan.results.size(); ++place)
        if (scan.results[place])
            AddLocksOf(scan.proc, 0, scan.lockLooks[place], &scan.lockedInodes, text,
                       *scan.results[place]);
}

// The scan's rule for the target, with what it needs to know of our own
// namespace, and our namespace's view of a folder target.
void Prepare(Scan& scan, const ScanTarget& target) {
    TargetFacts facts;
    std::string text;
    const bool folder = target.isDirectory && target.mountedAs.empty();
    if (folder && ReadFileAt(AT_FDCWD, "/proc/self/mountinfo", text))
        facts.ownMounts = ParseMountTable(text);
    if (target.node == NodeKind::CharDevice || target.node == NodeKind::BlockDevice)
        facts.onDevpts = OnDevpts(AT_FDCWD, BytesFromWide(target.path).c_str(), target.device);
    // Our own network namespace's sockets; other namespaces' are read as the
    // walk meets them.
    std::vector<UnixSocket> unixSockets;
    if (target.identified && (target.isDirectory || target.node == NodeKind::Socket)) {
        ReadLinkAt(AT_FDCWD, "/proc/self/ns/net", facts.ownNetwork);
        facts.listsSockets = ListUnixSockets(-1, unixSockets);
    }
    facts.sockets.read = true;
    if (facts.listsSockets)
        facts.sockets.bound =
            BoundSockets(unixSockets, BytesFromWide(target.path), target.isDirectory, target.device,
                         target.inode, &facts.sockets.unanswered);
    std::vector<MountLine> ownMounts = facts.ownMounts;
    scan.rule = RuleFor(target, std::move(facts));
    if (folder) {
        ReadLinkAt(AT_FDCWD, "/proc/self/ns/mnt", scan.ownNamespace);
        scan.folderPlaces = PlacesOf(ownMounts, {scan.rule.place}, "/");
        if (scan.folderPlaces.empty()) scan.folderPlaces.push_back(scan.rule.bare);
        // An overlay whose layer lies inside the folder uses it: what is open
        // through the overlay is inside too, wherever it is mounted.
        std::vector<const MountLine*> overlays;
        OverlayLayersInside(ownMounts, scan.folderPlaces, &overlays);
        for (const MountLine* overlay : overlays)
            scan.rule.overlays.push_back({true, overlay->major, overlay->minor, overlay->root});
        scan.ownView = OwnView(scan.rule, std::move(ownMounts));
    }
}

// Where the folder target shows in the mount namespace of the process whose
// /proc folder is open. Nowhere when that cannot be read: then the process is
// not examined (or gone).
void FindPlaces(Scan& scan, int dir, std::string& text, Found& found) {
    static const FolderView nowhere{"/", true, {}, {}, {}, {}};
    found.view = &nowhere;
    std::pair<std::string, std::string> key;
    if (!ReadLinkAt(dir, "ns/mnt", key.first)) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    if (key.first == scan.ownNamespace) {
        found.view = &scan.ownView;
        return;
    }
    found.ownNamespace = false;
    if (!ReadLinkAt(dir, "root", key.second)) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(scan.placesLock);
        const auto known = scan.views.find(key);
        if (known != scan.views.end()) {
            found.view = &known->second; // the map's entries stay where they are
            return;
        }
    }
    if (!ReadFileAt(dir, "mountinfo", text)) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    FolderView view = OtherView(scan.rule, ParseMountTable(text), key.second);
    std::lock_guard<std::mutex> guard(scan.placesLock);
    found.view = &scan.views.emplace(std::move(key), std::move(view)).first->second;
}
// What a worker keeps from process to process.
struct Worker {
    std::string text;
    bool mapFilesDenied = false;
};

void ScanProcess(Scan& scan, std::size_t place, Worker& worker) {
    std::string& text = worker.text;
    const Pid pid = scan.pids[place];
    char name[24];
    FormatName(name, "", pid);
    const Fd dir(OpenDirectoryAt(scan.proc, name));
    if (!dir) return; // ended before it was looked at
    Found found;
    found.mapFilesDenied = &worker.mapFilesDenied;
    found.processDir = dir.Get();
    found.noLocks = &scan.noLocks;
    found.networks = &scan.networks;
    if (scan.rule.byPath && scan.rule.folder) FindPlaces(scan, dir.Get(), text, found);
    CheckDescriptors(scan.rule, dir.Get(), pid, found);
    Check(scan.rule, dir.Get(), "cwd", HoldKind::Cwd, found);
    Check(scan.rule, dir.Get(), "root", HoldKind::Root, found);
    CheckThreads(scan.rule, pid, dir.Get(), found);
    CheckMaps(scan.rule, dir.Get(), text, found);
    if (!found.paths.how.empty()) {
        auto record = std::make_unique<LockingProcess>();
        record->pid = pid;
        // Kernel threads (their cwd and root are "/") are no processes.
        if (!ReadIdentity(dir.Get(), *record, scan.readCgroups)) return;
        MoveNativePathsInto(found.paths, *record);
        if (scan.locksByFdinfo)
            AddLocksOf(dir.Get(), pid, found.lockLooks, nullptr, text, *record);
        else
            scan.lockLooks[place] = std::move(found.lockLooks);
        scan.results[place] = std::move(record);
        return;
    }
    if (!found.denied && !found.unread && !found.unknownSockets && !found.cutOff) return;
    // What could not be read counts when it is a process that is still there:
    // not a kernel thread, not one that ended during the scan.
    StatRecord stat;
    if (!ReadStat(dir.Get(), text, stat) || (stat.flags & kKernelThreadFlag) != 0) return;
    scan.notExamined.fetch_add(1, std::memory_order_relaxed);
    if (found.cutOff)
        scan.notExaminedTimedOut.fetch_add(1, std::memory_order_relaxed);
    else if (found.unread)
        scan.notExaminedLongPaths.fetch_add(1, std::memory_order_relaxed);
}

// The descriptor table grows as the workers open their /proc files, where
// they share it (a worker whose table could not be unshared). Grown while
// threads share it, it first waits for every processor to pass a quiescent
// state, which can take longer than the whole scan; grown here, before they
// start, it does not.
void SizeDescriptorTable(std::size_t threads) {
    const int highest = static_cast<int>(kReservedDescriptors + threads * kDescriptorsPerWorker);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= static_cast<rlim_t>(highest)))
        return;
    if (::fcntl(highest, F_GETFD) == -1 && errno == EBADF &&
        ::dup3(STDERR_FILENO, highest, O_CLOEXEC) == highest)
        ::close(highest);
}

} // namespace

} // namespace lnx

namespace sys {

namespace {

// The scan of the processes of the given pids, or of every process.
ScanResult ScanProcesses(const ScanTarget& target, const std::vector<Pid>* only) {
    ScanResult result;
    const lnx::Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) {
        result.failure =
            L"/proc could not be opened (" + lnx::WideFromBytes(std::strerror(errno)) + L")";
        return result;
    }
    struct statfs filesystem {};
    if (::fstatfs(proc.Get(), &filesystem) != 0 || filesystem.f_type != PROC_SUPER_MAGIC) {
        result.failure = L"/proc is not the process filesystem";
        return result;
    }
    // A /proc of another pid namespace names other processes by the pids
    // this program would end.
    result.failure = lnx::ForeignPidNamespace(proc.Get());
    if (!result.failure.empty()) return result;
    if (!only) result.processesHiddenBy = lnx::HiddenProcesses(proc.Get());
    lnx::Scan scan;
    lnx::Prepare(scan, target);
    scan.proc = proc.Get();
    scan.self = static_cast<Pid>(::getpid());
    scan.readCgroups = lnx::CgroupsCanName(proc.Get());
    scan.pids = only ? *only : lnx::ListProcessIds(proc.Get());
    // A /proc that lists no process, not even this one, cannot be read.
    if (!only && scan.pids.empty()) {
        result.failure = L"/proc could not be listed";
        return result;
    }
    scan.results.resize(scan.pids.size());
    scan.lockLooks.resize(scan.pids.size());

    const std::size_t workers = lnx::ThreadsFor(scan.pids.size(), lnx::kDescriptorsPerWorker);
    lnx::SizeDescriptorTable(workers);
    // A folder target's lock table is read beside the walk, by a thread of
    // its own (started once the descriptor table has its size). The table
    // takes the kernel a grace period to give (it write-locks the locks of
    // every file meanwhile), longer than the walk of a small machine: a file
    // target, which has one inode to ask about, is asked about in the fdinfo
    // of each descriptor that matches it instead.
    pthread_t lockTable{};
    bool lockTableThread = false;
    if (lnx::LocksMayHold(scan, target)) {
        scan.noLocks.store(false);
        scan.locksByFdinfo = !target.isDirectory;
        if (!scan.locksByFdinfo) {
            lockTableThread =
                ::pthread_create(&lockTable, nullptr, lnx::RunLockTableRead, &scan) == 0;
            if (!lockTableThread) lnx::RunLockTableRead(&scan);
        }
    }
    std::vector<lnx::Worker> states(workers);
    lnx::ForEachIndex(scan.pids.size(), workers, [&](std::size_t place, std::size_t slot) {
        if (scan.pids[place] != scan.self) // never the scan itself
            lnx::ScanProcess(scan, place, states[slot]);
    });
    if (lockTableThread) ::pthread_join(lockTable, nullptr);
    lnx::AddLocks(scan);

    result.processes.reserve(static_cast<std::size_t>(std::count_if(
        scan.results.begin(), scan.results.end(),
        [](const std::unique_ptr<LockingProcess>& record) { return record != nullptr; })));
    for (std::unique_ptr<LockingProcess>& record : scan.results)
        if (record) result.processes.push_back(std::move(*record));
    result.notExamined = scan.notExamined.load();
    // What the system holds is asked of a scan of every process only.
    if (!only)
        result.systemHolders = lnx::FindSystemHolders(
            target, scan.folderPlaces.empty() ? nullptr : &scan.ownView.mounts, scan.folderPlaces);
    result.processesRead = scan.pids.size();
    result.notExaminedTimedOut = scan.notExaminedTimedOut.load();
    result.notExaminedLongPaths = scan.notExaminedLongPaths.load();
    return result;
}

} // namespace

ScanResult FindLockingProcesses(const ScanTarget& target) {
    return ScanProcesses(target, nullptr);
}

ScanResult RescanProcesses(const ScanTarget& target, const std::vector<LockingProcess>& listed) {
    const std::vector<Pid> pids = SortedPids(listed);
    ScanResult result = ScanProcesses(target, &pids);
    KeepListedInstances(result, listed);
    return result;
}

} // namespace sys
