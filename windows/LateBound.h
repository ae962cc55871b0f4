// Windows API functions found when they are first called, not through import
// libraries: ntdll's, which not every toolchain's headers and import
// libraries offer, and user32's, loaded only when a program is to be asked
// to close, so that a console program that never touches a window keeps
// clear of the desktop. Each is looked up once.
#pragma once

#include <windows.h>

#include <cstring>

namespace win {

// A function of a loaded module by name, null when it has none.
template <typename Function> Function FindFunction(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    const FARPROC found = ::GetProcAddress(module, name);
    if (found == nullptr) return nullptr;
    Function function = nullptr;
    static_assert(sizeof function == sizeof found, "function pointers differ in size");
    std::memcpy(&function, &found, sizeof function);
    return function;
}

// user32, loaded by the first call that needs it and kept to the end.
HMODULE User32();

// The named function of ntdll or of user32; null when the module lacks it.
template <typename Function> Function NtdllFunction(const char* name) {
    return FindFunction<Function>(::GetModuleHandleW(L"ntdll.dll"), name);
}
template <typename Function> Function User32Function(const char* name) {
    return FindFunction<Function>(User32(), name);
}

} // namespace win
