// The report for scripts (--json): what a run found, as one JSON document on
// standard output. The run writes the document at its end, part by part as
// it goes (app/JsonWriter.h), straight from the records of its steps; a part
// that a later step adds is more members, in the order written.
#pragma once

#include "app/JsonWriter.h"
#include "app/Options.h"
#include "core/Records.h"

#include <string>
#include <vector>

// The version of the document's layout (docs/json.schema.json): raised when
// a member changes its meaning or goes; members may be added within one.
constexpr int kJsonSchemaVersion = 1;

// One scan: "processes" (pid, name, user, exe and holds, each hold a path and
// how it is held), "notExamined", "processesHidden" (the system hides other
// accounts' processes from the caller), "unreadHandles" (0 where handle queries do
// not run under a time limit), "unreadLookups" (0 where none overran),
// "heldUnseen" (something the scan could not see still holds the target) and
// "failure" (why the scan could not run; null when it ran). Unknown values
// are null. Written as members of the object open in writer.
void WriteScan(JsonWriter& writer, const ScanResult& scan);

// Opens the document of a run: "schemaVersion", "target" ("typed", as the
// command line gave it, and "resolved", as the run resolved it), then the
// first scan's members.
void BeginRunDocument(JsonWriter& writer, const std::wstring& typed, const ScanTarget& target,
                      const ScanResult& scan);

// What ending the holders adds: "gentle" (whether they were asked to close
// first), "closed" (the pids that closed by themselves when asked), "ended",
// "letGo" (still running, no longer holding the target when its turn came),
// "notEnded" (objects of "pid" and "why": "failed", "critical" or "caller"),
// each in list order, and "secondScan", the scan after ending (null when
// nothing was found to end).
void WriteEnding(JsonWriter& writer, const Ending& ending);

// What a wait adds (--wait): "outcome" ("unlocked", "timedOut", "interrupted"
// or "scanFailed"), "waitedMs" (from the first list to the outcome) and
// "lastScan", the scan that decided (null when unlocked).
void WriteWaiting(JsonWriter& writer, const WaitResult& result);

// Closes the document of a run and writes out what is left of it.
void EndRunDocument(JsonWriter& writer);
