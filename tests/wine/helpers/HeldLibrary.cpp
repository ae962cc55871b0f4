// A library of the project's own for LockHolder.exe to load from inside a
// folder, so that the folder is in use through a loaded module.
#include <windows.h>

extern "C" __declspec(dllexport) int HeldLibraryAnswer() {
    return 42;
}
