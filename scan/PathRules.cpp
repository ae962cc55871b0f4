#include "scan/PathRules.h"

#include <cstdint>

namespace {

// The form in which two paths compare equal exactly when the system takes them
// for the same spelling.
std::wstring FoldPath(const std::wstring& path) {
    if (!os::Platform().foldCase) return path;
    std::wstring folded = path;
    for (wchar_t& unit : folded)
        unit = FoldAscii(unit);
    return folded;
}

bool SameUnit(wchar_t a, wchar_t b) {
    return os::Platform().foldCase ? FoldAscii(a) == FoldAscii(b) : a == b;
}

// Reads a name through a length query and a buffer query of the same call.
// When the second call reports more units than the buffer holds (the name
// changed in between), the buffer's units are kept and zero units make up the
// reported length; nothing is read past the buffer.
template <typename Query> std::wstring ReadTwice(Query query, std::wstring fallback) {
    const std::uint32_t needed = query(nullptr, 0);
    if (needed == 0) return fallback;
    std::wstring buffer(needed, L'\0');
    const std::uint32_t written = query(buffer.data(), needed);
    if (written == 0) return fallback;
    buffer.resize(written);
    return buffer;
}

} // namespace

wchar_t FoldAscii(wchar_t unit) {
    return (unit >= L'A' && unit <= L'Z') ? static_cast<wchar_t>(unit - L'A' + L'a') : unit;
}

std::wstring GetFullPath(const std::wstring& path) {
    return ReadTwice(
        [&](wchar_t* buffer, std::uint32_t length) {
            return os::GetFullPathNameW(path.c_str(), length, buffer);
        },
        path);
}

std::wstring GetFinalPathFromHandle(os::Handle file) {
    std::wstring path = ReadTwice(
        [&](wchar_t* buffer, std::uint32_t length) {
            return os::GetFinalPathNameByHandleW(file, buffer, length, 0);
        },
        std::wstring());
    // The system reports final paths in their long form: \\?\C:\Data\a.txt for
    // a drive, \\?\UNC\server\share\a.txt for a network share.
    if (StartsWithIgnoreCase(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (StartsWithIgnoreCase(path, L"\\\\?\\")) return path.substr(4);
    return path;
}

ScanTarget ResolveTarget(const std::wstring& typed) {
    ScanTarget target;
    target.path = GetFullPath(typed);
    const std::uint32_t attributes = os::GetFileAttributesW(target.path.c_str());
    if (attributes == os::kInvalidFileAttributes) return target;
    target.isDirectory = (attributes & os::kFileAttributeDirectory) != 0;

    // Open handles report final paths: long names, the real drive, links
    // resolved. Bring an existing target to the same form, so that any
    // spelling of it (a short name, a link on the way, another drive letter
    // onto the same folder, the \\?\ prefix) finds the same holders.
    os::ScopedHandle file(os::CreateFileW(target.path.c_str(), 0, os::kFileShareAll,
                                          os::kOpenExisting, os::kFileFlagBackupSemantics));
    if (file) {
        const std::wstring finalPath = GetFinalPathFromHandle(file.value);
        if (!finalPath.empty()) target.path = GetFullPath(finalPath);
    }

    const wchar_t separator = os::Platform().separator;
    if (target.isDirectory && !target.path.empty() && target.path.back() != separator)
        target.path += separator;
    return target;
}

bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameUnit(a[i], b[i])) return false;
    return true;
}

bool StartsWithIgnoreCase(const std::wstring& text, const std::wstring& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!SameUnit(text[i], prefix[i])) return false;
    return true;
}

bool PathMatchesTarget(const std::wstring& candidate, const ScanTarget& target) {
    if (!target.isDirectory) return EqualsIgnoreCase(candidate, target.path);
    // Inside the folder, or the folder itself spelled without its separator.
    if (StartsWithIgnoreCase(candidate, target.path)) return true;
    return !target.path.empty() &&
           EqualsIgnoreCase(candidate, target.path.substr(0, target.path.size() - 1));
}

void AddUniquePath(PathSet& paths, const std::wstring& path) {
    if (paths.folded.insert(FoldPath(path)).second) paths.ordered.push_back(path);
}
