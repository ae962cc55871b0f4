#include "windows/OutOfMemory.h"

#include "windows/Console.h"

#include <windows.h>

#include <exception>

namespace winsys {

void EndForLackOfMemory(std::wstring_view why) {
    sys::WriteLineWithoutAllocating(why);
    // At once: no destructors, no waiting for threads that may be stuck in a
    // query of their own.
    ::TerminateProcess(::GetCurrentProcess(), STATUS_NO_MEMORY);
    ::ExitProcess(STATUS_NO_MEMORY);
}

void EndEscapesForLackOfMemory() {
    std::set_terminate(
        [] { EndForLackOfMemory(L"Out of memory or system resources: the run cannot go on."); });
}

} // namespace winsys
