#include "windows/Paths.h"

#include "core/PathRules.h"
#include "core/System.h"
#include "windows/NtNames.h"

#include <cstdint>

namespace winsys {

namespace {

// Reads a name through a length query and a buffer query of the same call.
// A name that grew between the two (the second call reports a length the
// buffer cannot hold) is a failed query: the buffer was not written, and what
// it holds is no name.
template <typename Query> std::wstring ReadTwice(Query query, std::wstring fallback) {
    const std::uint32_t needed = query(nullptr, 0);
    if (needed == 0) return fallback;
    std::wstring buffer(needed, L'\0');
    const std::uint32_t written = query(buffer.data(), needed);
    if (written == 0 || written >= needed) return fallback;
    buffer.resize(written);
    return buffer;
}

} // namespace

std::wstring GetFullPath(const std::wstring& path) {
    return ReadTwice(
        [&](wchar_t* buffer, std::uint32_t length) {
            return win::GetFullPathNameW(path.c_str(), length, buffer);
        },
        path);
}

std::wstring GetFinalPathFromHandle(win::Handle file) {
    bool tooLong = false;
    std::wstring path = ReadTwice(
        [&](wchar_t* buffer, std::uint32_t length) {
            const std::uint32_t units = win::GetFinalPathNameByHandleW(file, buffer, length, 0);
            tooLong = units == 0 && win::GetLastError() == win::kErrorMoreData;
            return units;
        },
        std::wstring());
    if (tooLong) path = FinalPathFromObjectName(file);
    // The system reports final paths in their long form: \\?\C:\Data\a.txt for
    // a drive, \\?\UNC\server\share\a.txt for a network share.
    if (StartsWithIgnoreCase(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (StartsWithIgnoreCase(path, L"\\\\?\\")) return path.substr(4);
    return path;
}

win::Handle OpenForQueries(const std::wstring& path) {
    return win::CreateFileW(path.c_str(), 0, win::kFileShareAll, win::kOpenExisting,
                            win::kFileFlagBackupSemantics);
}

std::wstring GetFinalFullPath(win::Handle file) {
    const std::wstring path = GetFinalPathFromHandle(file);
    return path.empty() ? path : GetFullPath(path);
}

std::optional<FileIdentity> GetFileIdentity(win::Handle file, std::uint32_t* links) {
    win::ByHandleFileInformation information;
    if (!win::GetFileInformationByHandle(file, &information)) return std::nullopt;
    if (links != nullptr) *links = information.nNumberOfLinks;
    FileIdentity identity;
    identity.volume = information.dwVolumeSerialNumber;
    identity.index =
        static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return identity;
}

bool IsTargetFile(const std::optional<FileIdentity>& identity, const ScanTarget& target) {
    return target.identified && identity && identity->volume == target.device &&
           identity->index == target.inode;
}

bool IsLinkOfTarget(win::Handle file, const ScanTarget& target) {
    return target.identified && IsTargetFile(GetFileIdentity(file), target);
}

ScanTarget ResolvePath(const std::wstring& typed) {
    ScanTarget target;
    target.path = GetFullPath(typed);
    const std::uint32_t attributes = win::GetFileAttributesW(target.path.c_str());
    if (attributes == win::kInvalidFileAttributes) return target;
    target.isDirectory = (attributes & win::kFileAttributeDirectory) != 0;

    // Open handles report final paths: long names, the real drive, links
    // resolved. Bring an existing target to the same form, so that any
    // spelling of it (a short name, a link on the way, another drive letter
    // onto the same folder, the \\?\ prefix) finds the same holders.
    const win::ScopedHandle file(OpenForQueries(target.path));
    if (file) {
        const std::wstring finalPath = GetFinalFullPath(file.Get());
        if (!finalPath.empty()) target.path = finalPath;
        // A file with several names is held through any of them.
        std::uint32_t links = 0;
        const std::optional<FileIdentity> identity =
            target.isDirectory ? std::nullopt : GetFileIdentity(file.Get(), &links);
        if (identity && links > 1) {
            target.identified = true;
            target.device = identity->volume;
            target.inode = identity->index;
        }
    }

    const wchar_t separator = sys::Platform().separator;
    if (target.isDirectory && !target.path.empty() && target.path.back() != separator)
        target.path += separator;
    return target;
}

} // namespace winsys
