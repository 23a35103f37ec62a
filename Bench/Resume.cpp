// A module download cut at 90% and resumed, against the same download started over, over a
// loopback link held to 2 MiB/s (a mobile link), in the same run. Both are the HTTP client's file
// transfer with the body's digest, as the download road runs it: the resumed one sends "Range"
// with "If-Range", hashes the 90% it holds and appends the rest. Counter: speedup (target >= 5).
// This times the transfer, not a whole boot: the road's signature fetch and check cost both the
// same few milliseconds, which the ratio leaves out and which would lower it slightly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Engine/Core/World.h"
#include "Engine/Net/WebRequest.h"
#include "Tests/Support/LoopbackServer.h"
#include "Tests/Support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kModuleBytes = std::size_t(8) << 20;
constexpr long kBytesPerSecond = 2 << 20;

// Seconds to fetch `url` into `path`, continuing from `held` bytes when above 0; negative on failure.
double Fetch(const std::string& url, const std::string& path, std::uint64_t held) {
    auto req = engine::WebRequest::GetToFile(url, path);
    if (held > 0) req->SetResumeFrom(held, "\"m1\"");
    req->DigestBody();
    const auto t0 = Clock::now();
    req->Send();
    while (!req->isDone()) {
        engine::World::Get().RunFrame(1.0f / 60.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return req->result() == engine::WebRequestResult::Success && req->downloadedBytes() == kModuleBytes ? seconds : -1;
}

void BM_ResumeAt90VersusStartingOver(benchmark::State& state) {
    testing_support::LoopbackServer server;
    testing_support::LoopbackServer::Reply reply;
    reply.body.resize(kModuleBytes);
    for (std::size_t i = 0; i < reply.body.size(); ++i) reply.body[i] = static_cast<char>(i * 131 + 7);
    reply.etag = "\"m1\"";
    reply.bytesPerSecond = kBytesPerSecond;
    server.Serve("/vantrel.bytes", reply);
    testing_support::TempDir dir;
    const std::uint64_t held = kModuleBytes * 9 / 10;
    double full = 0, resumed = 0;
    for (auto _ : state) {
        const auto path = dir.Write("module", "").string();
        const double f = Fetch(server.BaseUrl() + "/vantrel.bytes", path, 0);
        dir.Write("module", reply.body.substr(0, held));
        const double r = Fetch(server.BaseUrl() + "/vantrel.bytes", path, held);
        if (f < 0 || r < 0) {
            state.SkipWithError("a transfer failed");
            return;
        }
        full += f;
        resumed += r;
        state.SetIterationTime(r);
    }
    state.counters["full_s"] = full / static_cast<double>(state.iterations());
    state.counters["resumed_s"] = resumed / static_cast<double>(state.iterations());
    state.counters["speedup"] = full / resumed;
}
BENCHMARK(BM_ResumeAt90VersusStartingOver)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
