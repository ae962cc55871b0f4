// The scan on Linux: every process's descriptors, current and root
// directories and mapped files, read from /proc and compared with the target.
//
// A file target is held by what is the same file: the same device and inode,
// which a stat through /proc/PID/fd/N gives for the open file itself (also
// when it was deleted, or lives in another mount namespace), and which each
// maps line carries. A device node is held by any node of the same device
// (a mounted block device also by anything open on its filesystems), and a
// socket file by the sockets bound to it; nodes on a devpts filesystem are
// one terminal only within one devpts instance.
//
// A folder target is held by what is inside it: a path that /proc reads back
// is a path of the holder's mount namespace, and it is inside the folder
// when it is at or under one of the places where that namespace shows the
// folder (or a filesystem mounted inside it). Those places are worked out
// once per namespace from a mount table: ours for the processes of our own
// namespace, the first holder's there for another one. A device node inside
// the folder holds it only when open through that node, as its path shows;
// a deleted entry is inside no folder. When the folder is the root of a
// mounted filesystem, anything open on that filesystem holds it too, deleted
// or not, in any namespace. A held path too long for the kernel to give back
// leaves its process not examined. Threads whose descriptor table, current
// or root directory are not their process's are walked too, for the process.
//
// Workers take the processes one by one and hand back finished results; the
// calling thread waits for them and puts the results together in pid order.
// Nothing is kept of what does not match.
#include "core/PathRules.h"
#include "core/System.h"
#include "linux/Files.h"
#include "linux/Mounts.h"
#include "linux/ProcText.h"
#include "linux/Processes.h"
#include "linux/Text.h"
#include "linux/UnixSockets.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sched.h>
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

#ifndef SYS_kcmp
#define SYS_kcmp 312
#endif

namespace lnx {

namespace {

constexpr int kKcmpFiles = 2; // KCMP_FILES: the same descriptor table
constexpr int kKcmpFs = 3;    // KCMP_FS: the same current and root directory
constexpr std::size_t kMaxWorkers = 32;
// Descriptors a worker has open at once, at most.
constexpr std::size_t kDescriptorsPerWorker = 6;
// Descriptors left to the rest of the program (standard streams, /proc, the
// target's own).
constexpr std::size_t kReservedDescriptors = 32;
constexpr long kDevptsMagic = 0x1cd1; // DEVPTS_SUPER_MAGIC
// What the kernel puts after the path of an entry that has been deleted.
constexpr std::string_view kDeleted = " (deleted)";

// How a scan compares what a process holds with the target.
struct Rule {
    // Each descriptor, cwd and root is looked at with stat, for the checks
    // that need it; otherwise only its link is read.
    bool byStat = false;
    bool byIdentity = false; // the same device and inode (a file target)
    dev_t device = 0;
    ino_t inode = 0;
    unsigned int major = 0, minor = 0;
    // Anything on one filesystem: a folder that is a mount root, a mounted
    // block device.
    bool byFileSystem = false;
    dev_t fileSystem = 0;
    unsigned int fsMajor = 0, fsMinor = 0;
    // Any node of the same device (a device target): its kind and number;
    // a target on a devpts filesystem only through nodes of that instance.
    bool byDeviceNumber = false;
    unsigned int nodeKind = 0; // S_IFCHR or S_IFBLK
    dev_t deviceNumber = 0;
    bool onDevpts = false;
    // Inside the folder, or the file's path where the target is not
    // identified.
    bool byPath = false;
    bool folder = false;
    std::string prefix; // the folder's path with its separator
    std::string bare;   // and without it ("/" for the root)
    // The folder: where it shows in our namespace, and what is inside it
    // (itself and the filesystems mounted inside it), to find it in others.
    std::string ownNamespace; // the link of /proc/self/ns/mnt
    std::vector<std::string> ownPlaces;
    std::vector<FsPlace> inside;
    // Sockets bound at the target, or inside the folder: inode -> path.
    std::unordered_map<std::uint64_t, std::string> sockets;
};

// Where the folder shows in our own mount namespace, and what is inside it.
void PlaceFolder(Rule& rule) {
    std::string text;
    ReadLinkAt(AT_FDCWD, "/proc/self/ns/mnt", rule.ownNamespace);
    const std::vector<MountLine> mounts = ReadFileAt(AT_FDCWD, "/proc/self/mountinfo", text)
                                              ? ParseMountTable(text)
                                              : std::vector<MountLine>();
    const FsPlace folder = LocatePath(mounts, rule.bare);
    rule.ownPlaces = PlacesOf(mounts, {folder}, "/");
    // Without a table that shows it, the folder is where its path is.
    if (rule.ownPlaces.empty()) rule.ownPlaces.push_back(rule.bare);
    rule.inside = InsideOf(mounts, folder, rule.ownPlaces);
}

Rule RuleFor(const ScanTarget& target) {
    Rule rule;
    rule.device = static_cast<dev_t>(target.device);
    rule.inode = static_cast<ino_t>(target.inode);
    rule.major = major(rule.device);
    rule.minor = minor(rule.device);
    rule.folder = target.isDirectory;
    rule.prefix = BytesFromWide(target.path);
    rule.bare = rule.folder && rule.prefix.size() > 1
                    ? rule.prefix.substr(0, rule.prefix.size() - 1)
                    : rule.prefix;
    // Without sock_diag no socket is known to be bound anywhere.
    std::vector<UnixSocket> unixSockets;
    if (target.identified && (rule.folder || target.node == NodeKind::Socket) &&
        ListUnixSockets(unixSockets))
        rule.sockets =
            BoundSockets(unixSockets, rule.prefix, rule.folder, target.device, target.inode);
    if (rule.folder) {
        rule.byPath = true;
        rule.byFileSystem = target.identified && target.isMountRoot;
        rule.fileSystem = rule.device;
        PlaceFolder(rule);
    } else {
        rule.byIdentity = target.identified;
        // A target the system could not identify is compared by its path.
        rule.byPath = !target.identified;
        if (target.node == NodeKind::CharDevice || target.node == NodeKind::BlockDevice) {
            rule.byDeviceNumber = true;
            rule.nodeKind = target.node == NodeKind::CharDevice ? S_IFCHR : S_IFBLK;
            rule.deviceNumber = static_cast<dev_t>(target.deviceNumber);
            struct statfs fs {};
            rule.onDevpts = ::statfs(rule.bare.c_str(), &fs) == 0 && fs.f_type == kDevptsMagic;
            // What is open on a filesystem mounted from it keeps it busy too.
            rule.byFileSystem = target.node == NodeKind::BlockDevice;
            rule.fileSystem = rule.deviceNumber;
        }
    }
    rule.fsMajor = major(rule.fileSystem);
    rule.fsMinor = minor(rule.fileSystem);
    rule.byStat = rule.byIdentity || rule.byFileSystem || rule.byDeviceNumber ||
                  (!rule.folder && !rule.sockets.empty());
    return rule;
}

bool IsDenied(int error) {
    return error == EACCES || error == EPERM;
}

// What the files a process has mapped are, where device nodes count: by
// device and inode, the node's kind and device number (kind 0: no device).
using MappedNodes = std::unordered_map<std::uint64_t, std::pair<unsigned int, dev_t>>;

// What one worker finds in one process.
struct Found {
    PathSet paths;
    bool denied = false;          // something could not be read with the caller's rights
    bool unread = false;          // a path the kernel could not give back whole
    MappedNodes* known = nullptr; // the worker's, kept from process to process
    int processDir = -1;          // its /proc folder
    // Where the folder target shows in the process's mount namespace, and
    // whether that namespace is ours.
    const std::vector<std::string>* places = nullptr;
    bool ownNamespace = true;
};

bool PathHits(const Rule& rule, const Found& found, std::string_view path) {
    if (path.empty() || path[0] != '/') return false; // sockets, pipes, anonymous inodes
    if (!rule.folder) return path == rule.bare;
    if (found.places == nullptr) return false;
    for (const std::string& place : *found.places)
        if (AtOrUnder(path, place)) return true;
    return false;
}

// Whether the path of an entry that reads back as deleted is still its name
// (a name may end so): it leads to the same file, in the process's namespace.
bool StillNamed(const Found& found, std::string_view path, dev_t device, ino_t inode) {
    struct stat info {};
    const std::string name(path);
    const bool named = found.ownNamespace
                           ? ::stat(name.c_str(), &info) == 0
                           : ::fstatat(found.processDir, ("root" + name).c_str(), &info, 0) == 0;
    return named && info.st_dev == device && info.st_ino == inode;
}

bool EndsDeleted(std::string_view path) {
    return path.size() >= kDeleted.size() &&
           path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
}

// Whether the node is on a devpts filesystem; its instance is its device.
bool OnDevpts(int dir, const char* name) {
    const Fd node(::openat(dir, name, O_PATH | O_CLOEXEC));
    struct statfs fs {};
    return node && ::fstatfs(node.Get(), &fs) == 0 && fs.f_type == kDevptsMagic;
}

// Whether the stat of something a process holds (the entry `name` of `dir`)
// is the target.
bool NodeHits(const Rule& rule, const struct stat& info, int dir, const char* name) {
    if (rule.byIdentity && info.st_dev == rule.device && info.st_ino == rule.inode) return true;
    if (rule.byFileSystem && info.st_dev == rule.fileSystem) return true;
    if (!rule.byDeviceNumber) return false;
    const unsigned int kind = static_cast<unsigned int>(info.st_mode & S_IFMT);
    if (kind != rule.nodeKind || info.st_rdev != rule.deviceNumber) return false;
    // Another devpts instance's node of that number is another terminal.
    return !rule.onDevpts || info.st_dev == rule.device || !OnDevpts(dir, name);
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
        if (errno == ENAMETOOLONG) found.unread = true;
        return false;
    };
    const auto keep = [&](std::string_view path) {
        AddUniquePath(found.paths, WideFromBytes(path), how);
    };
    std::string_view path;
    if (rule.byStat) {
        struct stat info {};
        if (::fstatat(dir, name, &info, 0) != 0) {
            if (IsDenied(errno)) found.denied = true;
            return;
        }
        if (S_ISSOCK(info.st_mode)) {
            const auto socket = rule.sockets.find(static_cast<std::uint64_t>(info.st_ino));
            if (socket != rule.sockets.end()) keep(socket->second);
            return;
        }
        if (NodeHits(rule, info, dir, name)) {
            // The path as the process names it; gone meanwhile, the target's.
            keep(readName(path) ? path : std::string_view(rule.folder ? rule.prefix : rule.bare));
            return;
        }
        if (!rule.byPath) return;
    }
    if (!readName(path)) return;
    if (PathHits(rule, found, path)) {
        // A deleted entry is inside no folder.
        struct stat info {};
        if (EndsDeleted(path) && (::fstatat(dir, name, &info, 0) != 0 ||
                                  !StillNamed(found, path, info.st_dev, info.st_ino)))
            return;
        keep(path);
        return;
    }
    std::uint64_t socketInode = 0;
    if (!rule.sockets.empty() && ParseSocketLink(path, socketInode)) {
        const auto socket = rule.sockets.find(socketInode);
        if (socket != rule.sockets.end()) keep(socket->second);
    }
}

// Whether a mapping is of a node of the target's device. The mapped path is
// looked at once per worker, and only believed when it is still the file
// mapped.
bool MappedNodeHits(const Rule& rule, const MapsLine& line, Found& found) {
    if (!rule.byDeviceNumber) return false;
    const std::uint64_t key = (static_cast<std::uint64_t>(line.major) << 52) ^
                              (static_cast<std::uint64_t>(line.minor) << 32) ^ line.inode;
    auto known = found.known->find(key);
    if (known == found.known->end()) {
        std::pair<unsigned int, dev_t> node{0, 0};
        struct stat info {};
        if (::stat(MapsPath(line.path).c_str(), &info) == 0 && major(info.st_dev) == line.major &&
            minor(info.st_dev) == line.minor && info.st_ino == line.inode &&
            (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)))
            node = {static_cast<unsigned int>(info.st_mode & S_IFMT), info.st_rdev};
        known = found.known->emplace(key, node).first;
    }
    const auto [kind, number] = known->second;
    return kind != 0 && kind == rule.nodeKind && number == rule.deviceNumber;
}

// Every descriptor in an open fd directory.
void CheckDescriptors(const Rule& rule, int dir, Found& found) {
    const Fd fds(OpenDirectoryAt(dir, "fd"));
    if (!fds) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    // Where one descriptor may not be read, none of the others may: they are
    // passed over.
    const bool deniedBefore = found.denied;
    found.denied = false;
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
    std::size_t at = 0;
    std::string_view last; // a file maps in several pieces, one after the other
    while (at < text.size()) {
        const MapsLine line = ParseMapsLine(NextLine(text, at));
        if (!line.valid || line.inode == 0 || line.path.empty() || line.path[0] != '/') continue;
        if (line.path == last) continue;
        bool hit = (rule.byIdentity && line.major == rule.major && line.minor == rule.minor &&
                    line.inode == rule.inode) ||
                   (rule.byFileSystem && line.major == rule.fsMajor && line.minor == rule.fsMinor);
        if (!hit && rule.byPath) {
            const bool escaped = line.path.find('\\') != std::string_view::npos;
            const std::string unescaped = escaped ? MapsPath(line.path) : std::string();
            const std::string_view path = escaped ? std::string_view(unescaped) : line.path;
            // A deleted file is inside no folder.
            hit = PathHits(rule, found, path) &&
                  (!EndsDeleted(path) ||
                   StillNamed(found, path, makedev(line.major, line.minor), line.inode));
        }
        if (!hit) hit = MappedNodeHits(rule, line, found);
        if (hit) {
            AddUniquePath(found.paths, WideFromBytes(MapsPath(line.path)), HoldKind::Mapped);
            last = line.path;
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
        if (ownFiles) CheckDescriptors(rule, task.Get(), found);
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
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> notExamined{0};
    // Where the folder shows in each other mount namespace, by the link of
    // the namespace and the root of the process whose table told it.
    std::mutex placesLock;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> places;
};

// Where the folder target shows in the mount namespace of the process whose
// /proc folder is open. Nowhere when that cannot be read: then the process is
// not examined (or gone).
void FindPlaces(Scan& scan, int dir, std::string& text, Found& found) {
    static const std::vector<std::string> nowhere;
    found.places = &nowhere;
    std::pair<std::string, std::string> key;
    if (!ReadLinkAt(dir, "ns/mnt", key.first)) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    if (key.first == scan.rule.ownNamespace) {
        found.places = &scan.rule.ownPlaces;
        return;
    }
    found.ownNamespace = false;
    if (!ReadLinkAt(dir, "root", key.second)) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(scan.placesLock);
        const auto known = scan.places.find(key);
        if (known != scan.places.end()) {
            found.places = &known->second; // the map's entries stay where they are
            return;
        }
    }
    if (!ReadFileAt(dir, "mountinfo", text)) {
        if (IsDenied(errno)) found.denied = true;
        return;
    }
    std::vector<std::string> places = PlacesOf(ParseMountTable(text), scan.rule.inside, key.second);
    std::lock_guard<std::mutex> guard(scan.placesLock);
    found.places = &scan.places.emplace(std::move(key), std::move(places)).first->second;
}

void ScanProcess(Scan& scan, std::size_t place, std::string& text, MappedNodes& known) {
    const Pid pid = scan.pids[place];
    char name[24];
    FormatName(name, "", pid);
    const Fd dir(OpenDirectoryAt(scan.proc, name));
    if (!dir) return; // ended before it was looked at
    Found found;
    found.known = &known;
    found.processDir = dir.Get();
    if (scan.rule.folder) FindPlaces(scan, dir.Get(), text, found);
    CheckDescriptors(scan.rule, dir.Get(), found);
    Check(scan.rule, dir.Get(), "cwd", HoldKind::Cwd, found);
    Check(scan.rule, dir.Get(), "root", HoldKind::Root, found);
    CheckThreads(scan.rule, pid, dir.Get(), found);
    CheckMaps(scan.rule, dir.Get(), text, found);
    if (!found.paths.ordered.empty()) {
        auto record = std::make_unique<LockingProcess>();
        record->pid = pid;
        // Kernel threads (their cwd and root are "/") are no processes.
        if (!ReadIdentity(dir.Get(), *record, scan.readCgroups)) return;
        MovePathsInto(found.paths, *record);
        scan.results[place] = std::move(record);
        return;
    }
    if (!found.denied && !found.unread) return;
    // What could not be read counts when it is a process that is still there:
    // not a kernel thread, not one that ended during the scan.
    StatRecord stat;
    if (ReadStat(dir.Get(), text, stat) && (stat.flags & kKernelThreadFlag) == 0)
        scan.notExamined.fetch_add(1, std::memory_order_relaxed);
}

void* RunWorker(void* argument) {
    Scan& scan = *static_cast<Scan*>(argument);
    std::string text;
    MappedNodes known;
    for (;;) {
        const std::size_t place = scan.next.fetch_add(1, std::memory_order_relaxed);
        if (place >= scan.pids.size()) return nullptr;
        if (scan.pids[place] == scan.self) continue; // never the scan itself
        ScanProcess(scan, place, text, known);
    }
}

std::size_t UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return 1;
}

// How many threads may scan: one per usable
// processor, as many as the descriptor limit leaves room for (a worker short
// of descriptors would pass processes over), and not more than processes.
std::size_t ThreadsFor(std::size_t processes) {
    std::size_t threads =
        std::min({UsableCpus(), kMaxWorkers, std::max<std::size_t>(processes, 1)});
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::size_t room =
            limit.rlim_cur > kReservedDescriptors
                ? static_cast<std::size_t>(limit.rlim_cur - kReservedDescriptors) /
                      kDescriptorsPerWorker
                : 0;
        threads = std::max<std::size_t>(1, std::min(threads, room));
    }
    return threads;
}

// The descriptor table grows as the workers open their /proc files. Grown
// while threads share it, it first waits for every processor to pass a
// quiescent state, which can take longer than the whole scan; grown here,
// before they start, it does not.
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
    // Each worker's heap grows in large steps: every step changes the address
    // space, which stops the other workers' page faults while it does.
    ::mallopt(M_TOP_PAD, 16 << 20);
    lnx::Scan scan;
    scan.rule = lnx::RuleFor(target);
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

    const std::size_t workers = lnx::ThreadsFor(scan.pids.size());
    lnx::SizeDescriptorTable(workers);
    // The calling thread waits while the workers scan: a new thread is put
    // beside the one that starts it, and one that keeps working there shares
    // its processor with it for as long as the scheduler leaves them so. A
    // worker that cannot be started leaves its share to the others, and the
    // calling thread scans alone where one thread is all there may be or none
    // can be started.
    std::vector<pthread_t> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers && workers > 1; ++i) {
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, lnx::RunWorker, &scan) != 0) break;
        threads.push_back(thread);
    }
    if (threads.empty()) lnx::RunWorker(&scan);
    for (const pthread_t thread : threads)
        ::pthread_join(thread, nullptr);

    for (std::unique_ptr<LockingProcess>& record : scan.results)
        if (record) result.processes.push_back(std::move(*record));
    result.notExamined = scan.notExamined.load();
    result.processesRead = scan.pids.size();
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
