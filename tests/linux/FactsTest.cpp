// The facts of Linux.
#include "core/System.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Compares the layer's platform record with fixed Linux values, from the path separator and case
// rule to the service stop command.
TEST(LinuxPlatform, StatesTheLinuxFacts) {
    const sys::PlatformFacts& facts = sys::Platform();
    EXPECT_EQ(facts.separator, L'/');
    EXPECT_FALSE(facts.foldCase);
    EXPECT_FALSE(facts.slashStartsOption);
    EXPECT_EQ(facts.programName, L"latchsweep");
    EXPECT_EQ(facts.serviceStopCommand, L"systemctl stop");
}

} // namespace
