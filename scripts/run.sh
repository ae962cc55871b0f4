#!/usr/bin/env bash
# Builds the Linux tool and runs it: bash scripts/run.sh <file_or_folder_path> [--list|-l] [--yes|-y]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/deps.sh"
EnsurePackages "${BUILD_PACKAGES[@]}"
(
    cd "$root"
    cmake --preset linux -DLATCHSWEEP_TESTS=OFF >/dev/null
    cmake --build --preset linux --target latchsweep >/dev/null
)
exec "$root/build/linux/latchsweep" "$@"
