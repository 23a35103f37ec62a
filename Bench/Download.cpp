// The boot road's own download of a new main module, against `curl -s -o` of the same file from
// the same nginx on loopback, in the same run, at 16, 64 and 256 MiB. The road's transfer is what
// a boot with an out-of-date module does: the signature fetch (with the patch's, answered 404
// here), then the body straight to a file with its SHA-256 computed as it arrives, the check, the
// trailer and the rename; it is timed from the frame that sends the first request to the frame
// whose check succeeds.
//   paced=0: frames back to back, the transfer's own speed.
//   paced=1: frames at 60 a second, as the host runs them. The module's request begins on the
//            HTTP worker the moment the signature is in, with no frame between; its end is taken
//            up at the next frame start, which weighs most on the small sizes.
// with_config_vs_curl also counts the configuration request before it (from the frame that sends
// it), which the boot must take up on the main thread: its answer waits for a frame start, and the
// frame that takes it up writes the sequence record, the launch record and (on a first start) the
// code-version file, each flushed, before the download's first request leaves.
// Counters: road and curl throughput (totals), the ratio throughput_vs_curl (target >= 0.95; the
// median of the iterations' curl time over the road's) and the peak resident memory the road adds
// while it runs (it counts the module staged for loading in the success frame); road_frames and
// config_frames count frames. curl's time includes starting its process (a few milliseconds),
// which flatters the road most at 16 MiB, and the road's clock starts only after the frame that
// sends the signature request. Both write to the same filesystem and neither flushes to the disk,
// so both run at page-cache speed; the road's digest reads its file back from the page cache,
// which a module larger than free memory would not find there. To show where the road's time
// goes, the same run also times the HTTP client's bare transfer to a file (bare_vs_curl) and the
// same with the body's digest (digest_vs_curl), driven by the same frames.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <optional>
#include <thread>
#include <vector>

#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "Engine/Net/WebRequestInternal.h"
#include "MainScripts/Manager/BootScene.h"
#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/UI/UIDownloadDllHandle.h"
#include "MainScripts/Update/Precompression.h"
#include "Tests/Support/TempDir.h"
#include "Tests/Support/NginxServer.h"
#include "Tests/Support/PackedApp.h"
#include "Bench/SignedModule.h"
#include "MainScripts/Tools/ProcessState.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// "VmRSS" or "VmHWM" of this process, in bytes.
double StatusBytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) * 1024.0;
    return 0;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Starts the peak over again from the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void FreshProcess() {
    engine::World::Get().Reset();
    hotshell::ResetProcessState();
}

// Seconds for `curl -s -o out url` as a child process; negative when it failed.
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

// Runs frames until `done` (asked right after each frame), back to back or at 60 a second; gives
// up after two minutes. Paced as the host paces them: each frame starts a frame interval after
// the last one started, or at once when that one ran longer (no catching up on a late frame).
template <class Done>
void RunFrames(bool paced, Done done) {
    constexpr auto kFrame = std::chrono::nanoseconds(16'666'667);
    const auto giveUp = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < giveUp) {
        const auto start = Clock::now();
        engine::World::Get().RunFrame(1.0f / 60.0f);
        if (done()) return;
        if (paced) std::this_thread::sleep_until(start + kFrame);
    }
}

// Waits until the HTTP client holds no transfer, so that nothing of the last boot competes.
void WaitForIdleNetwork() {
    for (int i = 0; i < 5000 && engine::ActiveWebTransfers() > 0; ++i) {
        engine::World::Get().RunFrame(1.0f / 60.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Seconds for the HTTP client alone to fetch `url` into `out`, with or without the body's digest.
double RunClient(const std::string& url, const std::string& out, bool digest, bool paced) {
    auto req = engine::WebRequest::GetToFile(url, out);
    if (digest) req->DigestBody();
    const auto t0 = Clock::now();
    req->Send();
    RunFrames(paced, [&] { return req->isDone(); });
    const double seconds = Since(t0);
    return req->result() == engine::WebRequestResult::Success && (!digest || req->bodyDigest()) ? seconds : -1;
}

// One boot of the road in this process, from a fresh data folder, until its download succeeds.
struct RoadRun {
    double seconds = 0;  // from the frame that sends the signature request to the success line
    Clock::time_point startAt;
    std::optional<Clock::time_point> configAt;  // when the configuration request left
    std::int64_t configFrame = 0, startFrame = 0, successFrame = 0;
    bool downloaded = false;
    double peakAdded = 0;  // resident bytes added at the peak
};

RoadRun RunBootRoad(bool paced) {
    RoadRun r;
    FreshProcess();
    engine::World::Get().SetClockMode(engine::ClockMode::Real);
    auto scene = BuildBootScene();
    // One run of frames, paced as the host paces them: the clock starts right after the frame
    // that sends the module's first request (the signature's), and the same run also notes when
    // the configuration request left, for the figure that counts it. The clock stops at the
    // download's success line: in that frame the boot goes straight on to stage the module for
    // loading, which is no part of the transfer.
    std::optional<Clock::time_point> startAt;
    std::optional<double> succeededAt;
    double base = 0;
    engine::Log::SetSink([&](engine::LogLevel, std::string_view text) {
        if (!r.configAt && text.starts_with("请求服务器配置信息：")) {
            r.configAt = Clock::now();
            r.configFrame = engine::Time::frameCount();
        }
        if (startAt && !succeededAt && text.starts_with("下载结果：")) {
            succeededAt = Since(*startAt);
            r.successFrame = engine::Time::frameCount();
        }
    });
    RunFrames(paced, [&] {
        if (!startAt && UIDownloadDllHandle::Instance()) {
            ResetPeak();
            base = StatusBytes("VmRSS");
            startAt = Clock::now();
            r.startFrame = engine::Time::frameCount();
        }
        return succeededAt || !CDLLHotFixManager::IsBootRunning();
    });
    r.startAt = startAt.value_or(Clock::now());
    r.seconds = succeededAt.value_or(Since(r.startAt));
    engine::Log::SetSink([](engine::LogLevel, std::string_view) {});
    r.peakAdded = StatusBytes("VmHWM") - base;
    // The success line, not the handle: the boot may already have gone on past the download
    // (to a load that fails for this benchmark's module, and a fall back) in that same frame.
    r.downloaded = succeededAt.has_value();
    // The boot goes on to load the module: stopped here, so it does not run beside the next curl.
    scene.reset();
    FreshProcess();
    return r;
}

void BM_BootRoadDownload(benchmark::State& state) {
    const auto mib = static_cast<std::size_t>(state.range(0));
    const bool paced = state.range(1) != 0;
    engine::Log::SetSink([](engine::LogLevel, std::string_view) {});
    testing_support::LoopbackServer configServer;
    testing_support::PackedApp packed(configServer);
    packed.PackApp("1.0.0", testing_support::TestModule("v1_0_0"));
    bench::WriteSignedModule(packed, mib);
    testing_support::NginxServer nginx(packed.ContentDir());
    if (!nginx.Running()) {
        state.SkipWithError(("nginx did not start: " + nginx.Failure()).c_str());
        return;
    }
    auto doc = packed.Document("1.0.0", "1.0.1");
    doc["modData"][0]["versionList"][0]["resUrl"] = nginx.BaseUrl();
    packed.ServeConfig(doc);
    engine::Application::SetStreamingAssetsPath(packed.AppDir());
    engine::Application::SetPersistentDataPath(packed.DataDir());
    const std::string url = nginx.BaseUrl() + "/table/vantrel.1.0.1.bytes";
    const std::string curlOut = packed.root.path().string() + "/curl.bin";

    double configFrames = 0, roadFrames = 0;
    double roadTotal = 0, curlTotal = 0, peakAdded = 0;
    // Each iteration's ratios, curl's time over ours in that same iteration: on a shared machine
    // their medians say more than the totals, which one stalled iteration can swing.
    std::vector<double> roadRatio, withConfigRatio, bareRatio, digestRatio;
    bool failed = false;
    for (auto _ : state) {
        fs::remove_all(packed.DataDir());
        fs::create_directories(packed.DataDir());
        WaitForIdleNetwork();
        const double curl = RunCurl(url, curlOut);
        fs::remove(curlOut);
        const double bare = RunClient(url, curlOut, false, paced);
        fs::remove(curlOut);
        const double digest = RunClient(url, curlOut, true, paced);
        fs::remove(curlOut);

        const RoadRun run = RunBootRoad(paced);
        const double road = run.seconds;
        const auto t0 = run.startAt;
        const auto configAt = run.configAt;
        const bool downloaded = run.downloaded;
        const std::int64_t configFrame = run.configFrame, startFrame = run.startFrame, successFrame = run.successFrame;
        peakAdded = std::max(peakAdded, run.peakAdded);
        if (curl < 0 || bare < 0 || digest < 0 || !downloaded) {
            std::fprintf(stderr, "curl %.3f bare %.3f digest %.3f downloaded %d\n", curl, bare, digest, downloaded);
            failed = true;
            break;
        }
        roadTotal += road;
        configFrames += static_cast<double>(startFrame - configFrame);
        roadFrames += static_cast<double>(successFrame - startFrame);
        curlTotal += curl;
        roadRatio.push_back(curl / road);
        withConfigRatio.push_back(curl / (road + std::chrono::duration<double>(t0 - configAt.value_or(t0)).count()));
        bareRatio.push_back(curl / bare);
        digestRatio.push_back(curl / digest);
        state.SetIterationTime(road);
    }
    FreshProcess();
    engine::Log::SetSink(&engine::Log::StderrSink);
    if (failed) {
        state.SkipWithError("curl, the client or the boot road's download failed (is the curl command installed?)");
        return;
    }
    const double total = static_cast<double>(mib) * static_cast<double>(state.iterations());
    state.counters["road_MiB_per_s"] = total / roadTotal;
    state.counters["curl_MiB_per_s"] = total / curlTotal;
    state.counters["throughput_vs_curl"] = Median(roadRatio);
    state.counters["with_config_vs_curl"] = Median(withConfigRatio);
    // Frames from the one that sends the configuration request to the one that sends the
    // signature's, and from there to the success frame.
    state.counters["config_frames"] = configFrames / static_cast<double>(state.iterations());
    state.counters["road_frames"] = roadFrames / static_cast<double>(state.iterations());
    state.counters["bare_vs_curl"] = Median(bareRatio);
    state.counters["digest_vs_curl"] = Median(digestRatio);
    state.counters["peak_rss_added_MiB"] = peakAdded / (1 << 20);
}
BENCHMARK(BM_BootRoadDownload)
    ->ArgNames({"MiB", "paced"})
    ->ArgsProduct({{16, 64, 256}, {0, 1}})
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Compressed copies: the same boot road downloading a module of real machine code that the server
// holds as is (identity), with only its gzip copy, or with only its zstd copy (the packer's own:
// gzip -9, zstd -19), against `curl -s --compressed -o` asking with the shell's own
// Accept-Encoding, from nginx on loopback and over a link paced to 2 MiB/s, frames at 60 a second
// as the host runs them (frames back to back would spin the main thread on one of the two cores
// the benchmark is given, beside the decode, the digest and the server). The module:
// the shell's libraries stripped, then the system's largest code libraries, cut at the size.
enum Coding { kIdentity, kGzip, kZstd };
constexpr const char* kCodingNames[] = {"identity", "gzip", "zstd"};
constexpr long kSlowLink = 2 << 20;

struct CodeModule {
    std::string bytes;
    std::string made;  // what it is made of
    testing_support::TempDir dir;  // the module and its two copies
    std::string Path() const { return (dir.path() / "module.bytes").string(); }
};

// Runs a program to the end; true when it exited with 0.
bool Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const CodeModule& MachineCode(std::size_t mib) {
    static std::map<std::size_t, std::unique_ptr<CodeModule>> made;
    auto& m = made[mib];
    if (m) return *m;
    m = std::make_unique<CodeModule>();
    const std::size_t want = mib << 20;
    std::vector<std::pair<std::string, std::string>> files;  // path, name in the description
    std::stringstream shell(HS_SHELL_LIBRARIES);
    for (std::string lib; std::getline(shell, lib, ':');) {
        const std::string stripped = (m->dir.path() / fs::path(lib).filename()).string();
        files.emplace_back(Run({HS_STRIP, "--strip-all", "-o", stripped, lib}) ? stripped : lib,
                           fs::path(lib).filename().string() + " (stripped)");
    }
    std::vector<std::pair<std::uintmax_t, fs::path>> system;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu", ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink() || !e.is_regular_file() || name.find(".so") == std::string::npos ||
            name.find("icudata") != std::string::npos || e.file_size() < (256 << 10))
            continue;
        system.emplace_back(e.file_size(), e.path());
    }
    std::sort(system.begin(), system.end(), std::greater<>());
    for (const auto& [size, path] : system) files.emplace_back(path.string(), path.filename().string());
    // Whole libraries, largest first of those that still fit (a library's first megabytes are
    // mostly its symbol names, which compress far better than code), then the start of the next
    // one for the last few bytes.
    auto add = [&](const std::string& part, const std::string& name) {
        m->bytes += part;
        char size[32];
        std::snprintf(size, sizeof size, " %.1f MiB", double(part.size()) / (1 << 20));
        m->made += (m->made.empty() ? "" : ", ") + name + size;
    };
    std::vector<bool> used(files.size());
    for (std::size_t i = 0; i < files.size() && m->bytes.size() < want; ++i) {
        if (fs::file_size(files[i].first, ec) > want - m->bytes.size()) continue;
        add(testing_support::ReadFile(files[i].first), files[i].second);
        used[i] = true;
    }
    for (std::size_t i = 0; i < files.size() && m->bytes.size() < want; ++i)
        if (!used[i]) add(testing_support::ReadFile(files[i].first).substr(0, want - m->bytes.size()), files[i].second + " (start)");
    std::ofstream(m->Path(), std::ios::binary) << m->bytes;
    std::string error;
    if (m->bytes.size() != want || !hotshell::WritePrecompressedCopies(m->Path(), &error)) {
        std::fprintf(stderr, "no module of machine code: %s\n", error.c_str());
        m->bytes.clear();
    }
    return *m;
}

// Seconds for `curl -s --compressed -H "Accept-Encoding: <ours>" -o out url`; negative on failure.
double RunCurlCompressed(const std::string& url, const std::string& out) {
    const std::string accept = "Accept-Encoding: " + engine::CompressedAcceptEncoding();
    const auto t0 = Clock::now();
    if (!Run({"curl", "-s", "--compressed", "-H", accept, "-o", out, url})) return -1;
    return Since(t0);
}

struct CodingRow {
    std::size_t mib = 0;
    bool slow = false;
    int coding = 0;
    double wireMiB = 0, road = 0, curl = 0, ratio = 0;
};
std::vector<CodingRow>& Rows() {
    static std::vector<CodingRow> rows;
    return rows;
}
std::map<std::size_t, std::string>& Made() {
    static std::map<std::size_t, std::string> made;
    return made;
}

void BM_CompressedCopies(benchmark::State& state) {
    const auto mib = static_cast<std::size_t>(state.range(0));
    const bool slow = state.range(1) != 0;
    const int coding = static_cast<int>(state.range(2));
    const CodeModule& code = MachineCode(mib);
    if (code.bytes.empty()) {
        state.SkipWithError("could not make the module of machine code or its copies");
        return;
    }
    Made()[mib] = code.made;
    engine::Log::SetSink([](engine::LogLevel, std::string_view) {});
    testing_support::LoopbackServer configServer;
    testing_support::PackedApp packed(configServer);
    packed.PackApp("1.0.0", testing_support::TestModule("v1_0_0"));
    bench::WriteSignedModule(packed, code.bytes);
    const std::string module = packed.ContentDir() + "/table/vantrel.1.0.1.bytes";
    if (coding != kIdentity) {
        const char* suffix = coding == kGzip ? ".gz" : ".zst";
        fs::copy_file(code.Path() + suffix, module + suffix, fs::copy_options::overwrite_existing);
    }
    // On loopback nginx serves the folder (its copies as the guide configures it); over the slow
    // link the tests' loopback server does, which paces each body in twentieths of a second
    // (nginx's limit_rate counts in whole seconds, which rounds a transfer of a few seconds to
    // the second) and sends a copy as is, as gzip_static does.
    testing_support::NginxServer nginx(packed.ContentDir());
    testing_support::LoopbackServer paced;
    if (!nginx.Running()) {
        state.SkipWithError(("nginx did not start: " + nginx.Failure()).c_str());
        return;
    }
    if (coding == kGzip && !nginx.GzipStatic()) {
        state.SkipWithError("this nginx has no gzip_static");
        return;
    }
    if (slow) {
        testing_support::LoopbackServer::Reply options;
        options.bytesPerSecond = static_cast<long>(kSlowLink);
        if (coding != kIdentity) options.encodings = {coding == kGzip ? "gzip" : "zstd"};
        paced.ServeFile("/table/vantrel.1.0.1.bytes", module, options);
        paced.ServeFile("/table/vantrel.1.0.1.bytes.sig", module + ".sig");
    }
    const std::string base = slow ? paced.BaseUrl() : nginx.BaseUrl();
    auto doc = packed.Document("1.0.0", "1.0.1");
    doc["modData"][0]["versionList"][0]["resUrl"] = base;
    packed.ServeConfig(doc);
    engine::Application::SetStreamingAssetsPath(packed.AppDir());
    engine::Application::SetPersistentDataPath(packed.DataDir());
    const std::string url = base + "/table/vantrel.1.0.1.bytes";
    const std::string curlOut = packed.root.path().string() + "/curl.bin";

    std::vector<double> roads, curls, ratios;
    bool failed = false;
    for (auto _ : state) {
        fs::remove_all(packed.DataDir());
        fs::create_directories(packed.DataDir());
        WaitForIdleNetwork();
        const double curl = RunCurlCompressed(url, curlOut);
        const bool curlRight = fs::exists(curlOut) && fs::file_size(curlOut) == code.bytes.size();
        fs::remove(curlOut);
        const RoadRun run = RunBootRoad(true);
        if (curl < 0 || !curlRight || !run.downloaded) {
            std::fprintf(stderr, "curl %.3f (%s) downloaded %d\n", curl, curlRight ? "whole" : "not whole", run.downloaded);
            failed = true;
            break;
        }
        roads.push_back(run.seconds);
        curls.push_back(curl);
        ratios.push_back(curl / run.seconds);
        state.SetIterationTime(run.seconds);
    }
    FreshProcess();
    engine::Log::SetSink(&engine::Log::StderrSink);
    if (failed) {
        state.SkipWithError("curl or the boot road's download failed");
        return;
    }
    // What went over the wire for the module: the body bytes of nginx's last answer for it, or the
    // copy the paced server sent.
    const std::string log = nginx.AccessLog();
    const std::string line = "GET /table/vantrel.1.0.1.bytes 200 ";
    const auto at = log.rfind(line);
    const std::string sent = module + (coding == kGzip ? ".gz" : coding == kZstd ? ".zst" : "");
    const double wire = (slow ? double(fs::file_size(sent))
                              : at == std::string::npos ? 0 : std::stod(log.substr(at + line.size()))) /
                        (1 << 20);
    CodingRow row{mib, slow, coding, wire, Median(roads), Median(curls), Median(ratios)};
    Rows().push_back(row);
    state.counters["wire_MiB"] = wire;
    state.counters["road_MiB_per_s"] = double(mib) / row.road;
    state.counters["curl_MiB_per_s"] = double(mib) / row.curl;
    state.counters["throughput_vs_curl"] = row.ratio;
}
BENCHMARK(BM_CompressedCopies)
    ->ArgNames({"MiB", "slow", "coding"})
    ->ArgsProduct({{16, 64}, {0}, {kIdentity, kGzip, kZstd}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// 2 MiB/s: 8 to 32 seconds a transfer, so fewer of them.
BENCHMARK(BM_CompressedCopies)
    ->ArgNames({"MiB", "slow", "coding"})
    ->ArgsProduct({{16}, {1}, {kIdentity, kGzip, kZstd}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressedCopies)
    ->ArgNames({"MiB", "slow", "coding"})
    ->ArgsProduct({{64}, {1}, {kIdentity, kGzip, kZstd}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The compressed copies side by side: each case's median, and the time against the same link's
// identity case (the road's, and curl's).
void PrintCodingTable() {
    auto& rows = Rows();
    if (rows.empty()) return;
    std::printf("\nCompressed copies (frames at 60 a second; medians):\n");
    for (const auto& [mib, made] : Made()) std::printf("  %zu MiB module: %s\n", mib, made.c_str());
    std::printf("%5s %-9s %-8s %9s %9s %9s %10s %12s %12s\n", "MiB", "link", "copy", "wire MiB", "road s", "curl s",
                "road/curl", "road vs id", "curl vs id");
    for (const auto& r : rows) {
        const CodingRow* id = nullptr;
        for (const auto& o : rows)
            if (o.mib == r.mib && o.slow == r.slow && o.coding == kIdentity) id = &o;
        std::printf("%5zu %-9s %-8s %9.2f %9.3f %9.3f %10.2f %12s %12s\n", r.mib, r.slow ? "2 MiB/s" : "loopback",
                    kCodingNames[r.coding], r.wireMiB, r.road, r.curl, r.ratio,
                    id ? (std::to_string(id->road / r.road).substr(0, 4) + "x").c_str() : "-",
                    id ? (std::to_string(id->curl / r.curl).substr(0, 4) + "x").c_str() : "-");
    }
    std::printf("(road/curl: curl's time over the road's, >= 1 is faster than curl; vs id: the identity case's "
                "time over this one's, > 1 is a gain from the copy)\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintCodingTable();
    return 0;
}
