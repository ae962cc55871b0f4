// Shared pieces of the tests of the Windows scan.
#pragma once

#include "core/Records.h"
#include "core/System.h"
#include "tests/TestSupport.h"

#include <optional>
#include <string>
#include <vector>

// The pids of the processes, in their order.
inline std::vector<win::Pid> Pids(const std::vector<LockingProcess>& processes) {
    std::vector<win::Pid> pids;
    for (const LockingProcess& process : processes)
        pids.push_back(process.pid);
    return pids;
}

// The target as the run resolves it; one that is not in the world fails the test.
inline ScanTarget Resolve(const std::wstring& typed) {
    const std::optional<ScanTarget> target = sys::ResolveTarget(typed);
    EXPECT_TRUE(target.has_value()) << "no such target in the world";
    return target.value_or(ScanTarget());
}
