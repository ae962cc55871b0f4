// The target of a run as Linux names it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace lnx {

// An absolute path with repeated separators collapsed and "." and ".."
// elements taken away by their names alone; links are not looked at. A
// trailing separator stays. A relative path is taken from `current`.
std::wstring LexicalPath(const std::wstring& typed, const std::wstring& current);

// Whether the mount table (the text of /proc/self/mountinfo) mounts the root
// of a filesystem at the path (canonical, without a trailing separator).
bool IsMountRoot(const std::string& mountInfo, const std::string& path);

// The device nodes inside a folder (its path with the separator), on its own
// filesystem: by kind (S_IFCHR or S_IFBLK) and device number, the first path
// found for each.
using DeviceNodes = std::map<std::pair<unsigned int, std::uint64_t>, std::string>;
DeviceNodes DeviceNodesIn(const std::string& folder);

} // namespace lnx
