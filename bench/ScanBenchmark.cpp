// The cost of the lock scan over the scripted fake system: a large snapshot,
// and one process holding very many matching paths.
#include "core/Records.h"
#include "core/System.h"
#include "tests/FakeOs.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// 2,000 processes with 500 handles each: 1,000,000 snapshot entries, of which
// one process in a hundred holds a file in the target folder.
void BM_LargeSnapshot(benchmark::State& state) {
    fake::Reset();
    fake::TheWorld().selfPid = 3;
    fake::AddFile(L"C:\\Data", true);
    for (win::Pid pid = 1; pid <= 2000; ++pid) {
        fake::FakeProcess& process = fake::AddProcess(pid * 4, L"C:\\Apps\\p.exe");
        for (int i = 0; i < 500; ++i) {
            const bool file = i % 2 == 0;
            fake::AddHandle(
                process,
                file ? L"\\\\?\\C:\\Users\\me\\AppData\\f" + std::to_wstring(i) + L".dat" : L"",
                file ? fake::Kind::DiskFile : fake::Kind::Pipe);
        }
        if (pid % 100 == 0) fake::AddHandle(process, L"\\\\?\\C:\\Data\\held.txt");
    }
    const ScanTarget target{L"C:\\Data\\", true};
    std::size_t found = 0;
    for (auto _ : state)
        found = sys::FindLockingProcesses(target).processes.size();
    state.counters["entries"] = 1000000 + 20;
    state.counters["found"] = static_cast<double>(found);
    state.counters["ns_per_entry"] = benchmark::Counter(
        1000020, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LargeSnapshot)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// One process holding N distinct paths inside the target folder: each path
// is added once, so the cost per entry must not grow with N.
void BM_ManyMatchingPaths(benchmark::State& state) {
    fake::Reset();
    fake::AddFile(L"C:\\Build", true);
    const int paths = static_cast<int>(state.range(0));
    fake::FakeProcess& indexer = fake::AddProcess(8, L"C:\\Apps\\indexer.exe");
    for (int i = 0; i < paths; ++i)
        fake::AddHandle(indexer, L"\\\\?\\C:\\Build\\obj\\unit" + std::to_wstring(i) + L".o");
    const ScanTarget target{L"C:\\Build\\", true};
    std::size_t held = 0;
    for (auto _ : state)
        held = sys::FindLockingProcesses(target).processes.front().lockedPaths.size();
    state.counters["paths"] = static_cast<double>(held);
    state.counters["ns_per_entry"] = benchmark::Counter(
        paths, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ManyMatchingPaths)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
