// Windows paths: how a path is made absolute, how the target is resolved and
// how the path behind a file handle is read back.
#pragma once

#include "core/Records.h"
#include "windows/WinApi.h"

#include <cstdint>
#include <optional>
#include <string>

namespace winsys {

std::wstring GetFullPath(const std::wstring& path);
// The target as typed, made absolute and, when it exists, brought to the
// form in which held files are reported.
ScanTarget ResolvePath(const std::wstring& typed);
std::wstring GetFinalPathFromHandle(win::Handle file);

// Opens an existing file or folder for questions about it alone: no access
// rights, every sharing mode, so that it disturbs no holder. 0 when it cannot.
win::Handle OpenForQueries(const std::wstring& path);
// The final path of a handle as every held path is compared: made absolute.
// Empty when it cannot be read.
std::wstring GetFinalFullPath(win::Handle file);
// One file, whichever of its names reaches it: the serial number of its
// volume and its index there.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};
// The file behind a handle, and how many names it has; nothing when the
// system does not tell.
std::optional<FileIdentity> GetFileIdentity(win::Handle file, std::uint32_t* links = nullptr);
// Whether it is the target file (one with more than one name).
bool IsTargetFile(const std::optional<FileIdentity>& identity, const ScanTarget& target);
// Whether the handle refers to the target file, by whichever of its names.
// Asks the system only for a target with more than one name.
bool IsLinkOfTarget(win::Handle file, const ScanTarget& target);

} // namespace winsys
