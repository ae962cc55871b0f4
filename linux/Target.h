// The target of a run as Linux names it.
#pragma once

#include "linux/Files.h"

#include <sys/stat.h>

#include <string>

namespace lnx {

// Opens the path (O_PATH) as the kernel resolves it, name by name from the
// current folder or the root: ".." after a link is the parent of where the
// link led. A path longer than one call takes is opened in steps.
Fd OpenPath(const std::string& path);

// The name under which the folder `parent` holds what has this stat; false
// when it holds none.
bool NameIn(int parent, const struct stat& child, std::string& name);

// The canonical path of what the descriptor reaches, also where it is longer
// than the kernel gives back in one piece; false when it cannot be told.
bool CanonicalPath(int fd, std::string& path);

// What became of following a link of a process too long to be read back.
enum class LongPath {
    Found,    // path holds it
    TooLong,  // it cannot be told
    TimedOut, // a filesystem on its way did not answer in time
};

// The canonical path of what the link `name` of `dir` leads to (an entry of
// /proc/PID/fd, cwd or root) where it is too long for the kernel to give
// back: a folder from itself, ".." by ".."; anything else by its identity
// among the entries of the folder `near` leads to (the process's current
// folder), when it lies there. Walking and listing folders asks their
// filesystems: under the bound.
LongPath FollowLongPath(int dir, const char* name, int near, const char* nearName,
                        std::string& path);

} // namespace lnx
