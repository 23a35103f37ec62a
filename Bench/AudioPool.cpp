// Interface sounds played to their end through the manager's player pool, against the same
// sounds each on a player made for it and destroyed after it. Both run in the same program, in
// alternating blocks of sounds, so that a change of load on the shared machine falls on both
// ways alike; a block that a preemption lands on is an outlier that the medians ignore.
// "pooled_ns" and "fresh_ns" are the median block's time of one sound each way, "ratio" the
// median of the blocks' fresh over pooled ratios, "warmObjects" the scene objects made once the
// pool is warm. "pooled_allocs_per_sound" and "fresh_allocs_per_sound" count every heap
// allocation of the process per sound, frames included; the sound's own request object (one
// CAudio) is one of them, so the pool's target is 1.
//
// A process that has never started a thread counts references with plain increments. A game
// has worker threads (downloads, asset loads), and from the first one on every count is an
// atomic operation: BM_InterfaceSounds_AfterThread measures that case, after the first run.
#include <benchmark/benchmark.h>

#include "Bench/AllocationCount.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/World.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"

namespace {

constexpr int kBlock = 1000;  // sounds per timed block
constexpr int kBlocks = 20;   // blocks each way per iteration
constexpr int kWarm = 200;    // sounds each way before timing, so the allocator serves both warm
constexpr float kFrame = 1.0f / 60.0f;

std::shared_ptr<CAudio> Click(const std::shared_ptr<CAudioManager>& mgr) {
    auto audio = std::make_shared<CAudio>();
    audio->Init(mgr);
    audio->audioName = "click";
    audio->audioType = AudioType::Click;
    audio->isLoop = false;
    return audio;
}

void PlayPooled(const std::shared_ptr<CAudioManager>& mgr, const std::shared_ptr<engine::AudioClip>& clip, int n) {
    auto& world = engine::World::Get();
    for (int i = 0; i < n; ++i) {
        auto audio = Click(mgr);
        audio->Play(clip);
        while (audio->isPlaying) world.RunFrame(kFrame);
    }
}

void PlayFresh(const std::shared_ptr<CAudioManager>& mgr, const std::shared_ptr<engine::AudioClip>& clip, int n) {
    auto& world = engine::World::Get();
    for (int i = 0; i < n; ++i) {
        auto mono = CAudioMono::Create("AudioSource_click", mgr->Root());
        mono->Play(Click(mgr), clip);
        while (mono->isPlaying) world.RunFrame(kFrame);
        engine::Object::Destroy(mono->gameObject());
        world.RunFrame(kFrame);
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// Seconds per sound of one timed block; the allocations it made go to allocs.
template <class Play>
double TimeBlock(Play play, std::uint64_t& allocs) {
    const std::uint64_t a0 = gAllocations.load(std::memory_order_relaxed);
    const auto t0 = std::chrono::steady_clock::now();
    play(kBlock);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += gAllocations.load(std::memory_order_relaxed) - a0;
    return s / kBlock;
}

void RunInterfaceSounds(benchmark::State& state) {
    auto& world = engine::World::Get();
    // Ends within the frame after its start.
    auto clip = std::make_shared<engine::AudioClip>("click", kFrame / 2);
    std::vector<double> pooled, fresh, ratios;
    std::size_t warmObjects = 0;
    std::uint64_t pooledAllocs = 0, freshAllocs = 0;
    for (auto _ : state) {
        world.Reset();
        auto mgr = engine::GameObject::Create("AudioManager")->AddComponent<CAudioManager>();
        auto root = mgr->gameObject();
        PlayPooled(mgr, clip, kWarm);  // warms the pool with one player
        PlayFresh(mgr, clip, kWarm);
        const std::size_t before = root->children().size();
        for (int b = 0; b < kBlocks; ++b) {
            const double p = TimeBlock([&](int n) { PlayPooled(mgr, clip, n); }, pooledAllocs);
            warmObjects += root->children().size() - before;
            const double f = TimeBlock([&](int n) { PlayFresh(mgr, clip, n); }, freshAllocs);
            pooled.push_back(p);
            fresh.push_back(f);
            ratios.push_back(p > 0 ? f / p : 0);
        }
        CAudioManager::Instance.reset();
        world.Reset();
    }
    const double sounds = double(pooled.size()) * kBlock;
    state.counters["pooled_ns"] = Median(pooled) * 1e9;
    state.counters["fresh_ns"] = Median(fresh) * 1e9;
    state.counters["ratio"] = Median(ratios);
    state.counters["warmObjects"] = double(warmObjects);
    state.counters["pooled_allocs_per_sound"] = double(pooledAllocs) / sounds;
    state.counters["fresh_allocs_per_sound"] = double(freshAllocs) / sounds;
}
void BM_InterfaceSounds(benchmark::State& state) { RunInterfaceSounds(state); }
BENCHMARK(BM_InterfaceSounds)->Unit(benchmark::kMillisecond)->Iterations(5);

// Registered second: the thread it starts leaves the process counting atomically for good.
void BM_InterfaceSounds_AfterThread(benchmark::State& state) {
    std::thread([] {}).join();
    RunInterfaceSounds(state);
}
BENCHMARK(BM_InterfaceSounds_AfterThread)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
