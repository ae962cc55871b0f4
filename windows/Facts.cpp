// The facts of Windows, as the run asks them: the path and option rules, and
// whether the caller runs elevated. Part of the real Windows layer, like
// WinApi.cpp; the unit tests' fake answers these itself.
#include "core/System.h"
#include "windows/WinApi.h"

#include <windows.h>

#include <cstdint>

namespace sys {

const PlatformFacts& Platform() {
    static const PlatformFacts facts{
        L'\\',           true, true, L"Latchsweep.exe", L"administrator", L"sc stop", true,
        L"explorer.exe", false};
    return facts;
}

bool RunsWithFullRights() {
    win::Handle opened = 0;
    if (!win::OpenProcessToken(win::GetCurrentProcess(), win::kTokenQuery, &opened)) return false;
    const win::ScopedHandle token(opened);
    TOKEN_ELEVATION elevation{};
    std::uint32_t returned = 0;
    const bool read = win::GetTokenInformation(token.Get(), TokenElevation, &elevation,
                                               sizeof elevation, &returned);
    return read && elevation.TokenIsElevated != 0;
}

} // namespace sys
