// The questions the run asks the system it runs on. Each system answers them
// in its own folder (windows/, linux/), chosen at build time, each group of
// questions in the file of the same name in both folders (named below); the
// unit tests answer them through the Windows logic over a scripted fake.
#pragma once

#include "core/Records.h"
#include "core/Scoped.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// Facts.cpp: the facts in which the systems differ, held in one place. Path rules, the
// argument table and the usage text consult them.
struct PlatformFacts {
    wchar_t separator;             // the path separator the system writes
    bool foldCase;                 // paths compare ignoring the case of A-Z
    bool slashStartsOption;        // an argument beginning with "/" is an option
    std::wstring_view programName; // as shown in the usage text
    // The account to run as for the scan to examine every process, as the
    // run names it in its advice: "administrator", "root".
    std::wstring_view fullRightsAccount;
    // The command that asks the service manager to stop a service, the
    // service's name following it: "systemctl stop", "sc stop".
    std::wstring_view serviceStopCommand;
    // --gentle asks a service to stop through its manager (Windows), rather
    // than asking its process to close (Linux: SIGTERM).
    bool gentleStopsServices;
    // The image name of the desktop's own shell, which the system starts
    // again by itself when it ends ("explorer.exe"); empty where there is none.
    std::wstring_view desktopShell;
    // A look at some processes costs only those processes (Linux: their
    // /proc entries), not a snapshot of the whole system's handles (Windows).
    bool cheapLooks;
};
const PlatformFacts& Platform();

// True when the caller already runs with the rights of fullRightsAccount (an
// elevated administrator, root): running as it would show nothing more.
bool RunsWithFullRights();

// Target.cpp: the target as typed, made absolute and brought to the form in which the
// system reports held files; nothing when it does not exist, or when the system bounds the
// lookup in time (Linux) and it did not answer in time: then `unanswered` is set.
std::optional<ScanTarget> ResolveTarget(const std::wstring& typed, bool* unanswered = nullptr);
// What the target is when it holds the whole system, so that ending its
// holders would end much of it: "the root of the filesystem" (Linux: /), "the
// root of drive C:", "the root of the share \\srv\data", "the system's own
// folder" (Windows: C:\Windows, as the system names it). Empty for any other
// target.
std::wstring SystemWideTarget(const ScanTarget& target);
// A file that this program itself holds through what it was started with: a
// standard stream redirected to a file, or (Linux) another descriptor it
// inherited that is the target.
struct OwnFile {
    std::wstring stream;   // "standard output", "standard error", "standard input", "descriptor 3"
    std::wstring path;     // as a scan reports a held path
    bool isTarget = false; // it is the target itself (a file target)
    // The path as the system's bytes, where a scan keeps held paths so
    // (Linux, NativePaths); empty elsewhere.
    std::string nativePath{};
};
std::vector<OwnFile> OwnFiles(const ScanTarget& target);
// Whether something still holds the target that a scan cannot see (another
// account's process), as far as the system can tell without seeing it
// (Linux: a write lease on a file the caller owns or may lease; Windows: an
// open of the file that shares nothing). False where it cannot tell, and so
// when this program holds the target itself (OwnFiles): both checks would
// count its own hold.
bool HeldOutOfSight(const ScanTarget& target);

// Scan.cpp: every process holding the target, sorted by pid, never the caller itself.
// No processes also when the system's holds cannot be read at all.
ScanResult FindLockingProcesses(const ScanTarget& target);
// The same scan of the listed processes alone: those of them whose listed
// instance still holds the target, their records made anew. Where the
// system can look at one process by itself (Linux) it looks at no other;
// notExamined counts only among them.
ScanResult RescanProcesses(const ScanTarget& target, const std::vector<LockingProcess>& listed);

// Ending.cpp: ending a listed process, and asking it to close first.

// How an attempt to end a process came out.
enum class EndResult {
    Ended,
    NotEnded, // cannot be ended, did not end in time, or is not the listed instance
    Critical, // the system marks it critical: ending it would stop the machine
};

// Whether the listed instance still runs.
enum class InstanceState { Running, Gone, Unknown };
InstanceState ListedInstanceState(const LockingProcess& listed);

// Callers.cpp: the caller's own command line.

// How a process belongs to the command line that started this program: the
// whole line the user typed is the caller's, and none of it is ever ended.
enum class CallerRelation {
    Parent,   // this program runs under it: its shell, or a parent of that
    Pipeline, // another command of its own pipeline: a process of its job's
              // process group (Linux), or one at the other end of a pipe that
              // is one of its standard streams
    Terminal, // the terminal it runs in: the session leader of that terminal
              // and the holder of its other side, a terminal emulator, tmux
              // or sshd (Linux); the host of its console, or of the terminal
              // that console is in (Windows)
};
struct CallerProcess {
    LockingProcess process; // the listed record
    CallerRelation relation = CallerRelation::Parent;
};
// The listed processes that are part of the caller's command line, in list
// order, each once with how. A parent is one that started no later than its
// child (a later process on a parent's pid is no parent); a listed process
// is judged as the listed instance only.
std::vector<CallerProcess> FindCallers(const std::vector<LockingProcess>& listed);

// Ends the listed process and waits for it to be gone, up to waitMs. A pid
// that now belongs to another process than the one listed is left alone
// (NotEnded), and so is a process the system marks critical (Critical).
EndResult EndProcess(const LockingProcess& process, std::uint32_t waitMs);

// Asking before ending (--gentle). From the request to close until it has
// gone or been ended, the tool keeps the listed process open: every step goes
// through one process handle (Windows) or pidfd (Linux), so that it reaches
// the instance that was listed or none.
void CloseProcess(std::intptr_t value); // gives back the handle or descriptor
struct ProcessKind {
    using Value = std::intptr_t;
    static constexpr Value kNone = -1;
    static void Close(Value value) { CloseProcess(value); }
};
struct OpenedProcess {
    Pid pid = 0;
    Scoped<ProcessKind> handle; // not open when the process could not be reached
};
// The listed process, opened; not open when it is no longer running, when
// its pid now names another instance than the one listed, or when the
// caller's rights do not reach it.
OpenedProcess OpenListedProcess(const LockingProcess& listed);
// Asks the process to close, as the system asks programs at shutdown
// (Windows: WM_CLOSE to each of its visible top-level windows; Linux:
// SIGTERM). False when it cannot be asked (Windows: it has no such window).
bool AskToClose(const OpenedProcess& process);
// Waits until every one of the processes has exited, or waitMs has passed;
// tells for each, in order, whether it has exited.
std::vector<bool> WaitForExits(const std::vector<OpenedProcess>& processes, std::uint32_t waitMs);
// Ends the opened process and waits for it to be gone, up to waitMs, as
// EndProcess does.
EndResult EndOpenedProcess(const OpenedProcess& process, std::uint32_t waitMs);

// Wait.cpp: clocks for pacing the run: a steady clock, and the processor time this
// program has used so far in all its threads, both in milliseconds.
std::uint64_t SteadyMs();
std::uint64_t ProcessorMs();

// Waiting for the target to be let go. From BeginWait until EndWait, Ctrl+C
// ends the wait instead of the program, and where the system can tell that
// someone closed the target (Linux: a file, or something in a folder), it
// watches for that.
void BeginWait(const ScanTarget& target);
void EndWait();
// Sleeps up to maxMs; returns earlier, though not before minMs, once someone
// closed the target, where that is watched. False when Ctrl+C has ended the
// wait, at once when it came before.
bool PauseWait(std::uint32_t minMs, std::uint32_t maxMs);

// Console.cpp: the console. Text uses "\n" for a line end; each system writes its own line end
// and encoding. Write* may buffer; Flush* makes everything written visible.
void WriteStdout(std::wstring_view text);
void WriteStderr(std::wstring_view text);
// The same, of text that is already the system's own bytes (Linux: any
// bytes, as paths are kept in NativePaths; Windows: UTF-8).
void WriteStdoutNative(std::string_view text);
void WriteStderrNative(std::string_view text);
void FlushStdout();
void FlushStderr();
// Writes out what the console still holds back for a file or pipe (a
// system may keep lines together there until more come): before the program
// waits for anything, so that what it said so far is seen.
void FlushHeldOutput();
// Why a write to standard output failed (the stream and the system's reason,
// e.g. "standard output: Broken pipe"); empty while every write there has
// gone out. A write that fails ends nothing early: the stream takes nothing
// more, and the run goes on to its end. Standard error carries only advice
// beside the report: a line that could not be written there is lost, and
// nothing else comes of it.
std::wstring OutputFailure();
// The longest line of standard input that is read, in bytes (or units of a
// console): an answer longer than that is no answer.
constexpr std::size_t kLongestInputLine = 4096;
// Whether standard input, and standard output, are a terminal (Windows: a
// console) rather than a file or a pipe.
bool InputIsTerminal();
bool OutputIsTerminal();
// One line of standard input, up to a line feed (not kept). False when the
// input ended before anything was read, on error, or when the line runs
// longer than kLongestInputLine (the read stops there).
bool ReadStdinLine(std::wstring& line);

// The command line as the program's own text, program name first, where the
// entry point receives it as bytes (Linux; Windows has a wide entry point).
std::vector<std::wstring> ArgumentsFromNative(int argc, char** argv);
// Text the system gave as its own bytes (Linux: any bytes; Windows: UTF-8),
// as the program's own text.
std::wstring WideFromNative(std::string_view text);

} // namespace sys
