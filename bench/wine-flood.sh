#!/usr/bin/env bash
# Times `Latchsweep.exe --list FILE` under Wine with and without a process
# that holds many handles that are no files (events), in interleaved rounds,
# and prints the median ratio. Builds the Windows preset; installs the
# cross compiler, Wine and Python when missing.
#   bash bench/wine-flood.sh [--events 30000] [--rounds 9]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/deps.sh"
EnsurePackages "${BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64-posix wine wine64 python3
(
    cd "$root"
    cmake --preset windows >/dev/null
    cmake --build --preset windows >/dev/null
)
exec python3 "$root/bench/wine_flood.py" "$@"
