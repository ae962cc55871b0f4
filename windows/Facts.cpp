// The facts of Windows, as the run asks them: the path and option rules, and
// whether the caller runs elevated. Part of the real Windows layer, like
// WinApi.cpp; the unit tests' fake answers these itself.
#include "core/System.h"

#include <windows.h>

namespace sys {

const PlatformFacts& Platform() {
    static const PlatformFacts facts{L'\\',     true, true, L"Latchsweep.exe", L"administrator",
                                     L"sc stop"};
    return facts;
}

bool RunsWithFullRights() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD returned = 0;
    const bool read =
        ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned) != 0;
    ::CloseHandle(token);
    return read && elevation.TokenIsElevated != 0;
}

} // namespace sys
