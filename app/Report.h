// The text report: lines to the console, the holders, what a scan could not
// examine and what the last scan found.
#pragma once

#include "core/Records.h"

#include <string>
#include <vector>

// One line to standard output or standard error, flushed.
void Out(const std::wstring& line);
void Err(const std::wstring& line);

// The part of the image path after its last backslash or slash; empty when
// unknown.
std::wstring ImageName(const std::wstring& exePath);

// A name, account or path as the text report writes it. Text without control
// characters (U+0000-U+001F, U+007F, U+0080-U+009F) or the format characters
// that reorder or hide text (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) is written as it is. Any other text, and text that itself
// begins with "$'", is written quoted as the shells' $'...': between $' and
// ', a backslash and a quote each have a backslash before them, C0 controls
// and DEL read \xHH, C1 controls \u00HH and the format characters \uHHHH
// (lower-case hex), everything else is itself. A text read back so decodes
// to exactly one name: one that begins with $' was quoted.
std::wstring Shown(const std::wstring& text);

// The report of the processes, to standard output (toStderr: to standard
// error, for a terminal that would not see standard output).
void PrintProcesses(const std::vector<LockingProcess>& processes, bool toStderr = false);
// The block of what holds the target where no process does ("Held by the
// system:", one line each), after the processes; nothing when there is none.
void PrintSystemHolders(const std::vector<SystemHolder>& holders);
// Whether the scan found anything at all that holds the target: a process
// or the system.
bool FoundHolders(const ScanResult& scan);
// To standard error, after a report: how much the scan could not examine, one
// line per count that is not zero, with what to do about it.
void PrintUnexamined(const ScanResult& scan);
// When the scan could not run: the line on standard error that says so, and
// true.
bool PrintScanFailure(const ScanResult& scan);
// Whether the scan found the target held, by what it lists or by what it
// could tell is there without seeing it.
bool StillHeld(const ScanResult& scan);
// What the last scan of a run that ended or waited for the holders found:
// "Unlocked.", or "Still locked by:" and the list.
void PrintLastScan(const ScanResult& lastScan);
// The line that says that what the scan cannot see holds the target (still:
// after ending or waiting).
void PrintHeldUnseen(bool still);
