// The target of a run as Linux names it.
#pragma once

#include "linux/Files.h"

#include <string>

namespace lnx {

// Opens the path (O_PATH) as the kernel resolves it, name by name from the
// current folder or the root: ".." after a link is the parent of where the
// link led. A path longer than one call takes is opened in steps.
Fd OpenPath(const std::string& path);

// The canonical path of what the descriptor reaches, also where it is longer
// than the kernel gives back in one piece; false when it cannot be told.
bool CanonicalPath(int fd, std::string& path);

} // namespace lnx
