// The records of a run: the options read from the command line, the exit
// codes, and what ending the holders and waiting for them came to. The run
// decides each outcome once; the text report and the JSON document are both
// written from these records.
#pragma once

#include "core/Records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The exit codes of the whole program.
enum ExitCode : int {
    kExitFree = 0,         // nothing holds the target, the list was shown, or all were ended
    kExitError = 1,        // a command-line error, no such target, or a holder not ended
    kExitStillHeld = 2,    // still held after ending, or when a wait gave up
    kExitNotConfirmed = 3, // the question was not answered yes
    kExitScanFailed = 4,   // the scan could not run: what holds the target is not known
    kExitOutputFailed = 5, // the report could not be written
};

// Milliseconds as the systems' waits take them: 0xFFFFFFFF would be their
// "forever".
inline std::uint32_t ClampMs(std::uint64_t ms) {
    return ms < 0xFFFFFFFE ? static_cast<std::uint32_t>(ms) : 0xFFFFFFFE;
}

struct RunOptions {
    bool listOnly = false;
    bool assumeYes = false;
    bool json = false; // the result as one JSON document (--json)
    // --pause: wait for Enter before the program ends, for a console window
    // of its own that would close with it (Explorer's entry starts it so).
    bool pauseAtEnd = false;
    std::wstring targetArg; // exactly as typed
    // --wait: end nobody, wait until nothing holds the target. waitArg is the
    // option as typed, empty without it; waitSeconds 0 with no limit given.
    std::wstring waitArg;
    bool waitLimited = false;
    std::uint64_t waitSeconds = 0;
    // --gentle, -g: ask every listed process to close, end those still
    // running after gentleSeconds. gentleArg as typed, empty without it.
    std::wstring gentleArg;
    std::uint64_t gentleSeconds = 10;
};

// Why a listed process was not ended.
enum class NotEndedWhy {
    Failed,   // it could not be ended, did not end in time, or is not the listed instance
    Critical, // the system marks it critical: ending it would stop the machine
    Caller,   // the caller runs under it (its shell, a parent): ending it would end the caller
};
struct NotEndedProcess {
    Pid pid = 0;
    NotEndedWhy why = NotEndedWhy::Failed;
};

// What ending the listed holders came to, each list in list order.
struct Ending {
    bool gentle = false;     // they were asked to close first (--gentle)
    std::vector<Pid> closed; // closed by themselves when asked
    std::vector<Pid> ended;  // ended by the program, or gone by themselves
    std::vector<Pid> letGo;  // still running, but no longer holding the target
    std::vector<NotEndedProcess> notEnded;
    std::optional<ScanResult> secondScan; // the scan after ending; none when nothing was listed
};

// How a wait ended: nothing holds the target, the time ran out, Ctrl+C, or a
// scan that could not run.
enum class WaitOutcome { Unlocked, TimedOut, Interrupted, ScanFailed };
struct WaitResult {
    WaitOutcome outcome = WaitOutcome::TimedOut;
    ScanResult lastScan;        // the last scan made; when unlocked, the one that found it free
    std::uint64_t waitedMs = 0; // from the first list to the outcome
};
