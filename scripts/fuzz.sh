#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer), replays every input of its seed corpus, then
# fuzzes it on one or more worker processes and reports.
#
#   bash scripts/fuzz.sh [TARGET] [--replay] [--seconds S | --runs N]
#                        [--workers N | --all-cores] [--no-keep] [libFuzzer option...]
#
# TARGET   snapshot (the default): the handle snapshot walk and the module
#          check over the unit tests' fake system, tests/fuzz/SnapshotFuzz.cpp;
#          proc_text: the readings of /proc text and the byte and wide text
#          conversions of the Linux layer, tests/fuzz/ProcTextFuzz.cpp.
# --replay       replay the seeds only, no fuzzing.
# --seconds S    fuzz for S seconds (the default is 60), or
# --runs N       for N inputs, on each worker.
# --workers N    N worker processes at once (default 1); --all-cores starts
#                one per core (nproc). libFuzzer's own -jobs=N and -workers=N
#                are read as --workers N.
# --no-keep      leave what the run finds in the build directory only, and
#                fuzz from the seeds alone (what the ctest smoke run does).
#
# The seeds are the files in tests/fuzz/corpus/TARGET; each is run once and
# the script stops with exit status 1 when one of them fails. The workers
# share a corpus of what gave new coverage, kept between runs in
# build/fuzz/TARGET/corpus (or $LATCHSWEEP_FUZZ_BUILD/TARGET/corpus). Each
# worker logs to fuzz-N.log there. An input that makes the target fail (a
# crash, a sanitizer report, a model mismatch, a leak, a hang of 20 s) is
# written to finds/ there and, unless --no-keep, copied into the seed corpus
# as found-KIND-HASH, so that every later replay runs it: commit it with the
# fix. The closing lines give the inputs run, the time, the rate per worker
# and the finds; the exit status is 0 only when nothing was found.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
clang="${CLANGXX:-clang++}"
if ! command -v "$clang" >/dev/null; then
    source "$root/scripts/deps.sh"
    EnsurePackages clang libclang-rt-14-dev
fi

target=snapshot
if [[ $# -gt 0 && $1 != -* ]]; then
    target="$1"
    shift
fi
case "$target" in
snapshot)
    sources=(core/PathRules.cpp windows/Snapshot.cpp windows/Scan.cpp windows/Paths.cpp windows/Identity.cpp
        windows/Modules.cpp windows/NtNames.cpp windows/FileNames.cpp windows/Guard.cpp windows/Services.cpp
        tests/FakeOs.cpp tests/fuzz/SnapshotFuzz.cpp)
    maxLen=4096
    ;;
proc_text)
    sources=(linux/ProcText.cpp linux/Text.cpp tests/fuzz/ProcTextFuzz.cpp)
    maxLen=1024
    ;;
*)
    echo "fuzz.sh: unknown target $target (snapshot, proc_text)" >&2
    exit 2
    ;;
esac

limit=(-max_total_time=60)
replayOnly=false
keep=true
workers=1
options=()
while [[ $# -gt 0 ]]; do
    case "$1" in
    --seconds) limit=("-max_total_time=$2"); shift 2 ;;
    --runs) limit=("-runs=$2"); shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --all-cores) workers="$(nproc)"; shift ;;
    --replay) replayOnly=true; shift ;;
    --no-keep) keep=false; shift ;;
    -jobs=* | -workers=*) workers="${1#*=}"; shift ;;
    *) options+=("$1"); shift ;;
    esac
done

out="${LATCHSWEEP_FUZZ_BUILD:-$root/build/fuzz}/$target"
seeds="$root/tests/fuzz/corpus/$target"
binary="$out/${target}_fuzz"
mkdir -p "$out/obj" "$out/corpus" "$out/finds"

# Each file compiles on its own core.
flags=(-std=c++17 -O1 -g -Wall -Wextra -Werror -pthread
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$root")
objects=()
pids=()
for source in "${sources[@]}"; do
    object="$out/obj/$(echo "$source" | tr / _).o"
    objects+=("$object")
    "$clang" "${flags[@]}" -c "$root/$source" -o "$object" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid"
done
"$clang" "${flags[@]}" "${objects[@]}" -o "$binary"

cd "$out"
common=(-timeout=20 -artifact_prefix="$out/finds/")

# Every seed once, whatever its length.
mapfile -t seedFiles < <(find "$seeds" -type f | sort)
if [[ ${#seedFiles[@]} -eq 0 ]]; then
    echo "fuzz.sh: no seeds in $seeds" >&2
    exit 1
fi
if ! "$binary" "${common[@]}" "${seedFiles[@]}" >"$out/replay.log" 2>&1; then
    failed="$(grep '^Running: ' "$out/replay.log" | tail -n 1 | cut -c10-)"
    tail -n 40 "$out/replay.log" >&2
    echo "fuzz.sh: $target: the seed $failed fails (log: $out/replay.log)" >&2
    exit 1
fi
echo "$target: replayed ${#seedFiles[@]} seeds of tests/fuzz/corpus/$target, all pass"
if $replayOnly; then exit 0; fi

corpus="$out/corpus"
if ! $keep; then
    corpus="$(mktemp -d)"
    trap 'rm -rf "$corpus"' EXIT
fi
rm -f "$out"/fuzz-*.log "$out"/finds/*
started="$(date +%s.%N)"
pids=()
for ((i = 1; i <= workers; ++i)); do
    "$binary" "${limit[@]}" -max_len="$maxLen" -print_final_stats=1 "${common[@]}" \
        "${options[@]}" "$corpus" "$seeds" >"$out/fuzz-$i.log" 2>&1 &
    pids+=($!)
done
trap 'kill "${pids[@]}" 2>/dev/null' INT TERM
failedWorkers=0
for pid in "${pids[@]}"; do
    wait "$pid" || failedWorkers=$((failedWorkers + 1))
done
elapsed="$(awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN { print to - from }')"

inputs=0
for ((i = 1; i <= workers; ++i)); do
    ran="$(grep -h '^stat::number_of_executed_units:' "$out/fuzz-$i.log" | awk '{print $2}')"
    inputs=$((inputs + ${ran:-0}))
done
mapfile -t finds < <(find "$out/finds" -type f | sort)
awk -v target="$target" -v workers="$workers" -v elapsed="$elapsed" -v inputs="$inputs" 'BEGIN {
    printf "%s: %d worker(s), %.0f s: %d inputs, %.0f a second, %.0f a second per worker\n",
        target, workers, elapsed, inputs, inputs / elapsed, inputs / elapsed / workers }'
if [[ ${#finds[@]} -eq 0 && $failedWorkers -eq 0 ]]; then
    echo "$target: no crash, no sanitizer report, no model mismatch"
    exit 0
fi
echo "$target: $failedWorkers worker(s) failed; finds:" >&2
for find in "${finds[@]}"; do
    name="$(basename "$find")"
    kind="${name%%-*}"
    if $keep; then
        kept="$seeds/found-$kind-$(sha1sum "$find" | cut -c1-12)"
        cp "$find" "$kept"
        echo "  $find, kept as ${kept#"$root"/}" >&2
    else
        echo "  $find" >&2
    fi
done
grep -h -m 3 -E '^[A-Za-z]+Fuzz: |ERROR:|SUMMARY:' "$out"/fuzz-*.log >&2 || true
exit 1
