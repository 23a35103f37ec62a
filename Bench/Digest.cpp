// The shell's SHA-256 (engine::Sha256, on libcrypto) against libsodium's crypto_hash_sha256 in the
// same run, over 64 KiB and 16 MiB fed in 64 KiB pieces as a download's digest is. The shell has
// one SHA-256; this is why it is libcrypto's: it uses the processor's SHA instructions where they
// exist. Counters: throughput_vs_peer (above 1: the shell's hash is faster) and both times.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Bench/PeerTiming.h"
#include "Engine/IO/Digest.h"

namespace {

void BM_Sha256VsSodium(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("sodium_init failed");
        return;
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    constexpr std::size_t kPiece = 64 << 10;
    engine::Sha256Digest ours{}, theirs{};
    RunAgainstPeer(
        state, [] {},
        [&] {
            engine::Sha256 sha;
            for (std::size_t at = 0; at < data.size(); at += kPiece)
                sha.Update(data.data() + at, std::min(kPiece, data.size() - at));
            ours = sha.Final();
            benchmark::DoNotOptimize(ours);
        },
        [&] {
            crypto_hash_sha256_state s;
            crypto_hash_sha256_init(&s);
            for (std::size_t at = 0; at < data.size(); at += kPiece)
                crypto_hash_sha256_update(&s, data.data() + at, std::min(kPiece, data.size() - at));
            crypto_hash_sha256_final(&s, theirs.data());
            benchmark::DoNotOptimize(theirs);
        });
    if (ours != theirs) state.SkipWithError("the two digests differ");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256VsSodium)->Arg(64 << 10)->Arg(16 << 20)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
