#!/usr/bin/env bash
# Builds the lock scan's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it.
#
#   bash scripts/fuzz.sh [--seconds S | --runs N] [libFuzzer option...]
#
# Runs for 60 seconds unless told otherwise. It starts from the seeds in
# tests/fuzz/corpus/snapshot and keeps what it finds in build/fuzz/corpus (or in
# $LATCHSWEEP_FUZZ_BUILD/corpus); a crashing input is written to that build
# directory as crash-*. libFuzzer's last lines tell how many inputs ran
# ("Done N runs"). Several processes at once, each with its own log
# fuzz-N.log in that directory:
#   bash scripts/fuzz.sh --seconds 600 -jobs=12 -workers=12
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${LATCHSWEEP_FUZZ_BUILD:-$root/build/fuzz}"
clang="${CLANGXX:-clang++}"
if ! command -v "$clang" >/dev/null; then
    source "$root/scripts/deps.sh"
    EnsurePackages clang libclang-rt-14-dev
fi

limit=(-max_total_time=60)
case "${1:-}" in
--seconds) limit=("-max_total_time=$2"); shift 2 ;;
--runs) limit=("-runs=$2"); shift 2 ;;
esac

mkdir -p "$out/corpus"
"$clang" -std=c++17 -O1 -g -Wall -Wextra -Werror -pthread \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root" \
    "$root/core/PathRules.cpp" "$root/windows/Scan.cpp" "$root/windows/Paths.cpp" \
    "$root/windows/Identity.cpp" "$root/windows/Modules.cpp" \
    "$root/tests/FakeOs.cpp" "$root/tests/fuzz/SnapshotFuzz.cpp" \
    -o "$out/snapshot_fuzz"

cd "$out"
# A run that takes 20 s on one input is a hang of the scan, and reported.
exec ./snapshot_fuzz "${limit[@]}" -max_len=4096 -timeout=20 -print_final_stats=1 "$@" \
    "$out/corpus" "$root/tests/fuzz/corpus/snapshot"
