// The pooled list against the standard vector: appends, the fill-and-clear cycle's
// allocations, and the stable sort against std::stable_sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "Bench/PeerTiming.h"
#include "MainScripts/ProjectScript/CBetterList.h"

namespace {
std::atomic<std::int64_t> gAllocations{0};
}

// Every allocation of the program is counted, so a cycle can show that it makes none. Kept out
// of line so that the compiler does not pair malloc and free across the replacement.
[[gnu::noinline]] void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kElements = 4096;

// Appending into storage that is already long enough: pooled slots against reserved capacity.
void BM_AddIntoPooledSlots(benchmark::State& state) {
    CBetterList<int> list;
    std::vector<int> vec;
    for (int i = 0; i < kElements; ++i) list.Add(i);
    vec.reserve(kElements);
    RunAgainstPeer(
        state,
        [&] {
            list.Clear();
            vec.clear();
        },
        [&] {
            for (int i = 0; i < kElements; ++i) list.Add(i);
            benchmark::DoNotOptimize(list.buffer.data());
        },
        [&] {
            for (int i = 0; i < kElements; ++i) vec.push_back(i);
            benchmark::DoNotOptimize(vec.data());
        });
}
BENCHMARK(BM_AddIntoPooledSlots)->UseManualTime();

// Appending into new, empty storage that grows as it goes.
void BM_AddGrowing(benchmark::State& state) {
    RunAgainstPeer(
        state, [] {},
        [&] {
            CBetterList<int> list;
            for (int i = 0; i < kElements; ++i) list.Add(i);
            benchmark::DoNotOptimize(list.buffer.data());
        },
        [&] {
            std::vector<int> vec;
            for (int i = 0; i < kElements; ++i) vec.push_back(i);
            benchmark::DoNotOptimize(vec.data());
        });
}
BENCHMARK(BM_AddGrowing)->UseManualTime();

// Fill and clear over and over: the list stops allocating once its buffer is long enough; the
// peer makes a fresh vector per cycle as code without pooling does.
void BM_FillClearAllocations(benchmark::State& state) {
    CBetterList<std::int64_t> list;
    std::int64_t listAllocs = 0, peerAllocs = 0, cycles = 0;
    for (auto _ : state) {
        std::int64_t before = gAllocations.load();
        for (int i = 0; i < 1000; ++i) list.Add(i);
        list.Clear();
        std::int64_t mid = gAllocations.load();
        {
            std::vector<std::int64_t> fresh;
            for (int i = 0; i < 1000; ++i) fresh.push_back(i);
            benchmark::DoNotOptimize(fresh.data());
        }
        std::int64_t after = gAllocations.load();
        // The first cycle grows the list's buffer; steady state starts after it.
        if (cycles++ > 0) {
            listAllocs += mid - before;
            peerAllocs += after - mid;
        }
    }
    double steady = static_cast<double>(std::max<std::int64_t>(cycles - 1, 1));
    state.counters["list_allocs_per_cycle"] = static_cast<double>(listAllocs) / steady;
    state.counters["peer_allocs_per_cycle"] = static_cast<double>(peerAllocs) / steady;
}
BENCHMARK(BM_FillClearAllocations);

// 10,000 elements with many ties, sorted by key with the list's comparer convention.
struct SortData {
    std::vector<int> source;
    SortData() {
        std::mt19937 rng(42);
        for (int i = 0; i < 10000; ++i) source.push_back(static_cast<int>(rng() % 2000));
    }
};
const SortData& Data() {
    static SortData data;
    return data;
}
std::int32_t Compare(const int& l, const int& r) { return (l > r) - (l < r); }

void BM_SortAgainstStableSort(benchmark::State& state) {
    const auto& source = Data().source;
    CBetterList<int> list;
    std::vector<int> vec;
    std::int64_t sortAllocs = 0;
    RunAgainstPeer(
        state,
        [&] {
            list.Clear();
            for (int v : source) list.Add(v);
            vec = source;
        },
        [&] {
            std::int64_t before = gAllocations.load();
            list.Sort([](const int& l, const int& r) { return Compare(l, r); });
            sortAllocs += gAllocations.load() - before;
            benchmark::DoNotOptimize(list.buffer.data());
        },
        [&] {
            std::stable_sort(vec.begin(), vec.end(), [](const int& a, const int& b) { return Compare(b, a) > 0; });
            benchmark::DoNotOptimize(vec.data());
        });
    state.counters["sort_allocs"] = static_cast<double>(sortAllocs);
}
BENCHMARK(BM_SortAgainstStableSort)->UseManualTime();

// The same through the list's declared comparer type, against std::stable_sort calling the
// same kind of function object.
void BM_SortCompareFuncAgainstStableSort(benchmark::State& state) {
    const auto& source = Data().source;
    CBetterList<int> list;
    std::vector<int> vec;
    CBetterList<int>::CompareFunc cmp = Compare;
    std::function<bool(const int&, const int&)> less = [](const int& a, const int& b) { return Compare(b, a) > 0; };
    RunAgainstPeer(
        state,
        [&] {
            list.Clear();
            for (int v : source) list.Add(v);
            vec = source;
        },
        [&] {
            list.Sort(cmp);
            benchmark::DoNotOptimize(list.buffer.data());
        },
        [&] {
            std::stable_sort(vec.begin(), vec.end(), less);
            benchmark::DoNotOptimize(vec.data());
        });
}
BENCHMARK(BM_SortCompareFuncAgainstStableSort)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
