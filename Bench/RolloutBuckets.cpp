// A staged rollout over 10,000 simulated installs with the real bucket code (random install ids,
// hotshell::BucketOf, hotshell::ChooseRelease; no network). Prints, and fails (exit 1) when one
// does not hold: each share's devices within 1 percentage point of 1%, 10% and 50%; raising the
// share moves no device out; a new salt reshuffles (about half of a 50% share changes sides).
// Then the cost of a bucket against the bare SHA-256 of the same bytes (its peer).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Bench/PeerTiming.h"
#include "Engine/IO/Digest.h"
#include "MainScripts/Update/Release.h"

namespace {

constexpr int kInstalls = 10000;

std::vector<std::string> Ids() {
    // The ids a device makes are 128 random bits; a fixed seed keeps the run repeatable.
    std::mt19937_64 rng(20270101);
    std::vector<std::string> ids;
    for (int i = 0; i < kInstalls; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()));
        ids.emplace_back(id);
    }
    return ids;
}

std::vector<bool> InShare(const std::vector<std::string>& ids, std::uint32_t share, const std::string& salt) {
    const hotshell::ReleaseInput input{"1.0.1", hotshell::Rollout{"1.0.2", share, std::nullopt, salt}, {}};
    const hotshell::Holdings held{"1.0.1", std::nullopt, "1.0.0"};
    std::vector<bool> in;
    for (const auto& id : ids) in.push_back(hotshell::ChooseRelease(input, hotshell::BucketOf(id, salt), held).inShare);
    return in;
}

bool Simulate() {
    const auto ids = Ids();
    bool ok = true;
    std::printf("rollout over %d installs (salt r1)\n", kInstalls);
    std::vector<bool> before(ids.size(), false);
    for (std::uint32_t share : {100u, 1000u, 5000u, 10000u}) {
        const auto in = InShare(ids, share, "r1");
        int count = 0, movedOut = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            count += in[i];
            movedOut += before[i] && !in[i];
        }
        const double got = 100.0 * count / kInstalls, want = share / 100.0;
        const bool within = std::fabs(got - want) <= 1.0;
        std::printf("  share %6.2f%%: %5d devices = %6.2f%% (%s), moved out by the raise: %d\n", want, count, got,
                    within ? "within 1 point" : "OUT OF BOUNDS", movedOut);
        ok &= within && movedOut == 0;
        before = in;
    }
    const auto a = InShare(ids, 5000, "r1"), b = InShare(ids, 5000, "r2");
    int changed = 0;
    for (std::size_t i = 0; i < a.size(); ++i) changed += a[i] != b[i];
    const double changedShare = 100.0 * changed / kInstalls;
    // Independent halves: about 50% change sides.
    const bool reshuffled = std::fabs(changedShare - 50.0) <= 3.0;
    std::printf("  a new salt at 50%%: %d devices (%.2f%%) change sides (%s)\n", changed, changedShare,
                reshuffled ? "reshuffled" : "NOT RESHUFFLED");
    return ok && reshuffled;
}

void BM_BucketVsSha256(benchmark::State& state) {
    const std::string id = "0123456789abcdef0123456789abcdef", salt = "r1";
    const std::string joined = id + "\n" + salt;
    RunAgainstPeer(
        state, [] {},
        [&] { benchmark::DoNotOptimize(hotshell::BucketOf(id, salt)); },
        [&] { benchmark::DoNotOptimize(engine::Sha256::Of(joined.data(), joined.size())); });
}
BENCHMARK(BM_BucketVsSha256)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    const bool ok = Simulate();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
