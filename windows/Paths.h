// Windows paths: how a path is made absolute, how the target is resolved and
// how the path behind a file handle is read back.
#pragma once

#include "core/Records.h"
#include "windows/WinApi.h"

#include <string>

std::wstring GetFullPath(const std::wstring& path);
ScanTarget ResolveTarget(const std::wstring& typed);
std::wstring GetFinalPathFromHandle(win::Handle file);
