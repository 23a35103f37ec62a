// Dispatch of one message to 1, 10 and 100 callbacks through the event bus, against two peers
// doing the same job in the same run: a plain reverse loop over std::function found by the same
// ID in an unordered_map, and Boost.Signals2 signals in such a map.
//
// BM_Compare interleaves the three on every iteration and reports the bus's time over each peer's
// (vs_plain, vs_signals2), the bus's time per dispatch (bus_ns) and the heap allocations per bus
// dispatch (bus_allocs). Its Time column is per batch of 256 dispatches.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/signals2.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <unordered_map>
#include <vector>

#include "MainScripts/EventModule/CBaseEvent.h"

namespace {

std::atomic<std::size_t> gAllocations{0};

}  // namespace

// Out of line, so that the compiler does not pair an inlined free() with the new expression.
[[gnu::noinline]] void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int32_t kID = 42;
constexpr int32_t kOtherIDs = 32;  // the maps hold other messages too, as a game's would

struct Sink {
    int64_t total = 0;
    void On(int32_t eventID, EventData* data) { total += eventID + static_cast<int64_t>(data->size()); }
};

using Fn = std::function<void(int32_t, EventData*)>;

struct Setup {
    explicit Setup(int callbacks) : sinks(static_cast<std::size_t>(callbacks)) {
        for (int32_t id = 1; id <= kOtherIDs; ++id) {
            const int32_t other = id + 1000;
            bus.RegisterMessage(other, CBaseEvent::Callback::Bind<&Sink::On>(&spare));
            plain[other].push_back([s = &spare](int32_t e, EventData* d) { s->On(e, d); });
            signals[other].connect([s = &spare](int32_t e, EventData* d) { s->On(e, d); });
        }
        for (Sink& sink : sinks) {
            bus.RegisterMessage(kID, CBaseEvent::Callback::Bind<&Sink::On>(&sink));
            plain[kID].push_back([s = &sink](int32_t e, EventData* d) { s->On(e, d); });
            signals[kID].connect([s = &sink](int32_t e, EventData* d) { s->On(e, d); });
        }
    }

    void Bus() { bus.ProcessEvent(kID, &data); }
    void Plain() {
        auto it = plain.find(kID);
        if (it == plain.end()) return;
        const auto& list = it->second;
        for (std::size_t p = list.size(); p-- > 0;) list[p](kID, &data);
    }
    void Signals2() {
        auto it = signals.find(kID);
        if (it != signals.end()) it->second(kID, &data);
    }

    std::vector<Sink> sinks;
    Sink spare;
    EventData data{1, 2};
    CBaseEvent bus;
    std::unordered_map<int32_t, std::vector<Fn>> plain;
    std::unordered_map<int32_t, boost::signals2::signal<void(int32_t, EventData*)>> signals;
};

template <void (Setup::*Dispatch)()>
void BM_Dispatch(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        (setup.*Dispatch)();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(setup.sinks.data());
}
BENCHMARK(BM_Dispatch<&Setup::Bus>)->Name("BM_Bus")->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Dispatch<&Setup::Plain>)->Name("BM_PlainLoop")->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Dispatch<&Setup::Signals2>)->Name("BM_Signals2")->Arg(1)->Arg(10)->Arg(100);

void BM_Compare(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 256;
    Setup setup(static_cast<int>(state.range(0)));
    double bus = 0, plain = 0, signals2 = 0;
    std::size_t busAllocs = 0;
    auto timed = [&](void (Setup::*dispatch)()) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            (setup.*dispatch)();
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        const std::size_t before = gAllocations.load(std::memory_order_relaxed);
        const double busTime = timed(&Setup::Bus);
        busAllocs += gAllocations.load(std::memory_order_relaxed) - before;
        bus += busTime;
        plain += timed(&Setup::Plain);
        signals2 += timed(&Setup::Signals2);
        state.SetIterationTime(busTime);  // one iteration is a batch of kBatch dispatches
    }
    state.counters["bus_ns"] = 1e9 * bus / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["vs_plain"] = plain > 0 ? bus / plain : 0;
    state.counters["vs_signals2"] = signals2 > 0 ? bus / signals2 : 0;
    state.counters["bus_allocs"] =
        static_cast<double>(busAllocs) / (static_cast<double>(state.iterations()) * kBatch);
    benchmark::DoNotOptimize(setup.sinks.data());
}
BENCHMARK(BM_Compare)->Arg(1)->Arg(10)->Arg(100)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
