// The end of a Windows run that cannot go on because memory or another system
// resource ran out. OutOfMemory.cpp answers for the executable, the unit
// tests' fake for the Windows logic over it.
#pragma once

#include <string_view>

namespace winsys {

// One line on standard error saying why, written without allocating; then the
// process ends at once with exit code STATUS_NO_MEMORY (0xC0000017; 23, its
// low byte, for a parent under Wine), outside the program's exit codes 0-5
// (the runtime's abort gives 3, which reads as "not confirmed").
[[noreturn]] void EndForLackOfMemory(std::wstring_view why);

// Makes whatever escapes the run (an uncaught std::bad_alloc, a worker thread
// that cannot be started) end it through EndForLackOfMemory.
void EndEscapesForLackOfMemory();

} // namespace winsys
