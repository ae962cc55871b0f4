// Ending the holders: the question, the ending itself (at once, or asking
// each to close first with --gentle) and the scan after it.
#pragma once

#include "app/Options.h"
#include "core/Records.h"
#include "core/System.h"

#include <cstdint>
#include <string>
#include <vector>

// askFirst: the question says that the processes are asked to close first.
// alsoStderr: the question is also written to standard error, for a terminal
// that types the answer but does not see standard output.
bool ConfirmEnding(std::uint64_t count, bool askFirst = false, bool alsoStderr = false);

// A target that holds the whole system (the root of the filesystem, a
// drive's root, the system's own folder) is never ended without a question
// answered at a terminal that names what it is: with --yes (or --json), or
// with the answer read from a file or a pipe, the ending is refused with a
// line that says why, and true. Otherwise, for such a target, the line that
// names it before the question, and false.
bool RefusesWholeSystem(const ScanTarget& target, bool asked);

// The line that names a process of the caller's own command line (sys::FindCallers),
// says so and how to let the target go, for an ending or for a wait.
std::wstring CallerLine(const sys::CallerProcess& caller, const ScanTarget& target, bool waiting);

// This program's own output inside the target (a redirection into it): a
// caller's holds of that very file (the shell that opened it for this
// program) are taken out of the scan, and a caller left holding nothing else
// is no holder. Returns the program's own files whose holds were taken out.
std::vector<sys::OwnFile> DiscountOwnOutput(ScanResult& scan, const ScanTarget& target);
// Once, after the first scan: the lines that say which of the program's own
// files lie in the target (those discounted), and that it holds the target
// itself, where it does.
void PrintOwnFiles(const std::vector<sys::OwnFile>& discounted, const ScanTarget& target);

// The listed processes that are part of the caller's own command line (its
// shell and parents, its pipeline, its terminal) are never ended: each is
// noted in the ending as not ended, with a line on standard error when
// announce is set. Returns the others, the processes
// that may be ended.
std::vector<LockingProcess> SetAsideCallers(const std::vector<LockingProcess>& processes,
                                            const ScanTarget& target, Ending& ending,
                                            bool announce);

// Ends the processes as the options say (--gentle: every one is asked to
// close, all at once; those that cannot be asked are ended at once, the
// others after their time unless they let go of the target first), then
// scans again. Right before it is ended, each process is looked at again:
// one that no longer holds the target is not ended. With announce, each
// request, attempt and failure is written as a line.
void EndHolders(Ending& ending, const std::vector<LockingProcess>& processes,
                const ScanTarget& target, const RunOptions& options, bool announce);
