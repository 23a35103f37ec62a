// A 256 MiB download to a file from a loopback server: WebRequest::GetToFile driven by world
// frames against the curl command line tool fetching the same file in the same run.
// Counters: throughput of both, their ratio (target >= 0.9) and the peak resident memory the
// request adds while it runs (target <= 16 MiB).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Engine/Core/World.h"
#include "Engine/Net/WebRequest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kSize = std::size_t(256) << 20;
constexpr std::size_t kChunk = 256 * 1024;

// "VmRSS" or "VmHWM" of this process, in bytes.
double StatusBytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) * 1024.0;
    }
    return 0;
}

// Starts the peak over again from the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Server {
public:
    Server() {
        char tmpl[] = "/tmp/hotshell-bench-XXXXXX";
        mDir = ::mkdtemp(tmpl);
        mSource = mDir / "big.bin";
        std::ofstream out(mSource, std::ios::binary);
        std::string block(kChunk, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (std::size_t done = 0; done < kSize; done += kChunk) out.write(block.data(), kChunk);
        out.close();

        mServer.Get("/big.bin", [this](const httplib::Request&, httplib::Response& res) {
            auto in = std::make_shared<std::ifstream>(mSource, std::ios::binary);
            res.set_content_provider(kSize, "application/octet-stream",
                [in, buf = std::make_shared<std::string>(kChunk, '\0')](std::size_t, std::size_t length,
                                                                        httplib::DataSink& sink) {
                    in->read(buf->data(), static_cast<std::streamsize>(std::min(length, kChunk)));
                    auto got = static_cast<std::size_t>(in->gcount());
                    return got > 0 && sink.write(buf->data(), got);
                });
        });
        mPort = mServer.bind_to_any_port("127.0.0.1");
        mThread = std::thread([this] { mServer.listen_after_bind(); });
        while (!mServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server() {
        mServer.stop();
        mThread.join();
        fs::remove_all(mDir);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(mPort) + "/big.bin"; }
    fs::path Out(const char* name) const { return mDir / name; }

private:
    fs::path mDir, mSource;
    httplib::Server mServer;
    std::thread mThread;
    int mPort = 0;
};

// Seconds for `curl -s -o out url` as a child process; negative when it failed.
double RunCurl(const std::string& url, const std::string& out) {
    const char* argv[] = {"curl", "-s", "-o", out.c_str(), url.c_str(), nullptr};
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for the same download through WebRequest, frames run back to back on a real clock.
double RunWebRequest(const std::string& url, const std::string& out, double& peakAdded) {
    ResetPeak();
    const double base = StatusBytes("VmRSS");
    auto start = Clock::now();
    auto req = engine::WebRequest::GetToFile(url, out);
    req->Send();
    auto last = start;
    while (!req->isDone()) {
        auto now = Clock::now();
        engine::World::Get().RunFrame(std::chrono::duration<float>(now - last).count());
        last = now;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peakAdded = StatusBytes("VmHWM") - base;
    if (req->result() != engine::WebRequestResult::Success || fs::file_size(out) != kSize) return -1;
    return seconds;
}

void BM_DownloadToFile(benchmark::State& state) {
    Server server;
    engine::World::Get().SetClockMode(engine::ClockMode::Real);
    const std::string webOut = server.Out("web.bin"), curlOut = server.Out("curl.bin");
    double webTotal = 0, curlTotal = 0, peak = 0;
    for (auto _ : state) {
        const double curl = RunCurl(server.Url(), curlOut);
        fs::remove(curlOut);
        double added = 0;
        const double web = RunWebRequest(server.Url(), webOut, added);
        fs::remove(webOut);
        if (curl < 0 || web < 0) {
            state.SkipWithError(curl < 0 ? "curl failed (is the curl command installed?)" : "download failed");
            return;
        }
        state.SetIterationTime(web);
        webTotal += web;
        curlTotal += curl;
        peak = std::max(peak, added);
    }
    const double mib = double(kSize) / (1 << 20) * double(state.iterations());
    state.counters["web_MiB_per_s"] = mib / webTotal;
    state.counters["curl_MiB_per_s"] = mib / curlTotal;
    state.counters["throughput_ratio"] = curlTotal / webTotal;
    state.counters["peak_rss_added_MiB"] = peak / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(kSize) * state.iterations());
}
BENCHMARK(BM_DownloadToFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
