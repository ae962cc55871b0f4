// The command line: the usage text and the rules by which the arguments
// become the options of a run.
#pragma once

#include "app/Options.h"

#include <optional>
#include <string>
#include <vector>

void PrintUsage();

// The arguments (program name first) read into options. Nothing when the run
// ends with reading them (usage, help, version, a command-line error);
// exitCode is then set.
std::optional<RunOptions> ReadArguments(const std::vector<std::wstring>& args, int& exitCode);
