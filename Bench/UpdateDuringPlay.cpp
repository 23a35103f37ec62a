// The paced frame loop while hotshell::Updates downloads a 64 MiB code module in the background,
// against the same loop without it, in one run. The app is booted in this process and enters a
// game module that does nothing per frame; then the configuration names 1.0.1 (served by nginx
// on loopback), the game checks and downloads it, and the frames are timed until it is staged.
// The peer is the same number of frames of the same loop, before the download starts.
//   cap=0: no cap, as fast as loopback goes (the worst case for the frames: the most progress
//          deliveries and digest work per frame);
//   cap=2: held to 2 MiB/s, as on a phone's link.
// A frame's time is its work, from the first thing in the frame (the delivery of posted work)
// to the world's loop asking whether to go on; a frame is missed when the next starts more than
// 1.5 frame periods (25 ms) after it. Counters: p50/p99/max frame time (ms) of each side,
// p99_rise_ms (target <= 0.5), missed frames of each side (target 0), the download's MiB/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "Bench/SignedModule.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Routine.h"
#include "Engine/Core/World.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Tools/ProcessState.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Update/Updates.h"
#include "Tests/Support/NginxServer.h"
#include "Tests/Support/PackedApp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using hotshell::Updates;

constexpr double kPeriodMs = 1000.0 / 60.0;

struct FrameTimes {
    std::vector<double> work;  // ms
    int missed = 0;

    double Quantile(double q) const {
        if (work.empty()) return 0;
        std::vector<double> sorted = work;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
    }
};

// Runs the world's paced loop until `done` or `frames` frames, timing each frame's work.
template <class Done>
FrameTimes RunTimed(long frames, Done done) {
    FrameTimes times;
    auto& world = engine::World::Get();
    std::optional<Clock::time_point> start, lastStart;
    const auto giveUp = Clock::now() + std::chrono::minutes(3);
    world.RunPaced([&] {
        const auto end = Clock::now();
        if (start) {
            times.work.push_back(std::chrono::duration<double, std::milli>(end - *start).count());
            if (lastStart && std::chrono::duration<double, std::milli>(*start - *lastStart).count() > 1.5 * kPeriodMs)
                ++times.missed;
            lastStart = start;
        }
        // Delivered first thing in the next frame.
        world.Post([&start] { start = Clock::now(); });
        // Asked once before the first frame too: nothing is done before a frame ran.
        return start ? static_cast<long>(times.work.size()) < frames && !done() && end < giveUp : true;
    });
    return times;
}

engine::Routine CheckAndDownload(bool* started) {
    const Updates::CheckResult found = co_await Updates::Check();
    *started = found.available && Updates::Download();
    if (!*started) std::fprintf(stderr, "check: available %d failure %s\n", found.available, found.failure.c_str());
}

void BM_FramesWhileUpdating(benchmark::State& state) {
    const auto cap = static_cast<std::uint64_t>(state.range(0)) << 20;
    // Only warnings and errors: they say why a run failed.
    engine::Log::SetSink([](engine::LogLevel level, std::string_view text) {
        if (level != engine::LogLevel::Info) std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    });
    testing_support::LoopbackServer configServer;
    testing_support::PackedApp packed(configServer);
    packed.PackApp("1.0.0", testing_support::TestModule("v1_0_0"));  // enters, then idles
    // The launch is confirmed (its record flushed) before the frames are timed: that flush is
    // the launch guard's, on either side of the comparison or neither.
    packed.SetAppInfo("confirmseconds", 0.5);
    bench::WriteSignedModule(packed, 64);
    testing_support::NginxServer nginx(packed.ContentDir());
    if (!nginx.Running()) {
        state.SkipWithError(("nginx did not start: " + nginx.Failure()).c_str());
        return;
    }
    auto document = [&](const char* version) {
        auto doc = packed.Document("1.0.0", version);
        doc["modData"][0]["versionList"][0]["resUrl"] = nginx.BaseUrl();
        return doc;
    };
    engine::Application::SetStreamingAssetsPath(packed.AppDir());
    engine::Application::SetPersistentDataPath(packed.DataDir());

    FrameTimes with, without;
    double seconds = 0;
    bool failed = false;
    for (auto _ : state) {
        fs::remove_all(packed.DataDir());
        fs::create_directories(packed.DataDir());
        hotshell::ResetProcessState();
        packed.ServeConfig(document("1.0.0"));
        engine::World::Get().SetClockMode(engine::ClockMode::Real);
        auto scene = BuildBootScene();
        RunTimed(600, [] {
            return (CDLLHotFixManager::EntryCalled() && !CLaunchGuard::Active()->LaunchPending()) ||
                   !CDLLHotFixManager::IsBootRunning();
        });
        if (!CDLLHotFixManager::EntryCalled()) {
            failed = true;
            break;
        }
        packed.ServeConfig(document("1.0.1"));
        Updates::SetBytesPerSecond(cap > 0 ? cap : std::uint64_t(1) << 40);

        bool started = false;
        auto check = engine::StartDetachedRoutine(CheckAndDownload(&started));
        RunTimed(600, [&] { return Updates::State() != Updates::Phase::Checking; });
        if (!started) {
            failed = true;
            break;
        }
        const auto t0 = Clock::now();
        with = RunTimed(1L << 20, [] { return Updates::State() != Updates::Phase::Downloading; });
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (Updates::State() != Updates::Phase::Ready) {
            failed = true;
            break;
        }
        // The peer: as many frames of the same loop, with nothing downloading.
        without = RunTimed(static_cast<long>(with.work.size()), [] { return false; });
        state.SetIterationTime(seconds);
        scene.reset();
    }
    hotshell::ResetProcessState();
    engine::Log::SetSink(&engine::Log::StderrSink);
    if (failed) {
        state.SkipWithError("the boot, the check or the background download failed");
        return;
    }
    state.counters["frames"] = static_cast<double>(with.work.size());
    state.counters["with_p50_ms"] = with.Quantile(0.50);
    state.counters["with_p99_ms"] = with.Quantile(0.99);
    state.counters["with_max_ms"] = with.Quantile(1.0);
    state.counters["without_p50_ms"] = without.Quantile(0.50);
    state.counters["without_p99_ms"] = without.Quantile(0.99);
    state.counters["without_max_ms"] = without.Quantile(1.0);
    state.counters["p99_rise_ms"] = with.Quantile(0.99) - without.Quantile(0.99);
    state.counters["with_missed"] = with.missed;
    // Where the slowest frame fell: 1 is the download's last frame (the seal and the rename).
    state.counters["with_max_from_end"] = static_cast<double>(
        with.work.end() - std::max_element(with.work.begin(), with.work.end()));
    state.counters["without_missed"] = without.missed;
    state.counters["MiB_per_s"] = 64.0 / seconds;
}
BENCHMARK(BM_FramesWhileUpdating)
    ->ArgNames({"cap"})
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
