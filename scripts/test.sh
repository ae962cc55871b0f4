#!/usr/bin/env bash
# Builds both presets and runs every test: the unit tests, the Linux
# end-to-end suite and the Windows executable's suite under Wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/deps.sh
EnsurePackages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

cmake --preset windows
cmake --build --preset windows
cmake --preset linux -DLATCHSWEEP_TESTS=ON
cmake --build --preset linux
ctest --preset linux
