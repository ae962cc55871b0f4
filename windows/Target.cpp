// The target on Windows: resolved as held files are reported (windows/Paths.cpp),
// and only when it exists.
#include "core/PathRules.h"
#include "core/System.h"

#include "windows/Paths.h"
#include "windows/WinApi.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace sys {

std::optional<ScanTarget> ResolveTarget(const std::wstring& typed, bool* unanswered) {
    if (unanswered != nullptr) *unanswered = false;
    ScanTarget target = winsys::ResolvePath(typed);
    if (win::GetFileAttributesW(target.path.c_str()) == win::kInvalidFileAttributes)
        return std::nullopt;
    return target;
}

namespace {

std::wstring WithoutLastSeparator(std::wstring path) {
    if (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

} // namespace

std::wstring SystemWideTarget(const ScanTarget& target) {
    if (!target.isDirectory) return std::wstring();
    const std::wstring& path = target.path;
    if (path.size() == 3 && path[1] == L':' && path[2] == L'\\')
        return L"the root of drive " + path.substr(0, 2);
    // \\server\share\: the share's root is the drive of a network path.
    if (path.size() > 3 && path.compare(0, 2, L"\\\\") == 0 && path.back() == L'\\' &&
        std::count(path.begin() + 2, path.end() - 1, L'\\') == 1)
        return L"the root of the share " + WithoutLastSeparator(path);
    std::wstring folder(260, L'\0');
    std::uint32_t length =
        win::GetWindowsDirectoryW(folder.data(), static_cast<std::uint32_t>(folder.size()));
    if (length >= folder.size()) {
        folder.resize(length);
        length = win::GetWindowsDirectoryW(folder.data(), length);
    }
    if (length == 0 || length >= folder.size()) return std::wstring();
    folder.resize(length);
    // In the form in which the target was resolved: the final path.
    const ScanTarget system = winsys::ResolvePath(folder);
    if (EqualsIgnoreCase(WithoutLastSeparator(system.path), WithoutLastSeparator(path)))
        return L"the system's own folder";
    return std::wstring();
}

std::vector<OwnFile> OwnFiles(const ScanTarget& target) {
    static const struct {
        std::uint32_t which;
        const wchar_t* name;
    } kStreams[] = {{win::kStdInputHandle, L"standard input"},
                    {win::kStdOutputHandle, L"standard output"},
                    {win::kStdErrorHandle, L"standard error"}};
    std::vector<OwnFile> own;
    for (const auto& stream : kStreams) {
        const win::Handle handle = win::GetStdHandle(stream.which);
        if (handle == 0 || win::GetFileType(handle) != win::kFileTypeDisk) continue;
        const std::wstring path = winsys::GetFinalFullPath(handle);
        if (path.empty()) continue;
        own.push_back(
            {stream.name, path, !target.isDirectory && EqualsIgnoreCase(path, target.path)});
    }
    return own;
}

// An open that shares nothing fails while any other handle with access to
// the file's data is open, whoever holds it: this program's own too.
bool HeldOutOfSight(const ScanTarget& target) {
    if (target.isDirectory) return false;
    for (const OwnFile& own : OwnFiles(target))
        if (own.isTarget) return false;
    const win::ScopedHandle file(win::CreateFileW(target.path.c_str(), win::kGenericRead,
                                                  win::kFileShareNone, win::kOpenExisting, 0));
    return !file && win::GetLastError() == win::kErrorSharingViolation;
}

} // namespace sys
