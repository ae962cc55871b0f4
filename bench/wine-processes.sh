#!/usr/bin/env bash
# Times `Latchsweep.exe --list` under Wine for a file and for a folder,
# without and with further processes of ten system libraries each, and
# prints what each further process costs. Builds the Windows preset;
# installs the cross compiler, Wine and Python when missing.
#   bash bench/wine-processes.sh [--processes 30] [--rounds 7]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/deps.sh"
EnsurePackages "${BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64-posix wine wine64 python3
(
    cd "$root"
    cmake --preset windows >/dev/null
    cmake --build --preset windows >/dev/null
)
exec python3 "$root/bench/wine_processes.py" "$@"
