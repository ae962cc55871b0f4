// The services the service manager runs, by the process that hosts them.
#pragma once

#include "core/Records.h"
#include "windows/WinApi.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace winsys {

// The names of the active Win32 services by the pid of the process that runs
// them (one process can host several), as one enumeration gives them; empty
// when the service manager cannot be asked.
std::unordered_map<win::Pid, std::vector<std::wstring>> ServicesByProcess();

// Fills in the services each process runs, from one enumeration for all.
void AddServices(std::vector<LockingProcess>& processes);

// Asks the service manager to stop each service the process runs, as
// `sc stop` does; true when it took at least one request.
bool StopServicesOf(win::Pid pid);

} // namespace winsys
