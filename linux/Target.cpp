#include "linux/Target.h"

#include "core/System.h"
#include "linux/Guard.h"
#include "linux/Mounts.h"
#include "linux/Text.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace lnx {

namespace {

// What the link of the descriptor reads: its canonical path, where the
// kernel can give it whole.
bool LinkOf(int fd, std::string& path) {
    char self[48];
    FormatName(self, "/proc/self/fd/", static_cast<std::uint64_t>(fd));
    return ReadLinkAt(AT_FDCWD, self, path) && !path.empty() && path[0] == '/';
}

} // namespace

bool NameIn(int parent, const struct stat& child, std::string& name) {
    const Fd listing(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool found = false;
    if (!listing) return false;
    ForEachEntry(listing.Get(), [&](const char* entry, unsigned char) {
        struct stat info {};
        if (found || std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) return;
        if (::fstatat(listing.Get(), entry, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            info.st_dev == child.st_dev && info.st_ino == child.st_ino) {
            name = entry;
            found = true;
        }
    });
    return found;
}

namespace {

// The path made absolute by its text alone, from the current folder; empty
// when the current folder has no path the kernel gives.
std::string Absolute(const std::string& path) {
    if (path[0] == '/') return path;
    std::string current(PATH_MAX, '\0');
    if (::getcwd(&current[0], current.size()) == nullptr) return std::string();
    current.resize(std::strlen(current.c_str()));
    return current + (current == "/" ? "" : "/") + path;
}

// Whether the path leads to the file of that stat from here.
bool LeadsTo(const std::string& path, const struct stat& info) {
    const Fd file = OpenPath(path);
    struct stat reached {};
    return file && ::fstat(file.Get(), &reached) == 0 && reached.st_dev == info.st_dev &&
           reached.st_ino == info.st_ino;
}

} // namespace

Fd OpenPath(const std::string& path) {
    // The most one call takes, its terminator included.
    constexpr std::size_t kLongest = PATH_MAX - 1;
    if (path.size() <= kLongest) return Fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    Fd dir;
    std::size_t start = 0;
    for (;;) {
        const int at = dir ? dir.Get() : AT_FDCWD;
        if (path.size() - start <= kLongest)
            return Fd(::openat(at, path.c_str() + start, O_PATH | O_CLOEXEC));
        // The longest run of whole names that one call takes.
        const std::size_t cut = path.rfind('/', start + kLongest);
        if (cut == std::string::npos || cut <= start) {
            errno = ENAMETOOLONG;
            return Fd();
        }
        const std::string part = path.substr(start, cut - start);
        Fd next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next) return Fd();
        dir = std::move(next);
        start = cut + 1;
    }
}

bool CanonicalPath(int fd, std::string& path) {
    if (LinkOf(fd, path)) return true;
    struct stat info {};
    if (errno != ENAMETOOLONG || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // Too long to be given whole: the names of the folders above it, one by
    // one, up to one whose path the kernel gives.
    std::vector<std::string> names;
    Fd here(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    while (here) {
        Fd parent(::openat(here.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        std::string name;
        if (!parent || ::fstat(parent.Get(), &above) != 0 ||
            (above.st_dev == info.st_dev && above.st_ino == info.st_ino) ||
            !NameIn(parent.Get(), info, name))
            return false;
        names.push_back(std::move(name));
        if (LinkOf(parent.Get(), path)) {
            for (std::size_t i = names.size(); i-- > 0;) {
                if (path.back() != '/') path += '/';
                path += names[i];
            }
            return true;
        }
        if (errno != ENAMETOOLONG) return false;
        info = above;
        here = std::move(parent);
    }
    return false;
}

LongPath FollowLongPath(int dir, const char* name, int near, const char* nearName,
                        std::string& path) {
    const BoundedAnswer answer = RunBounded(
        [&] {
            // Opening the link leads to what it names, as the process has it.
            const Fd held(::openat(dir, name, O_PATH | O_CLOEXEC));
            struct stat info {};
            std::string found;
            if (!held || ::fstat(held.Get(), &info) != 0) return found;
            if (S_ISDIR(info.st_mode)) {
                if (!CanonicalPath(held.Get(), found)) found.clear();
                return found;
            }
            const Fd folder(::openat(near, nearName, O_PATH | O_DIRECTORY | O_CLOEXEC));
            std::string entry;
            if (!folder || !NameIn(folder.Get(), info, entry) ||
                !CanonicalPath(folder.Get(), found))
                return std::string();
            if (found.back() != '/') found += '/';
            return found + entry;
        },
        {dir, near});
    if (answer.timedOut) return LongPath::TimedOut;
    if (!answer.answered || answer.answer.empty()) return LongPath::TooLong;
    path = answer.answer;
    return LongPath::Found;
}

namespace {

// A resolved target as the child that resolved it writes it back: its
// fixed fields, then the path's units.
struct TargetFields {
    std::uint8_t found = 0;
    std::uint8_t isDirectory = 0;
    std::uint8_t identified = 0;
    std::uint8_t isMountRoot = 0;
    std::uint32_t node = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t deviceNumber = 0;
    std::uint64_t mountId = 0;
    std::uint64_t pathUnits = 0; // of the path; those of mountedAs follow them
};
static_assert(sizeof(ScanTarget) == 2 * sizeof(std::wstring) + 48,
              "every field of the target is written back by the child that resolves it");

std::string TargetBytes(const std::optional<ScanTarget>& target) {
    TargetFields fields;
    if (target) {
        fields = {1,
                  target->isDirectory,
                  target->identified,
                  target->isMountRoot,
                  static_cast<std::uint32_t>(target->node),
                  target->device,
                  target->inode,
                  target->deviceNumber,
                  target->mountId,
                  target->path.size()};
    }
    std::string bytes(reinterpret_cast<const char*>(&fields), sizeof fields);
    if (target) {
        bytes.append(reinterpret_cast<const char*>(target->path.data()),
                     target->path.size() * sizeof(wchar_t));
        bytes.append(reinterpret_cast<const char*>(target->mountedAs.data()),
                     target->mountedAs.size() * sizeof(wchar_t));
    }
    return bytes;
}

std::optional<ScanTarget> TargetFromBytes(const std::string& bytes) {
    TargetFields fields;
    if (bytes.size() < sizeof fields) return std::nullopt;
    std::memcpy(&fields, bytes.data(), sizeof fields);
    if (fields.found == 0) return std::nullopt;
    ScanTarget target;
    target.isDirectory = fields.isDirectory != 0;
    target.identified = fields.identified != 0;
    target.isMountRoot = fields.isMountRoot != 0;
    target.node = static_cast<NodeKind>(fields.node);
    target.device = fields.device;
    target.inode = fields.inode;
    target.deviceNumber = fields.deviceNumber;
    target.mountId = fields.mountId;
    const std::size_t units = (bytes.size() - sizeof fields) / sizeof(wchar_t);
    if (fields.pathUnits > units) return std::nullopt;
    target.path.resize(fields.pathUnits);
    target.mountedAs.resize(units - fields.pathUnits);
    const char* at = bytes.data() + sizeof fields;
    std::memcpy(target.path.data(), at, target.path.size() * sizeof(wchar_t));
    std::memcpy(target.mountedAs.data(), at + target.path.size() * sizeof(wchar_t),
                target.mountedAs.size() * sizeof(wchar_t));
    return target;
}

// Whether a write lease on the target is refused: someone else has it open.
// A write lease is refused while any other descriptor has the file open for
// reading or writing, or it is mapped or runs, whoever holds it. Only the
// file's owner, or a caller who may lease any file, can ask for one; the
// lease is given up at once.
// Asking for a lease again, for a file let go a moment after its holder.
constexpr int kLeaseAttempts = 5;
constexpr useconds_t kLeaseRetryUs = 40 * 1000;

bool LeaseRefused(const ScanTarget& target) {
    const Fd file(::open(BytesFromWide(target.path).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return false;
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != target.device ||
        info.st_ino != target.inode)
        return false;
    // An io_uring instance lets go of its registered files a moment after
    // its owner has gone, from a kernel worker: a refusal is asked again a
    // few times before it counts.
    for (int attempt = 0;; ++attempt) {
        if (::fcntl(file.Get(), F_SETLEASE, F_WRLCK) == 0) {
            ::fcntl(file.Get(), F_SETLEASE, F_UNLCK);
            return false;
        }
        if (errno != EAGAIN) return false;
        if (attempt == kLeaseAttempts - 1) return true;
        ::usleep(kLeaseRetryUs);
    }
}

std::optional<ScanTarget> ResolveHere(const std::wstring& typed) {
    const std::string path = lnx::BytesFromWide(typed);
    // O_PATH follows links and opens nothing for reading or writing (a FIFO
    // does not block, a device sees no open): the link of the descriptor is
    // the canonical path of what it reaches, and its stat is its identity.
    const lnx::Fd file = lnx::OpenPath(path);
    struct stat info {};
    if (!file || ::fstat(file.Get(), &info) != 0) return std::nullopt;
    std::string canonical;
    if (!lnx::CanonicalPath(file.Get(), canonical)) {
        // A file whose path is too long to be given back: its folder's path
        // and the name typed there (a link's own name where it is one).
        const std::size_t cut = path.rfind('/');
        const std::string folder = cut == std::string::npos ? "." : path.substr(0, cut + 1);
        const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        const lnx::Fd parent = lnx::OpenPath(folder);
        if (parent && !name.empty() && lnx::CanonicalPath(parent.Get(), canonical)) {
            if (canonical.back() != '/') canonical += '/';
            canonical += name;
        } else {
            // Without /proc the path is known by its text only.
            canonical = lnx::Absolute(path);
            if (canonical.empty()) return std::nullopt;
        }
    }
    // The mount it was opened through, and whether the canonical path leads
    // to it from here: for a file of another mount namespace, or one of a
    // detached filesystem, the path reads back as it is there.
    std::uint64_t mountId = 0;
    struct statx opened {};
    if (::statx(file.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID,
                &opened) == 0 &&
        (opened.stx_mask & STATX_MNT_ID) != 0)
        mountId = opened.stx_mnt_id;
    std::string shown;
    if (!lnx::LeadsTo(canonical, info)) {
        // Shown by the path typed, made absolute, where that still leads to
        // it (/proc/PID/root/...), else as the kernel shows a folder that
        // cannot be reached from here.
        shown = lnx::Absolute(path);
        if (shown.empty() || !lnx::LeadsTo(shown, info)) shown = "(unreachable)" + canonical;
    }
    ScanTarget target;
    target.mountId = mountId;
    target.isDirectory = S_ISDIR(info.st_mode);
    target.identified = true;
    target.device = info.st_dev;
    target.inode = info.st_ino;
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        target.node = S_ISCHR(info.st_mode) ? NodeKind::CharDevice : NodeKind::BlockDevice;
        target.deviceNumber = info.st_rdev;
    } else if (S_ISSOCK(info.st_mode)) {
        target.node = NodeKind::Socket;
    }
    if (!shown.empty()) {
        target.mountedAs = lnx::WideFromBytes(canonical);
        canonical = shown;
    } else if (target.isDirectory) {
        std::string mountInfo;
        target.isMountRoot = lnx::ReadFileAt(AT_FDCWD, "/proc/self/mountinfo", mountInfo) &&
                             lnx::IsMountRoot(lnx::ParseMountTable(mountInfo), canonical);
    }
    if (target.isDirectory) {
        if (canonical.back() != '/') canonical += '/';
    } else {
        while (canonical.size() > 1 && canonical.back() == '/')
            canonical.pop_back();
    }
    target.path = lnx::WideFromBytes(canonical);
    return target;
}

} // namespace

} // namespace lnx

namespace sys {

std::optional<ScanTarget> ResolveTarget(const std::wstring& typed, bool* unanswered) {
    if (unanswered != nullptr) *unanswered = false;
    if (typed.empty()) return std::nullopt;
    // The path is walked through every filesystem it passes, and the target's
    // own is asked about it: under the bound.
    const lnx::BoundedAnswer answer =
        lnx::RunBounded([&] { return lnx::TargetBytes(lnx::ResolveHere(typed)); });
    if (unanswered != nullptr) *unanswered = answer.timedOut;
    return answer.answered ? lnx::TargetFromBytes(answer.answer) : std::nullopt;
}

std::wstring SystemWideTarget(const ScanTarget& target) {
    return target.isDirectory && target.path == L"/" ? L"the root of the filesystem"
                                                     : std::wstring();
}

std::vector<OwnFile> OwnFiles(const ScanTarget& target) {
    static const wchar_t* const kStreams[] = {L"standard input", L"standard output",
                                              L"standard error"};
    std::vector<OwnFile> own;
    const lnx::Fd listing(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return own;
    std::vector<int> fds;
    lnx::ForEachEntry(listing.Get(), [&](const char* entry, unsigned char) {
        char* end = nullptr;
        const long fd = std::strtol(entry, &end, 10);
        if (*entry >= '0' && *entry <= '9' && *end == '\0' && fd != listing.Get() && fd <= INT_MAX)
            fds.push_back(static_cast<int>(fd));
    });
    for (const int fd : fds) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) continue;
        const bool isTarget = !target.isDirectory && target.node == NodeKind::Other &&
                              info.st_dev == target.device && info.st_ino == target.inode;
        // A stream redirected to a file; any other descriptor only where it
        // is the target (the program's own, opened meanwhile, are not).
        if (!(fd <= STDERR_FILENO && S_ISREG(info.st_mode)) && !isTarget) continue;
        std::string path;
        if (!lnx::LinkOf(fd, path)) path.clear();
        own.push_back({fd <= STDERR_FILENO ? std::wstring(kStreams[fd])
                                           : L"descriptor " + std::to_wstring(fd),
                       lnx::WideFromBytes(path), isTarget, path});
    }
    return own;
}

bool HeldOutOfSight(const ScanTarget& target) {
    if (target.isDirectory || target.node != NodeKind::Other) return false;
    // This program's own hold would count: not asked then.
    for (const OwnFile& own : OwnFiles(target))
        if (own.isTarget) return false;
    // The open reaches the target's filesystem: under the bound, and not
    // known to be held when it does not answer.
    const lnx::BoundedAnswer answer = lnx::RunBounded(
        [&] { return std::string(lnx::LeaseRefused(target) ? "1" : "0"); }, {}, target.device);
    return answer.answered && answer.answer == "1";
}

} // namespace sys
