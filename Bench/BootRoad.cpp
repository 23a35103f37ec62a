// The boot road against its floors, each in the same run:
//   BM_BootWithCurrentModules: a whole boot to the entry point with the code current (packaged
//     module, nothing to download), against reading the same module files and loading the main
//     module directly. Counters: ratio (target <= 1.5) and frames from start to entry.
//   BM_DownloadThroughTheBootRoad: a boot that downloads and verifies a 64 MiB main module,
//     against `curl -s -o` of the same file from the same loopback server. Counter:
//     throughput_vs_curl (target >= 0.9).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Engine/Code/CodeRuntime.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "Engine/IO/Files.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Tools/CodeSignature.h"
#include "MainScripts/Tools/ModuleFiles.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "MainScripts/Tools/ProcessState.h"
#include "Tests/Support/TempDir.h"
#include "Tests/Support/PackedApp.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A process start: the world and the singletons afresh, the persistent folder as given.
void FreshProcess() {
    hotshell::ResetProcessState();
}

// Runs frames back to back until `done`; gives the number of frames.
template <class Done>
long RunFrames(Done done) {
    long frames = 0;
    for (; !done() && frames < 10'000'000; ++frames) engine::World::Get().RunFrame(1.0f / 60.0f);
    return frames;
}


void BM_BootWithCurrentModules(benchmark::State& state) {
    engine::Log::SetSink([](engine::LogLevel, std::string_view) {});
    testing_support::LoopbackServer server;
    testing_support::PackedApp packed(server);
    packed.PackApp("1.0.0", testing_support::TestModule("v1_0_0"));
    packed.ServeConfig("1.0.0", "1.0.0");
    engine::Application::SetStreamingAssetsPath(packed.AppDir());
    engine::Application::SetPersistentDataPath(packed.DataDir());

    long frames = 0;
    bool failed = false;
    // From building the boot scene to the entry call; the scene lives on until the next start,
    // so its teardown is not counted.
    std::shared_ptr<engine::GameObject> scene;
    auto boot = [&] {
        scene = BuildBootScene();
        frames = RunFrames([] { return CDLLHotFixManager::EntryCalled(); });
        failed |= !CDLLHotFixManager::EntryCalled();
    };
    auto direct = [&] {
        // The same files the loader fetches, each read whole at once, then the main module
        // straight into the runtime.
        auto main = engine::files::ReadAllBytes(packed.AppDir() + "/table/vantrel.bytes").value_or(std::vector<std::uint8_t>{});
        for (const auto& name : CDLLHotFixManager::AOTMetaAssemblyNames)
            benchmark::DoNotOptimize(engine::files::ReadAllBytes(packed.AppDir() + "/table/" + name + ".bytes"));
        hotshell::ApplyDisguise(main, -1);
        failed |= !engine::code::LoadModule(main, "vantrel");
    };
    double bootTotal = 0, directTotal = 0;
    for (auto _ : state) {
        scene.reset();
        FreshProcess();  // as a process start finds it: nothing of the last boot left
        auto t0 = Clock::now();
        boot();
        const double b = Since(t0);
        t0 = Clock::now();
        direct();
        const double d = Since(t0);
        bootTotal += b;
        directTotal += d;
        state.SetIterationTime(b);
    }
    // Frames as the host counts them: one more boot, paced at 60 per second, untimed.
    scene.reset();
    FreshProcess();
    {
        auto scene = BuildBootScene();
        frames = RunFrames([] {
            std::this_thread::sleep_for(std::chrono::microseconds(16667));
            return CDLLHotFixManager::EntryCalled();
        });
    }
    FreshProcess();
    engine::Log::SetSink(&engine::Log::StderrSink);
    if (failed) state.SkipWithError("a boot or a direct load failed");
    state.counters["direct_ms"] = directTotal / static_cast<double>(state.iterations()) * 1e3;
    state.counters["ratio"] = bootTotal / directTotal;
    state.counters["frames_to_entry"] = static_cast<double>(frames);
}
BENCHMARK(BM_BootWithCurrentModules)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// Waits until the HTTP worker holds no transfer (cancelled ones end at its next turn).
void WaitForIdleNetwork() {
    for (int i = 0; i < 5000 && engine::ActiveWebTransfers() > 0; ++i) {
        engine::World::Get().RunFrame(1.0f / 60.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double RunCurl(const std::string& url, const std::string& out) {
    const char* argv[] = {"curl", "-s", "-o", out.c_str(), url.c_str(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return Since(t0);
}

void BM_DownloadThroughTheBootRoad(benchmark::State& state) {
    engine::Log::SetSink([](engine::LogLevel, std::string_view) {});
    testing_support::LoopbackServer server;
    testing_support::PackedApp packed(server);
    packed.PackApp("1.0.0", testing_support::TestModule("v1_0_0"));
    // A large signed module: what is measured is the transfer and its check, not the load.
    std::string bytes(std::size_t(64) << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    {
        const std::string hex = testing_support::ReadFile(packed.SecretKey());
        std::vector<std::uint8_t> sk;
        for (std::size_t i = 0; i + 1 < hex.size() && sk.size() < hotshell::kSecretKeyBytes; i += 2)
            sk.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        const auto sig = hotshell::SignModule(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                              "1.0.1", sk.data());
        const std::string file = packed.ContentDir() + "/table/vantrel.1.0.1.bytes";
        fs::create_directories(packed.ContentDir() + "/table");
        std::ofstream(file, std::ios::binary) << bytes;
        std::ofstream(file + ".sig", std::ios::binary)
            .write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
        packed.ServeContent();
    }
    packed.ServeConfig("1.0.0", "1.0.1");
    engine::Application::SetStreamingAssetsPath(packed.AppDir());
    engine::Application::SetPersistentDataPath(packed.DataDir());
    engine::World::Get().SetClockMode(engine::ClockMode::Real);
    const std::string url = server.BaseUrl() + packed.ModulePath("1.0.1");
    const std::string curlOut = packed.root.path().string() + "/curl.bin";

    double roadTotal = 0, curlTotal = 0;
    bool failed = false;
    for (auto _ : state) {
        fs::remove_all(packed.DataDir());
        fs::create_directories(packed.DataDir());
        WaitForIdleNetwork();  // nothing of the last boot competes with curl
        const double curl = RunCurl(url, curlOut);
        fs::remove(curlOut);

        FreshProcess();
        const auto t0 = Clock::now();
        auto scene = BuildBootScene();
        RunFrames([] {
            const auto& d = UIDownloadDllHandle::Instance();
            return (d && d->ProcessSuccess()) || (!CDLLHotFixManager::IsBootRunning() && CServerConfig_Summary::Instance().ProcessSuccess);
        });
        const double road = Since(t0);
        const auto& d = UIDownloadDllHandle::Instance();
        const bool downloaded = d && d->ProcessSuccess();
        // The boot goes on to load the module: stopped here, it is not measured with the next curl.
        scene.reset();
        FreshProcess();
        if (curl < 0 || !downloaded) {
            failed = true;
            break;
        }
        roadTotal += road;
        curlTotal += curl;
        state.SetIterationTime(road);
    }
    FreshProcess();
    engine::Log::SetSink(&engine::Log::StderrSink);
    if (failed) {
        state.SkipWithError("curl or the boot road's download failed (is the curl command installed?)");
        return;
    }
    const double mib = 64.0 * static_cast<double>(state.iterations());
    state.counters["road_MiB_per_s"] = mib / roadTotal;
    state.counters["curl_MiB_per_s"] = mib / curlTotal;
    state.counters["throughput_vs_curl"] = curlTotal / roadTotal;
}
BENCHMARK(BM_DownloadThroughTheBootRoad)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
