// Interface sounds played to their end through the manager's player pool, against the same
// sounds each on a player made for it and destroyed after it. Both run in the same program;
// "ratio" is fresh time over pooled time, "pooled_ns" and "fresh_ns" the time of one sound each
// way, "warmObjects" the scene objects made once warm. "pooled_allocs_per_sound" and
// "fresh_allocs_per_sound" count every heap allocation of the process per sound, frames included;
// the sound's own request object (one CAudio) is one of them, so the pool's target is 1.
#include <benchmark/benchmark.h>

#include "Bench/AllocationCount.h"

#include <chrono>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/World.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"

namespace {

constexpr int kSounds = 10000;
constexpr float kFrame = 1.0f / 60.0f;

std::shared_ptr<CAudio> Click(const std::shared_ptr<CAudioManager>& mgr) {
    auto audio = std::make_shared<CAudio>();
    audio->Init(mgr);
    audio->audioName = "click";
    audio->audioType = AudioType::Click;
    audio->isLoop = false;
    return audio;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_InterfaceSounds(benchmark::State& state) {
    auto& world = engine::World::Get();
    // Ends within the frame after its start.
    auto clip = std::make_shared<engine::AudioClip>("click", kFrame / 2);
    double pooled = 0, fresh = 0;
    std::size_t warmObjects = 0;
    std::uint64_t pooledAllocs = 0, freshAllocs = 0;
    for (auto _ : state) {
        world.Reset();
        auto mgr = engine::GameObject::Create("AudioManager")->AddComponent<CAudioManager>();
        auto root = mgr->gameObject();
        Click(mgr)->Play(clip);  // warms the pool with one player
        world.RunFrame(kFrame);
        const std::size_t before = root->children().size();
        std::uint64_t a0 = gAllocations.load(std::memory_order_relaxed);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kSounds; ++i) {
            auto audio = Click(mgr);
            audio->Play(clip);
            while (audio->isPlaying) world.RunFrame(kFrame);
        }
        pooled += Seconds(t0);
        pooledAllocs += gAllocations.load(std::memory_order_relaxed) - a0;
        warmObjects += root->children().size() - before;

        a0 = gAllocations.load(std::memory_order_relaxed);
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kSounds; ++i) {
            auto mono = CAudioMono::Create("AudioSource_click", mgr->Root());
            mono->Play(Click(mgr), clip);
            while (mono->isPlaying) world.RunFrame(kFrame);
            engine::Object::Destroy(mono->gameObject());
            world.RunFrame(kFrame);
        }
        fresh += Seconds(t0);
        freshAllocs += gAllocations.load(std::memory_order_relaxed) - a0;
        CAudioManager::Instance.reset();
        world.Reset();
    }
    state.counters["pooled_s"] = pooled / double(state.iterations());
    state.counters["fresh_s"] = fresh / double(state.iterations());
    const double sounds = double(state.iterations()) * kSounds;
    state.counters["pooled_ns"] = pooled / sounds * 1e9;
    state.counters["fresh_ns"] = fresh / sounds * 1e9;
    state.counters["ratio"] = pooled > 0 ? fresh / pooled : 0;
    state.counters["warmObjects"] = double(warmObjects);
    state.counters["pooled_allocs_per_sound"] = double(pooledAllocs) / sounds;
    state.counters["fresh_allocs_per_sound"] = double(freshAllocs) / sounds;
}
BENCHMARK(BM_InterfaceSounds)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
