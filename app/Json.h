// The report for scripts (--json): what a run found, as one JSON document on
// standard output. The run builds the document from its parts and writes it
// once, at its end; a part that a later step adds is one more member.
#pragma once

#include "app/Options.h"
#include "core/Records.h"

#include <nlohmann/json.hpp>

#include <vector>

// Members keep the order in which they are added.
using JsonDocument = nlohmann::ordered_json;

// One scan: "processes" (pid, name, user, exe and holds, each hold a path and
// how it is held), "notExamined" and, where handle queries run under a time
// limit (Windows), "unreadHandles"; "unreadLookups" when lookups did not
// answer in time. Unknown values are null.
JsonDocument ScanDocument(const ScanResult& scan);

// What ending the holders adds: with --gentle first "closed" (the pids that
// closed by themselves when asked), then "ended" and "notEnded" (pids, in
// list order) and "secondScan", the scan after ending (null when nothing was
// found to end).
void AddEnding(JsonDocument& document, const Ending& ending);

// What a wait adds (--wait): "outcome" ("unlocked", "timedOut" or
// "interrupted"), "waitedMs" (from the first list to the outcome) and
// "lastScan", the scan that decided (null when unlocked).
void AddWaiting(JsonDocument& document, const WaitResult& result);

// The document, in ASCII (other characters escaped), and a line end.
void WriteDocument(const JsonDocument& document);
