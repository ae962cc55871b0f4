// Shared pieces of the unit tests: a fresh fake world per test, and a run.
#pragma once

#include "app/Ending.h"
#include "app/Report.h"
#include "app/Run.h"
#include "tests/FakeOs.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
    int code = -1;
    std::wstring out;
    std::wstring err;
};

inline RunResult RunWith(std::vector<std::wstring> args) {
    args.insert(args.begin(), L"Latchsweep.exe");
    RunResult result;
    result.code = RunLatchsweep(args);
    result.out = fake::TheWorld().out;
    result.err = fake::TheWorld().err;
    fake::TheWorld().out.clear();
    fake::TheWorld().err.clear();
    return result;
}

class FakeWorldTest : public ::testing::Test {
  protected:
    void SetUp() override { fake::Reset(); }
    void TearDown() override {
        EXPECT_EQ(fake::TheWorld().openHandles, leftOpen) << "a handle was left open";
    }
    int leftOpen = 0; // handles a test expects to stay open
    fake::World& world = fake::TheWorld();
};

inline const std::wstring kUsage =
    L"Usage:\n"
    L"  Latchsweep.exe <file_or_folder_path> [--list|-l] [--yes|-y]\n"
    L"\n"
    L"Options:\n"
    L"  --list, -l   List locking processes only\n"
    L"  --yes, -y    Kill without confirmation\n"
    L"  --wait[=SECONDS]\n"
    L"               Kill nothing, wait until unlocked (at most SECONDS)\n"
    L"  --gentle[=SECONDS], -g\n"
    L"               Ask to close first, kill after SECONDS (10)\n"
    L"  --json       Write the result as one JSON document\n"
    L"  --version    Show the program name and version\n"
    L"  --pause      Wait for Enter before exiting\n"
    L"  --help, -h   Show this text\n";

// The line after a report when one process could not be examined.
inline const std::wstring kOneProcess =
    L"1 process could not be examined with this account's rights; "
    L"run as administrator to include it.\n";

// The options of a run with --yes.
inline RunOptions AssumeYes() {
    RunOptions options;
    options.assumeYes = true;
    return options;
}

// The file most tests are about.
inline const std::wstring kFile = L"C:\\Data\\a.txt";

// A world of holders of kFile, each with the given outcome of ending it.
inline void Holders(std::initializer_list<std::pair<win::Pid, fake::EndOutcome>> holders) {
    fake::AddFile(kFile);
    for (const auto& holder : holders) {
        fake::FakeProcess& process = fake::AddProcess(
            holder.first, L"C:\\Apps\\p" + std::to_wstring(holder.first) + L".exe");
        process.endOutcome = holder.second;
        fake::AddHandle(process, L"\\\\?\\" + kFile);
    }
}

// The report lines of one holder made by Holders.
inline std::wstring Record(win::Pid pid) {
    const std::wstring id = std::to_wstring(pid);
    return L"Pid=" + id + L" Name=p" + id + L".exe User=HOST\\user\n  Exe: C:\\Apps\\p" + id +
           L".exe\n  Locks: " + kFile + L"\n";
}
