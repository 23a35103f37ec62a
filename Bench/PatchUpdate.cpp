// Time to entry of an update over a loopback link held to 2 MiB/s (a mobile link): the boot that
// builds the new module from a patch against the packaged one, against the same boot downloading
// the whole module, in the same run. Both run the whole road in this process, frames back to
// back: configuration, signature, patch or module, check, load, entry. Counters: each one's
// seconds and bytes over the wire (module or patch, and signature), and speedup (target >= 10).
//
// The modules are a test module followed by 6 MiB of incompressible bytes standing in for code,
// of which the new version changes 1% in scattered runs. Where this flatters the patch: real
// code changes shift addresses throughout a module, so real patches are larger (the sample
// game's own patch is measured in ModulePatch.cpp); and the whole module here is sent plain,
// where a server with the packer's gzip copy would send real code about a third smaller.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <random>
#include <string>

#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/World.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Tools/ProcessState.h"
#include "Tests/Support/PackedApp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr long kBytesPerSecond = 2 << 20;
constexpr std::size_t kPaddingBytes = std::size_t(6) << 20;

// A loadable module with `padding` after its own bytes.
std::string WriteModule(const fs::path& path, const std::string& module, const std::string& padding) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << module << padding;
    return path.string();
}

// Seconds from building the boot scene to the entry call; negative when it did not enter.
double BootToEntry() {
    hotshell::ResetProcessState();
    engine::World::Get().SetClockMode(engine::ClockMode::Real);
    const auto t0 = Clock::now();
    auto scene = BuildBootScene();
    engine::World::Get().RunFrame(1.0f / 60.0f);  // the boot starts in the first frame
    const auto giveUp = t0 + std::chrono::minutes(1);
    while (!CDLLHotFixManager::EntryCalled() && Clock::now() < giveUp &&
           (CDLLHotFixManager::IsBootRunning() || CDLLHotFixManager::RestartPending()))
        engine::World::Get().RunFrame(1.0f / 60.0f);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool entered = CDLLHotFixManager::EntryCalled();
    scene.reset();
    hotshell::ResetProcessState();
    return entered ? seconds : -1;
}

void BM_PatchUpdateVersusWholeModule(benchmark::State& state) {
    if (!std::getenv("HS_BENCH_LOG")) engine::Log::SetSink([](engine::LogLevel, std::string_view) {});
    testing_support::LoopbackServer server;
    testing_support::PackedApp packed(server);

    std::mt19937_64 random(7);
    std::string padding(kPaddingBytes, '\0');
    for (auto& c : padding) c = static_cast<char>(random());
    const std::string oldModule = WriteModule(packed.root.path() / "old.so",
                                              testing_support::ReadFile(testing_support::TestModule("v1_0_0")), padding);
    for (std::size_t at = 0; at < padding.size(); at += 4096)
        for (std::size_t i = 0; i < 41 && at + i < padding.size(); ++i) padding[at + i] = static_cast<char>(random());
    const std::string newModule = WriteModule(packed.root.path() / "new.so",
                                              testing_support::ReadFile(testing_support::TestModule("v1_0_1")), padding);
    packed.PackApp("1.0.0", oldModule);
    packed.PackContentWithPatches("1.0.1", newModule, {{oldModule, "1.0.0"}});
    packed.ServeConfig("1.0.0", "1.0.1");

    const std::string table = packed.ContentDir() + "/table/";
    const std::string moduleFile = table + "vantrel.1.0.1.bytes";
    const std::string patchFile = table + "vantrel.1.0.1.from/1.0.0.patch";
    testing_support::LoopbackServer::Reply slow;
    slow.bytesPerSecond = kBytesPerSecond;
    server.ServeFile(packed.ModulePath("1.0.1"), moduleFile, slow);
    server.ServeFile(packed.ModulePath("1.0.1") + ".sig", moduleFile + ".sig", slow);
    engine::Application::SetStreamingAssetsPath(packed.AppDir());
    engine::Application::SetPersistentDataPath(packed.DataDir());

    double patchTotal = 0, fullTotal = 0;
    for (auto _ : state) {
        double seconds[2] = {};
        for (int patched = 0; patched < 2; ++patched) {
            if (patched)
                server.ServeFile(packed.PatchPath("1.0.0", "1.0.1"), patchFile, slow);
            else
                server.Remove(packed.PatchPath("1.0.0", "1.0.1"));
            fs::remove_all(packed.DataDir());
            fs::create_directories(packed.DataDir());
            seconds[patched] = BootToEntry();
        }
        if (seconds[0] < 0 || seconds[1] < 0) {
            state.SkipWithError("a boot did not enter the game");
            break;
        }
        fullTotal += seconds[0];
        patchTotal += seconds[1];
        state.SetIterationTime(seconds[1]);
    }
    engine::Log::SetSink(&engine::Log::StderrSink);
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double sig = static_cast<double>(fs::file_size(moduleFile + ".sig"));
    state.counters["full_s"] = fullTotal / n;
    state.counters["patch_s"] = patchTotal / n;
    state.counters["speedup"] = patchTotal > 0 ? fullTotal / patchTotal : 0;
    state.counters["full_wire_bytes"] = static_cast<double>(fs::file_size(moduleFile)) + sig;
    state.counters["patch_wire_bytes"] = static_cast<double>(fs::file_size(patchFile)) + sig;
}
BENCHMARK(BM_PatchUpdateVersusWholeModule)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
