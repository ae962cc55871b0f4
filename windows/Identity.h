// The identity of a found process: its image path and its account.
#pragma once

#include "windows/WinApi.h"

#include <string>

std::wstring GetProcessImagePath(win::Handle process);
std::wstring GetProcessUser(win::Handle process);
