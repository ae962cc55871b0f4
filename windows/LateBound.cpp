/*
 * A function-local static loads user32 once, even when threads race to the first call, and its
 * destructor releases it at exit.
 */
#include "windows/LateBound.h"

namespace win {

namespace {

struct LoadedLibrary {
    HMODULE module = nullptr;
    explicit LoadedLibrary(const wchar_t* name) : module(::LoadLibraryW(name)) {}
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary() {
        if (module != nullptr) ::FreeLibrary(module);
    }
};

} // namespace

HMODULE User32() {
    static const LoadedLibrary user32(L"user32.dll");
    // Null if the load failed; later calls do not retry it.
    return user32.module;
}

} // namespace win
