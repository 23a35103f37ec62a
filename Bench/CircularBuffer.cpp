// The byte ring's 4 KiB range stores and takes against memcpy of the same bytes and against
// boost::circular_buffer doing the same work.
#include <benchmark/benchmark.h>

#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Bench/PeerTiming.h"
#include "MainScripts/Network/Common/CircularBuffer.h"

namespace {

constexpr int kChunk = 4096;
// Rounds per timed block, so that clock reads do not weigh on a 4 KiB copy.
constexpr int kRounds = 64;
// Not a multiple of the chunk, so that stores and takes keep crossing the wrap.
constexpr int kCapacity = 3 * kChunk + 1000;

// Both buffers get their full kChunk size up front, so no timed round allocates for them. The
// pattern wraps at 256: i = 37 gives 259, stored as 3.
struct Bytes {
    std::vector<std::uint8_t> src = std::vector<std::uint8_t>(kChunk);
    std::vector<std::uint8_t> dst = std::vector<std::uint8_t>(kChunk);
    Bytes() {
        for (int i = 0; i < kChunk; ++i) src[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
    }
};

// Each byte counts twice, once stored and once taken: 64 * 4096 * 2 = 524288 bytes per iteration.
// Call it after the timing loop, when the iteration count is final.
void SetBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRounds * kChunk * 2);
}

void BM_RingAgainstMemcpy(benchmark::State& state) {
    Bytes b;
    CircularBuffer<std::uint8_t> ring(kCapacity);
    std::vector<std::uint8_t> middle(kCapacity);
    // These 1000 bytes stay queued: every round takes as much as it puts, so the fill goes from
    // 1000 to 5096 and back, and the empty setup has nothing to reset.
    ring.Put(std::span<const std::uint8_t>(b.src).first(1000));
    RunAgainstPeer(
        state, [] {},
        [&] {
            for (int r = 0; r < kRounds; ++r) {
                ring.Put(b.src, 0, kChunk);
                ring.Get(b.dst, 0, kChunk);
            }
            benchmark::DoNotOptimize(b.dst.data());
        },
        [&] {
            for (int r = 0; r < kRounds; ++r) {
                std::memcpy(middle.data(), b.src.data(), kChunk);
                // Makes the compiler assume memory is observed here, so it cannot fold the two
                // copies into one from src to dst.
                benchmark::ClobberMemory();
                std::memcpy(b.dst.data(), middle.data(), kChunk);
            }
            benchmark::DoNotOptimize(b.dst.data());
        });
    SetBytes(state);
}
BENCHMARK(BM_RingAgainstMemcpy)->UseManualTime();

void BM_RingAgainstBoostCircularBuffer(benchmark::State& state) {
    Bytes b;
    CircularBuffer<std::uint8_t> ring(kCapacity);
    boost::circular_buffer<std::uint8_t> peer(kCapacity);
    ring.Put(std::span<const std::uint8_t>(b.src).first(1000));
    // The same head start as the ring, so both hold equal fills throughout.
    peer.insert(peer.end(), b.src.begin(), b.src.begin() + 1000);
    RunAgainstPeer(
        state, [] {},
        [&] {
            for (int r = 0; r < kRounds; ++r) {
                ring.Put(b.src, 0, kChunk);
                ring.Get(b.dst, 0, kChunk);
            }
            benchmark::DoNotOptimize(b.dst.data());
        },
        [&] {
            for (int r = 0; r < kRounds; ++r) {
                peer.insert(peer.end(), b.src.begin(), b.src.end());
                std::copy_n(peer.begin(), kChunk, b.dst.begin());
                // Copying removes nothing, so the chunk is dropped here. Without this the peer
                // would be full after three rounds (1000 + 3 * 4096 = 13288), and later inserts
                // would overwrite its oldest bytes.
                peer.erase_begin(kChunk);
            }
            benchmark::DoNotOptimize(b.dst.data());
        });
    SetBytes(state);
}
BENCHMARK(BM_RingAgainstBoostCircularBuffer)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
