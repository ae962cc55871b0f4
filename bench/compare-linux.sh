#!/usr/bin/env bash
# Times latchsweep against the floor of a /proc scan, fuser and lsof under a
# load of holder processes, and checks that all of them find the same
# processes; with --wait, what its --wait costs and how soon it sees a
# release (--wait-only: that alone). Installs what it needs (cmake, ninja,
# g++, Python, psmisc for fuser, lsof, time, util-linux for taskset) when
# missing.
#   bash bench/compare-linux.sh [--processes N] [--files M] [--rounds R] [--cpus LIST]...
#                               [--wait S [--wait-only]] [--before BINARY] [--no-peers]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/deps.sh"
EnsurePackages "${BUILD_PACKAGES[@]}" python3 psmisc lsof time util-linux
exec python3 "$root/bench/compare_linux.py" "$@"
