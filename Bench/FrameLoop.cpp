// Per-frame cost of the frame loop (1,000 component updates; 1,000 routines waiting for the next
// frame, alone or through a nested child, typed or not), each measured against a plain loop of
// 1,000 virtual calls in the same iteration (so both see the same machine state), and heap
// allocations per frame.
//   ratio_to_virtual_loop   frame time / peer loop time, median over rounds (target: within 2
//                           for updates and next-frame waits; the nested cases also start and end
//                           a child frame per routine and frame, and are there to show a typed
//                           child costing what an untyped one does)
//   allocs_per_frame        heap allocations during the measured frames (target: 0)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Routine.h"
#include "Engine/Core/World.h"

#include "Bench/AllocationCount.h"

namespace {

constexpr int kCount = 1000;
constexpr float kDt = 1.0f / 60.0f;

std::int64_t gSink = 0;  // the work of every step, so that none is optimised away

// The peer: 1,000 separately allocated objects, one virtual call each. The step is kept out of
// line, as an engine component's Update is for the frame loop, so that the compiler cannot fold
// the loop into one addition.
struct Stepper {
    virtual ~Stepper() = default;
    virtual void Step() = 0;
};
struct CountingStepper : Stepper {
    [[gnu::noinline]] void Step() override { ++gSink; }
};

class PeerLoop {
public:
    PeerLoop() {
        for (int i = 0; i < kCount; ++i) mItems.push_back(std::make_unique<CountingStepper>());
    }
    void Run() {
        for (auto& s : mItems) s->Step();
        benchmark::ClobberMemory();
    }

private:
    std::vector<std::unique_ptr<Stepper>> mItems;
};

struct Ticker : engine::Component {
    void Update() override { ++gSink; }
};

engine::Routine TickEveryFrame() {
    for (;;) {
        ++gSink;
        co_await engine::NextFrame{};
    }
}

// Nested routines: each frame every routine awaits a fresh child that waits for the next frame, so
// a frame starts and ends 1,000 child frames (from the block pool, not the heap).
engine::Routine StepOnce() {
    ++gSink;
    co_await engine::NextFrame{};
}
engine::Routine AwaitChildEveryFrame() {
    for (;;) co_await StepOnce();
}
engine::RoutineOf<std::int64_t> CountOnce() {
    co_await engine::NextFrame{};
    co_return 1;
}
engine::Routine AwaitTypedChildEveryFrame() {
    for (;;) gSink += co_await CountOnce();
}

using Clock = std::chrono::steady_clock;

// Runs frames against the peer and reports time per frame, the ratio and allocations per frame.
// The ratio is the median of the ratios of rounds of frames, so that a burst of other work on a
// shared machine moves one round rather than the result.
void MeasureFrames(benchmark::State& state) {
    constexpr int kRound = 256;  // frames per round
    PeerLoop peer;
    auto& world = engine::World::Get();
    for (int i = 0; i < 10; ++i) {  // steady state: queues have reached their size
        world.RunFrame(kDt);
        peer.Run();
    }
    double frameSeconds = 0, peerSeconds = 0;
    double roundFrame = 0, roundPeer = 0;
    int inRound = 0;
    std::vector<double> roundRatios;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const auto before = gAllocations.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        world.RunFrame(kDt);
        const auto t1 = Clock::now();
        allocations += gAllocations.load(std::memory_order_relaxed) - before;
        peer.Run();
        const auto t2 = Clock::now();
        const double frame = std::chrono::duration<double>(t1 - t0).count();
        const double peerTime = std::chrono::duration<double>(t2 - t1).count();
        frameSeconds += frame;
        peerSeconds += peerTime;
        roundFrame += frame;
        roundPeer += peerTime;
        if (++inRound == kRound) {
            if (roundPeer > 0) roundRatios.push_back(roundFrame / roundPeer);  // outside both clocks
            roundFrame = roundPeer = 0;
            inRound = 0;
        }
        state.SetIterationTime(frame);
    }
    const auto frames = static_cast<double>(state.iterations());
    double ratio = peerSeconds > 0 ? frameSeconds / peerSeconds : 0;  // too few frames for rounds
    if (!roundRatios.empty()) {
        auto mid = roundRatios.begin() + static_cast<std::ptrdiff_t>(roundRatios.size() / 2);
        std::nth_element(roundRatios.begin(), mid, roundRatios.end());
        ratio = *mid;
    }
    state.counters["ratio_to_virtual_loop"] = ratio;
    state.counters["peer_ns"] = peerSeconds / frames * 1e9;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
}

void BM_ComponentUpdates(benchmark::State& state) {
    engine::World::Get().Reset();
    std::vector<std::shared_ptr<engine::GameObject>> objects;
    for (int i = 0; i < kCount; ++i) {
        auto go = engine::GameObject::Create("ticker");
        go->AddComponent<Ticker>();
        objects.push_back(go);
    }
    MeasureFrames(state);
    engine::World::Get().Reset();
}
BENCHMARK(BM_ComponentUpdates)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RoutinesOnNextFrame(benchmark::State& state) {
    engine::World::Get().Reset();
    auto host = engine::GameObject::Create("host")->AddComponent<engine::Component>();
    for (int i = 0; i < kCount; ++i) host->StartCoroutine(TickEveryFrame());
    MeasureFrames(state);
    engine::World::Get().Reset();
}
BENCHMARK(BM_RoutinesOnNextFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_NestedRoutinesOnNextFrame(benchmark::State& state) {
    engine::World::Get().Reset();
    auto host = engine::GameObject::Create("host")->AddComponent<engine::Component>();
    for (int i = 0; i < kCount; ++i) host->StartCoroutine(AwaitChildEveryFrame());
    MeasureFrames(state);
    engine::World::Get().Reset();
}
BENCHMARK(BM_NestedRoutinesOnNextFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same with a child that gives a value back.
void BM_TypedChildRoutinesOnNextFrame(benchmark::State& state) {
    engine::World::Get().Reset();
    auto host = engine::GameObject::Create("host")->AddComponent<engine::Component>();
    for (int i = 0; i < kCount; ++i) host->StartCoroutine(AwaitTypedChildEveryFrame());
    MeasureFrames(state);
    engine::World::Get().Reset();
}
BENCHMARK(BM_TypedChildRoutinesOnNextFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
