#!/usr/bin/env bash
# Times `Latchsweep.exe --list` under Wine with and without a load (see
# bench/wine_bench.py): a process that holds many handles that are no files
# (events), or many further processes of ten system libraries each. Builds
# the Windows preset; installs the cross compiler, Wine and Python when
# missing.
#   bash bench/wine-bench.sh flood [--events 30000] [--rounds 9]
#   bash bench/wine-bench.sh processes [--processes 30] [--rounds 7]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/deps.sh"
EnsurePackages "${BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64-posix wine wine64 python3
(
    cd "$root"
    cmake --preset windows >/dev/null
    cmake --build --preset windows >/dev/null
)
exec python3 "$root/bench/wine_bench.py" "$@"
