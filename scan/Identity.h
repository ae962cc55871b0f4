// The identity of a found process: its image path and its account.
#pragma once

#include "os/Os.h"

#include <string>

std::wstring GetProcessImagePath(os::Handle process);
std::wstring GetProcessUser(os::Handle process);
