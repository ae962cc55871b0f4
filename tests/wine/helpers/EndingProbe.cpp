// Runs the Windows executable's own ending for a lack of memory, for the
// end-to-end suite: the exit code and the line that a run gets when memory or
// another system resource runs out, which the suite cannot bring about in
// Latchsweep.exe itself.
//
//   EndingProbe.exe --end      ends through EndForLackOfMemory
//   EndingProbe.exe --escape   asks for more memory than there is, and lets
//                              the std::bad_alloc escape
// In both cases the terminate handler of Latchsweep.exe is in place.
#include "windows/OutOfMemory.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int wmain(int argc, wchar_t* argv[]) {
    winsys::EndEscapesForLackOfMemory();
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"--end") winsys::EndForLackOfMemory(L"EndingProbe: ended for lack of memory.");
    if (mode == L"--escape") {
        volatile std::size_t huge = std::size_t{1} << 62;
        const std::vector<std::uint8_t> bytes(huge);
        return static_cast<int>(bytes.size() & 1);
    }
    return 0;
}
