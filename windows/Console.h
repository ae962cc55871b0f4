// What the Windows console offers beyond core/System.h, for the end of a run
// that cannot go on (OutOfMemory.cpp).
#pragma once

#include <string_view>

namespace sys {

// A line to standard error through a fixed buffer: memory may have run out.
// The texts that end a run abnormally are ASCII; anything else reads as '?'.
void WriteLineWithoutAllocating(std::wstring_view text);

} // namespace sys
