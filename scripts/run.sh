#!/usr/bin/env bash
# Builds the Linux tool and runs it: bash scripts/run.sh <file_or_folder_path> [--list|-l] [--yes|-y]
# The build's own output is shown only when the build fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/deps.sh"
EnsurePackages "${BUILD_PACKAGES[@]}"
log="$(mktemp)"
if ! (
    cd "$root"
    cmake --preset linux -DLATCHSWEEP_TESTS=OFF &&
        cmake --build --preset linux --target latchsweep
) >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "run.sh: the build failed" >&2
    exit 1
fi
rm -f "$log"
exec "$root/build/linux/latchsweep" "$@"
