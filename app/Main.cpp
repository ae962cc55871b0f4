// Program entry: hands the command line to the run.
#include "app/Run.h"
#include "core/System.h"

#include <string>
#include <vector>

#ifdef _WIN32
#include "windows/OutOfMemory.h"

int wmain(int argc, wchar_t* argv[]) {
    winsys::EndEscapesForLackOfMemory();
    return RunLatchsweep(std::vector<std::wstring>(argv, argv + argc));
}
#else
int main(int argc, char* argv[]) {
    return RunLatchsweep(sys::ArgumentsFromNative(argc, argv));
}
#endif
