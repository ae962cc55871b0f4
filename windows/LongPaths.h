// The form of a path that the file calls take at any length.
#pragma once

#include <string>
#include <string_view>

namespace winsys {

// Without the "\\?\" form, the file calls refuse paths of MAX_PATH (260)
// units or more unless the process has opted into long paths. The paths the
// program hands them come from GetFullPathNameW or from a handle's final
// path: absolute and normalized already, so the prefix changes nothing else.
// A shorter path, or one of another form, is given as it is.
inline std::wstring LongPathForm(std::wstring_view path) {
    constexpr std::size_t kMaxPath = 260;
    if (path.size() < kMaxPath) return std::wstring(path);
    const bool drive =
        path.size() >= 3 &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && path[2] == L'\\';
    if (drive) return L"\\\\?\\" + std::wstring(path);
    const bool share = path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\' &&
                       path[2] != L'?' && path[2] != L'.' && path[2] != L'\\';
    if (share) return L"\\\\?\\UNC\\" + std::wstring(path.substr(2));
    return std::wstring(path);
}

} // namespace winsys
