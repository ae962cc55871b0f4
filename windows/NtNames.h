// Names the system gives in its native form, through the ntdll calls of
// WinApi.h: where the documented calls would cut a long name (Wine reads
// both of these into room for MAX_PATH units and fails on a longer one),
// the name is asked of the system directly, with room for the longest.
#pragma once

#include "windows/WinApi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

// The final path of a file handle in the form GetFinalPathNameByHandleW gives
// with flags 0 ("\\?\X:\..."), read from the handle's object name, for a path
// that call could not report for its length. Empty when the name is not of
// the "\??\X:\..." form Wine gives: Windows names files "\Device\...", a form
// left to GetFinalPathNameByHandleW, which reads long paths there itself.
std::wstring FinalPathFromObjectName(win::Handle file);

// The name of the file mapped at the address, in the system's device form,
// whole; empty when nothing is mapped from a file there. room is reused from
// one call to the next.
std::wstring MappedFileName(win::Handle process, win::Address address,
                            std::vector<std::uint64_t>& room);

} // namespace winsys
