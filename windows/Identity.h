// The identity of a found process: its image path and its account.
#pragma once

#include "windows/WinApi.h"

#include <string>

namespace winsys {

std::wstring GetProcessImagePath(win::Handle process);
std::wstring GetProcessUser(win::Handle process);

} // namespace winsys
