// What the Windows answers about the caller's command line share with the
// ending: the processes on a console.
#pragma once

#include "windows/WinApi.h"

#include <vector>

namespace winsys {

// The processes attached to the console this program is attached to now,
// itself among them; none when it has no console or they cannot be listed.
std::vector<win::Pid> ConsoleProcesses();

} // namespace winsys
