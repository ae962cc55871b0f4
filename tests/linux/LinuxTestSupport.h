// What the tests of the Linux layer share: text helpers, a private folder,
// and a child process that holds what it is told.
#pragma once

#include "linux/Files.h"
#include "linux/Processes.h"
#include "linux/Text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>

namespace lnxtest {

// Each code becomes one element unchecked, so a lone surrogate such as 0xD800 can be built as
// easily as a letter; wchar_t is 32 bits on Linux, so 0x1F600 takes one element too.
inline std::wstring Units(std::initializer_list<std::uint32_t> codes) {
    std::wstring text;
    for (const std::uint32_t code : codes)
        text.push_back(static_cast<wchar_t>(code));
    return text;
}

inline std::wstring Wide(const std::string& bytes) {
    return lnx::WideFromBytes(bytes);
}

inline std::string ReadLink(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // readlink writes no terminating zero, so the length has to come from n; a failed call gives
    // an empty string.
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

inline std::string CurrentDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

// A private folder, removed with everything in it at the end.
class TempFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/latchsweep-os-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // The kernel reports paths with symbolic links resolved, so the folder is kept in that
        // form, in case /tmp is itself a link.
        char real[PATH_MAX];
        ASSERT_NE(::realpath(pattern, real), nullptr);
        folder = real;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + folder + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // Overwrites a file of that name; a subfolder in the name must already exist. Failures are
    // recorded without ending the test, and the path is returned either way.
    std::string Make(const std::string& name, const std::string& content = "x") {
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
        return path;
    }
    std::string folder;
};

// A child that holds what it is told and waits for its input to end; setup,
// where given, runs in it first and must succeed.
struct Child {
    pid_t pid = -1;
    int input = -1;
    explicit Child(const std::string& open = "", const std::string& cwd = "",
                   const std::string& map = "", const std::function<bool()>& setup = {}) {
        int ends[2], ready[2];
        // O_CLOEXEC acts only on exec: a Child forked later still inherits this one's write end,
        // so it must be destroyed first, as locals are.
        if (::pipe2(ends, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
        pid = ::fork();
        // While the child kept its own copy of the write end, its read below would never see the
        // end of input.
        if (pid == 0) {
            ::close(ends[1]);
            // _exit skips the exit handlers and stream buffers copied from the test process.
            if (setup && !setup()) ::_exit(2);
            // The descriptor is left open on purpose: it is what the child holds.
            if (!open.empty() && ::open(open.c_str(), O_RDONLY) < 0) ::_exit(2);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(2);
            if (!map.empty()) {
                const int fd = ::open(map.c_str(), O_RDONLY);
                // The mapping outlives the close below, leaving the file held by the mapping
                // alone.
                if (fd < 0 || ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED)
                    ::_exit(2);
                ::close(fd);
            }
            if (::write(ready[1], "y", 1) != 1) ::_exit(2);
            char unit;
            while (::read(ends[0], &unit, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ends[0]);
        ::close(ready[1]);
        char unit = 0;
        // Blocks until the child holds everything. If a step failed, its exit closes the pipe,
        // read returns 0 and pid becomes -1.
        if (::read(ready[0], &unit, 1) != 1) pid = -1;
        ::close(ready[0]);
        input = ends[1];
    }
    ~Child() {
        // Closing comes first, since the child exits only at end of input.
        if (input >= 0) ::close(input);
        // The test also keeps -1 from waitpid, which would take it as any child.
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

inline lnx::StatRecord StatOf(Pid pid, std::string& text) {
    const lnx::Fd dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY));
    lnx::StatRecord stat;
    // If the process's directory cannot be opened, the record stays as constructed and text is
    // untouched.
    if (dir) lnx::ReadStat(dir.Get(), text, stat);
    return stat;
}

} // namespace lnxtest
