#include "linux/Target.h"

#include "core/System.h"
#include "linux/Files.h"
#include "linux/ProcText.h"
#include "linux/Text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

namespace lnx {

namespace {

bool CurrentDirectory(std::string& out) {
    std::size_t size = 512;
    for (;;) {
        out.resize(size);
        if (::getcwd(&out[0], size) != nullptr) {
            out.resize(std::strlen(out.c_str()));
            return !out.empty() && out[0] == '/';
        }
        if (errno != ERANGE || size >= (1u << 20)) return false;
        size *= 2;
    }
}

} // namespace

std::wstring LexicalPath(const std::wstring& typed, const std::wstring& current) {
    const std::wstring absolute =
        !typed.empty() && typed[0] == L'/' ? typed : current + L'/' + typed;
    std::vector<std::wstring> parts;
    std::size_t i = 0;
    while (i < absolute.size()) {
        while (i < absolute.size() && absolute[i] == L'/')
            ++i;
        const std::size_t start = i;
        while (i < absolute.size() && absolute[i] != L'/')
            ++i;
        const std::wstring part = absolute.substr(start, i - start);
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::wstring path;
    for (const std::wstring& part : parts) {
        path += L'/';
        path += part;
    }
    if (path.empty()) return L"/";
    if (!typed.empty() && typed.back() == L'/') path += L'/';
    return path;
}

bool IsMountRoot(const std::string& mountInfo, const std::string& path) {
    std::size_t at = 0;
    while (at < mountInfo.size()) {
        const MountLine line = ParseMountLine(NextLine(mountInfo, at));
        if (line.valid && line.root == "/" && line.mountPoint == path) return true;
    }
    return false;
}

DeviceNodes DeviceNodesIn(const std::string& folder) {
    DeviceNodes nodes;
    struct stat top {};
    if (::stat(folder.c_str(), &top) != 0) return nodes;
    std::vector<std::string> pending{folder};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) continue;
        ForEachEntry(fd.value, [&](const char* name, unsigned char type) {
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return;
            if (type != DT_DIR && type != DT_CHR && type != DT_BLK && type != DT_UNKNOWN) return;
            struct stat info {};
            if (::fstatat(fd.value, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
            const std::string path = dir + name;
            if (S_ISDIR(info.st_mode)) {
                // Another filesystem mounted inside is not walked.
                if (info.st_dev == top.st_dev) pending.push_back(path + '/');
            } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
                nodes.emplace(std::make_pair(static_cast<unsigned int>(info.st_mode & S_IFMT),
                                             static_cast<std::uint64_t>(info.st_rdev)),
                              path);
            }
        });
    }
    return nodes;
}

} // namespace lnx

namespace sys {

std::optional<ScanTarget> ResolveTarget(const std::wstring& typed) {
    if (typed.empty()) return std::nullopt;
    std::string current;
    if (typed[0] != L'/' && !lnx::CurrentDirectory(current)) return std::nullopt;
    const std::string lexical =
        lnx::BytesFromWide(lnx::LexicalPath(typed, lnx::WideFromBytes(current)));
    // O_PATH follows links and opens nothing for reading or writing (a FIFO
    // does not block, a device sees no open): the link of the descriptor is
    // the canonical path of what it reaches, and its stat is its identity.
    const lnx::Fd file(::open(lexical.c_str(), O_PATH | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.value, &info) != 0) return std::nullopt;
    char self[48];
    lnx::FormatName(self, "/proc/self/fd/", static_cast<std::uint64_t>(file.value));
    std::string canonical;
    if (!lnx::ReadLinkAt(AT_FDCWD, self, canonical) || canonical.empty() || canonical[0] != '/')
        canonical = lexical;
    ScanTarget target;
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
    if (target.isDirectory) {
        std::string mountInfo;
        target.isMountRoot = lnx::ReadFileAt(AT_FDCWD, "/proc/self/mountinfo", mountInfo) &&
                             lnx::IsMountRoot(mountInfo, canonical);
        if (canonical.back() != '/') canonical += '/';
    } else {
        while (canonical.size() > 1 && canonical.back() == '/')
            canonical.pop_back();
    }
    target.path = lnx::WideFromBytes(canonical);
    return target;
}

// A write lease is refused while any other descriptor has the file open for
// reading or writing, or it is mapped or runs, whoever holds it. Only the
// file's owner, or a caller who may lease any file, can ask for one; the
// lease is given up at once.
bool HeldOutOfSight(const ScanTarget& target) {
    if (target.isDirectory || target.node != NodeKind::Other) return false;
    const lnx::Fd file(::open(lnx::BytesFromWide(target.path).c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return false;
    struct stat info {};
    if (::fstat(file.value, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != target.device ||
        info.st_ino != target.inode)
        return false;
    if (::fcntl(file.value, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(file.value, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

} // namespace sys
