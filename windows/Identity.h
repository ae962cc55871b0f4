// The identity of a found process: its image path and its account.
#pragma once

#include "windows/Guard.h"
#include "windows/WinApi.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace winsys {

// The accounts a scan has looked up, by SID, shared by its workers: each
// account is asked of the system once per scan.
struct AccountCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::wstring> bySid; // empty: not known
};

// When the process instance behind the handle was created; false when the
// system does not tell.
bool ProcessCreationTime(win::Handle process, std::uint64_t& creationTime);
// The pid of the process this one inherited from (its parent, or the pid a
// parent had: the pid may have passed on since); 0 when it cannot be read.
win::Pid InheritedFromPid(win::Handle process);

// The image path, read again with room for the longest path when the first
// buffer is too small; empty when it cannot be read in time.
std::wstring GetProcessImagePath(win::Handle process, StallGuard& guard);
// DOMAIN\account; empty when it cannot be read or its lookup does not answer in time.
std::wstring GetProcessUser(win::Handle process, AccountCache& accounts, StallGuard& guard);

} // namespace winsys
