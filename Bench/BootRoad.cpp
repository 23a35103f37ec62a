// The boot road against its floors, each in the same run:
//   BM_BootWithCurrentModules: a whole boot to the entry point with the code current (packaged
//     module, nothing to download), frames run back to back, against a peer that fetches the
//     configuration and its signature from the same server with the same HTTP client settings,
//     checks the signature, then reads the same module files, loads them and calls the entry
//     point directly. Counters: ratio of the work (target <= 1.5), the peer's time and the part
//     of it its fetch took, and the frames the last boot ran (a frame follows the one before
//     at once when it has something to take up, else when a worker's answer comes).
//   BM_BootPacedToEntry: the same boot paced at 60 frames a second, as the host runs it, against
//     the same direct load; with reports:1 the configuration names a launch-report server that
//     is gone and a full queue of reports waits in the data folder (the entry must come in the
//     same frame as with reports:0); extras is how many extra modules the configuration lists.
//     Counters: frames_to_entry (the frame the entry point ran in, in the last run; _mean and _max over all runs; the
//     initial one-frame wait counted as the first; target <= 3), entry_ms from building the boot
//     scene to the entry call, and extra_frame_intervals over the direct load. The timeline of
//     the last boot (which frame sent and took up what) goes to standard error.
// The boot road's download is measured by the download benchmark (Download.cpp).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/Code/CodeRuntime.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/Update/Beacons.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Update/ContentLayout.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Tools/ProcessState.h"
#include "Tests/Support/PackedApp.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Under `perf record --control fifo:CTL,ACK -D -1` with HOTSHELL_PERF_CONTROL=CTL,ACK in the
// environment, only the boots are sampled: each is enabled before and disabled after.
void PerfControl(const char* command) {
    static const auto fds = [] {
        std::pair<int, int> out{-1, -1};
        const char* env = std::getenv("HOTSHELL_PERF_CONTROL");
        if (!env) return out;
        const std::string spec = env;
        const auto comma = spec.find(',');
        if (comma == std::string::npos) return out;
        out.first = ::open(spec.substr(0, comma).c_str(), O_WRONLY | O_CLOEXEC);
        out.second = ::open(spec.substr(comma + 1).c_str(), O_RDONLY | O_CLOEXEC);
        return out;
    }();
    if (fds.first < 0 || fds.second < 0) return;
    const std::string line = std::string(command) + "\n";
    if (::write(fds.first, line.data(), line.size()) < 0) return;
    char ack[16];
    (void)::read(fds.second, ack, sizeof ack);  // perf answers "ack" once the command took effect
}

// A process start: the world and the singletons afresh, the persistent folder as given.
void FreshProcess() {
    hotshell::ResetProcessState();
}

// Runs frames back to back until `done`; gives the number of frames. When the next frame would
// have nothing to take up, the main thread waits for the workers' answers (at most a frame
// interval) instead of spinning through empty frames on a processor the workers need.
template <class Done>
long RunFrames(Done done) {
    long frames = 0;
    while (!done() && frames < 10'000'000) {
        engine::World::Get().RunFrame(1.0f / 60.0f);
        ++frames;
        if (!done()) engine::World::Get().WaitForWork(1.0 / 60.0);
    }
    return frames;
}

// The peer of the paced boot: the same files the loader fetches, each read whole at once, and the
// main module the fastest way the runtime offers, from its file into the memory file it loads from.
bool LoadDirectly(const std::string& appDir) {
    for (const auto& name : CDLLHotFixManager::AOTMetaAssemblyNames)
        benchmark::DoNotOptimize(engine::files::ReadAllBytes(appDir + "/table/" + name + ".bytes"));
    auto main = engine::code::ModuleImage::FromFile(appDir + "/table/vantrel.bytes");
    return main && hotshell::ApplyDisguise(*main, -1) && engine::code::LoadModule(std::move(*main), "vantrel");
}

// Plain HTTP GETs driven on the calling thread, each with the settings the shell's HTTP worker
// gives a configuration request. One multi handle serves the whole run, so connections are kept
// between boots as the worker's are.
class PeerHttp {
public:
    PeerHttp() : mMulti(curl_multi_init()) {}
    ~PeerHttp() { curl_multi_cleanup(mMulti); }
    PeerHttp(const PeerHttp&) = delete;
    PeerHttp& operator=(const PeerHttp&) = delete;

    // The bodies of `urls`, asked for at once; nullopt for one that did not answer 200.
    std::vector<std::optional<std::string>> GetAll(const std::vector<std::string>& urls) {
        std::vector<std::string> bodies(urls.size());
        std::vector<CURL*> easies;
        for (std::size_t i = 0; i < urls.size(); ++i) {
            CURL* e = curl_easy_init();
            curl_easy_setopt(e, CURLOPT_URL, urls[i].c_str());
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
            curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
            curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, mHeaders);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &PeerHttp::OnBody);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &bodies[i]);
            curl_multi_add_handle(mMulti, e);
            easies.push_back(e);
        }
        for (int running = 1; running > 0;) {
            curl_multi_perform(mMulti, &running);
            if (running > 0) curl_multi_poll(mMulti, nullptr, 0, 1000, nullptr);
        }
        std::vector<std::optional<std::string>> out;
        for (std::size_t i = 0; i < easies.size(); ++i) {
            long code = 0;
            curl_easy_getinfo(easies[i], CURLINFO_RESPONSE_CODE, &code);
            out.push_back(code == 200 ? std::optional(std::move(bodies[i])) : std::nullopt);
            curl_multi_remove_handle(mMulti, easies[i]);
            curl_easy_cleanup(easies[i]);
        }
        return out;
    }

private:
    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* body) {
        static_cast<std::string*>(body)->append(data, size * count);
        return size * count;
    }
    CURLM* mMulti;
    curl_slist* mHeaders = curl_slist_append(nullptr, "Cache-Control: no-cache");
};

// The peer of the back-to-back boot: what the boot needs to do, done straight through. The app
// info from the version files, the configuration and its signature fetched together over HTTP,
// the signature checked under the app's key and the document decoded; then the main module loaded
// from its memory file, the metadata files read whole and recorded, and the entry point called. `fetchSeconds` gets the time of the fetch and its check.
bool FetchLoadAndEnter(PeerHttp& http, const std::string& appDir, double& fetchSeconds) {
    const auto t0 = Clock::now();
    std::optional<std::string> configUrl, codeKey;
    for (const char* name : {"/aarversion.json", "/appversion.json"}) {
        auto text = engine::files::ReadAllText(appDir + name);
        auto info = text ? engine::json::Parse(*text) : std::nullopt;
        if (!info || !info->is_object()) return false;
        if (auto v = engine::json::GetString(*info, "configurl")) configUrl = v;
        if (auto v = engine::json::GetString(*info, "codekey")) codeKey = v;
    }
    const auto key = hotshell::ParsePublicKey(codeKey.value_or(""));
    if (!configUrl || !key) return false;
    auto answers = http.GetAll({*configUrl, hotshell::SignatureUrl(*configUrl)});
    if (!answers[0] || !answers[1]) return false;
    const auto& document = *answers[0];
    const auto* docBytes = reinterpret_cast<const std::uint8_t*>(document.data());
    const auto sig = hotshell::ParseConfigSignature(reinterpret_cast<const std::uint8_t*>(answers[1]->data()), answers[1]->size());
    if (!sig || !hotshell::VerifyConfigSignature(docBytes, document.size(), *sig, *key)) return false;
    auto config = engine::json::Parse(Encryption::White(document));
    if (!config || !config->is_object()) return false;
    fetchSeconds = Since(t0);

    auto main = engine::code::ModuleImage::FromFile(appDir + "/table/vantrel.bytes");
    if (!main || !hotshell::ApplyDisguise(*main, -1)) return false;
    auto module = engine::code::LoadModule(std::move(*main), "vantrel");
    if (!module) return false;
    // One metadata file in memory at a time: each is recorded and let go.
    for (const auto& name : CDLLHotFixManager::AOTMetaAssemblyNames) {
        auto bytes = engine::files::ReadAllBytes(appDir + "/table/" + name + ".bytes");
        if (!bytes) return false;
        if (hotshell::IsDisguisedModule(name)) hotshell::ApplyDisguise(*bytes, -1);
        engine::code::LoadSupplementaryMetadata(*bytes, engine::code::MetadataMode::Superset);
    }
    const auto* type = module->GetType("CHotFixManager");
    const auto* method = type ? type->GetMethod("OpenNewChapter") : nullptr;
    if (!method) return false;
    method->Invoke();
    return true;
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
    PeerHttp http;
    double fetchTotal = 0;
    auto direct = [&] {
        double fetch = 0;
        failed |= !FetchLoadAndEnter(http, packed.AppDir(), fetch);
        fetchTotal += fetch;
    };
    double bootTotal = 0, directTotal = 0;
    for (auto _ : state) {
        scene.reset();
        FreshProcess();  // as a process start finds it: nothing of the last boot left
        PerfControl("enable");
        auto t0 = Clock::now();
        boot();
        const double b = Since(t0);
        PerfControl("disable");
        t0 = Clock::now();
        direct();
        const double d = Since(t0);
        bootTotal += b;
        directTotal += d;
        state.SetIterationTime(b);
    }
    scene.reset();
    FreshProcess();
    engine::Log::SetSink(&engine::Log::StderrSink);
    if (failed) state.SkipWithError("a boot or a direct load failed");
    state.counters["direct_ms"] = directTotal / static_cast<double>(state.iterations()) * 1e3;
    state.counters["direct_fetch_ms"] = fetchTotal / static_cast<double>(state.iterations()) * 1e3;
    state.counters["ratio"] = bootTotal / directTotal;
    state.counters["frames_back_to_back"] = static_cast<double>(frames);
}
BENCHMARK(BM_BootWithCurrentModules)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// What happened in one frame of a paced boot: its start, the log lines written in it, and
// whether the configuration request reached the server in it.
struct FrameRecord {
    std::int64_t frame = 0;
    double startMs = 0;
    std::vector<std::string> lines;
    int configRequests = 0;
};

void PrintTimeline(const std::vector<FrameRecord>& frames, double entryMs) {
    std::fprintf(stderr, "paced boot, frame by frame (entry at %.1f ms):\n", entryMs);
    for (const auto& f : frames) {
        std::fprintf(stderr, "  frame %lld at %6.1f ms%s\n", static_cast<long long>(f.frame), f.startMs,
                     f.configRequests ? "  [configuration request reached the server]" : "");
        for (const auto& line : f.lines) std::fprintf(stderr, "      %s\n", line.c_str());
    }
}

void BM_BootPacedToEntry(benchmark::State& state) {
    testing_support::LoopbackServer server;
    testing_support::PackedApp packed(server);
    packed.PackApp("1.0.0", testing_support::TestModule("v1_0_0"));
    // The arguments: how many extra modules the configuration lists (packaged files of 64 KiB),
    // and with reports:1 a launch-report server that is gone and a full queue of reports.
    const int extras = static_cast<int>(state.range(0));
    const bool reports = state.range(1) == 1;
    auto document = packed.Document("1.0.0", "1.0.0");
    if (extras > 0) {
        document["modData"][0]["versionList"][0]["dllList"] = true;
        document["dllList"] = nlohmann::json::array();
        for (int i = 0; i < extras; ++i) {
            const std::string name = "extra" + std::to_string(i);
            document["dllList"].push_back(name);
            std::string error;
            engine::files::ReplaceAtomically(packed.AppDir() + "/table/" + name + ".bytes", std::string(64 << 10, 'x'), &error);
        }
    }
    if (reports) document["reportUrl"] = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort()) + "/r";
    packed.ServeConfig(document);
    const auto plantQueue = [&] {
        if (!reports) return;
        hotshell::BeaconQueue queue;
        queue.url = document["reportUrl"];
        for (std::size_t i = 0; i < hotshell::kMaxQueuedBeacons; ++i)
            queue.Push("event=entered&version=1.0.0&channel=production&app=1.0.0&seq=" + std::to_string(i));
        engine::files::CreateDirectory(packed.DataDir());
        hotshell::WriteBeaconQueue(packed.DataDir() + "/beacons.json", queue);
    };
    engine::Application::SetStreamingAssetsPath(packed.AppDir());
    engine::Application::SetPersistentDataPath(packed.DataDir());

    Clock::time_point t0;
    double entryMs = -1;
    std::vector<FrameRecord> timeline;
    engine::Log::SetSink([&](engine::LogLevel, std::string_view text) {
        // Written right before the entry point is called.
        if (text.starts_with("====启动游戏======")) entryMs = Since(t0) * 1e3;
        if (!timeline.empty()) timeline.back().lines.emplace_back(text);
    });
    auto direct = [&] { return LoadDirectly(packed.AppDir()); };

    bool failed = false;
    double bootTotal = 0, directTotal = 0;
    std::int64_t entryFrame = 0, entryFrames = 0, latestEntry = 0;
    for (auto _ : state) {
        FreshProcess();
        plantQueue();
        engine::World::Get().SetClockMode(engine::ClockMode::Real);
        timeline.clear();
        entryMs = -1;
        int configSeen = server.RequestCount("/config.txt");
        t0 = Clock::now();
        auto scene = BuildBootScene();
        // The host's own loop: a frame, then a sleep to the next frame's start.
        engine::World::Get().RunPaced([&] {
            if (!timeline.empty()) {
                const int seen = server.RequestCount("/config.txt");
                timeline.back().configRequests = seen - configSeen;
                configSeen = seen;
            }
            if (CDLLHotFixManager::EntryCalled() || (!CDLLHotFixManager::IsBootRunning() && !timeline.empty())) return false;
            timeline.push_back({engine::Time::frameCount() + 1, Since(t0) * 1e3, {}, 0});
            return true;
        });
        failed |= !CDLLHotFixManager::EntryCalled() || entryMs < 0;
        entryFrame = timeline.empty() ? 0 : timeline.back().frame;
        entryFrames += entryFrame;
        latestEntry = std::max(latestEntry, entryFrame);
        const auto d0 = Clock::now();
        failed |= !direct();
        const double d = Since(d0);
        bootTotal += entryMs / 1e3;
        directTotal += d;
        state.SetIterationTime(entryMs / 1e3);
        scene.reset();
    }
    FreshProcess();
    engine::Log::SetSink(&engine::Log::StderrSink);
    if (failed) {
        state.SkipWithError("a boot or a direct load failed");
        return;
    }
    PrintTimeline(timeline, entryMs);
    const double n = static_cast<double>(state.iterations());
    state.counters["frames_to_entry"] = static_cast<double>(entryFrame);
    // Over all runs: one slow read in one run does not hide, nor stand for, the rest.
    state.counters["frames_to_entry_mean"] = static_cast<double>(entryFrames) / n;
    state.counters["frames_to_entry_max"] = static_cast<double>(latestEntry);
    state.counters["entry_ms"] = bootTotal / n * 1e3;
    state.counters["direct_ms"] = directTotal / n * 1e3;
    state.counters["extra_frame_intervals"] = (bootTotal - directTotal) / n * 60.0;
}
BENCHMARK(BM_BootPacedToEntry)
    ->ArgNames({"extras", "reports"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({50, 0})
    ->Args({0, 1})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
