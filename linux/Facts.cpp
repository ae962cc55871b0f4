// The facts of Linux that the run consults, and whether the caller is root.
#include "core/System.h"

#include <unistd.h>

namespace sys {

const PlatformFacts& Platform() {
    static const PlatformFacts facts{L'/',  false, false, L"latchsweep", L"root", L"systemctl stop",
                                     false, L"",   true};
    return facts;
}

bool RunsWithFullRights() {
    return ::geteuid() == 0;
}

} // namespace sys
