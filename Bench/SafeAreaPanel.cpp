// The canvas pre-render notification of 1,000 armed safe-area panels whose canvas and orientation
// do not change (the steady state of a running game), against a loop over the same panels that
// only reads each one, in the same iteration.
//   ratio_to_empty_loop   handler time / loop time (target: within 3)
//   allocs_per_frame      heap allocations during the measured notifications (target: 0)
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Screen.h"
#include "Engine/Core/World.h"
#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/RectTransform.h"
#include "MainScripts/UI/Utility/SafeAreaPanel.h"

#include "Bench/AllocationCount.h"

namespace {

constexpr int kPanels = 1000;
using Clock = std::chrono::steady_clock;

void BM_SteadyPanels(benchmark::State& state) {
    using namespace engine;
    auto& world = World::Get();
    world.Reset();
    Screen::SetSize(2400, 1080);
    Screen::SetOrientation(ScreenOrientation::LandscapeLeft);
    auto canvas = GameObject::Create<RectTransform>("canvas");
    canvas->AddComponent<CanvasScaler>();
    std::static_pointer_cast<RectTransform>(canvas->transform())->sizeDelta = Vector2{1920, 1080};
    std::vector<std::shared_ptr<SafeAreaPanel>> panels;
    for (int i = 0; i < kPanels; ++i) {
        auto go = GameObject::Create<RectTransform>("panel", canvas);
        auto panel = go->AddComponent<SafeAreaPanel>();
        panel->m_SafeAreaType = static_cast<SafeAreaPanel::SafeAreaType>(i % 5 == 2 ? 0 : i % 5);
        panel->SetAnInfo(2400, 1080, 80);
        panels.push_back(panel);
    }
    for (int i = 0; i < 3; ++i) world.RunFrame(1.0f / 60);  // initialised and fitted once

    auto& notification = world.PreRender();
    // A steady frame must still watch every panel: all initialised, and raised by the notification.
    for (const auto& p : panels) {
        if (!p->IsInited) {
            state.SkipWithError("a panel was not initialised");
            return;
        }
    }
    if (notification.Empty()) {
        state.SkipWithError("no panel is registered in the notification");
        return;
    }
    double handlers = 0, loop = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const auto before = gAllocations.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        notification.Invoke();
        const auto t1 = Clock::now();
        allocations += gAllocations.load(std::memory_order_relaxed) - before;
        for (const auto& p : panels) benchmark::DoNotOptimize(p->IsInited);
        const auto t2 = Clock::now();
        const double h = std::chrono::duration<double>(t1 - t0).count();
        handlers += h;
        loop += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(h);
    }
    const auto frames = static_cast<double>(state.iterations());
    state.counters["ratio_to_empty_loop"] = loop > 0 ? handlers / loop : 0;
    state.counters["loop_ns"] = loop / frames * 1e9;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
    panels.clear();
    world.Reset();
}
BENCHMARK(BM_SteadyPanels)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
