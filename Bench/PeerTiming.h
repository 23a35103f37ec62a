#pragma once
// Times a subject and its peer side by side in one benchmark so that their ratio is measured
// under the same conditions. Each round runs `setup` untimed before each of the two; the
// benchmark's own time is the subject's, and the counters give both per-round times and the
// time ratio subject / peer (below 1 means the subject is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

template <class Setup, class Subject, class Peer>
void RunAgainstPeer(benchmark::State& state, Setup&& setup, Subject&& subject, Peer&& peer) {
    using Clock = std::chrono::steady_clock;
    auto timed = [&](auto& work) {
        setup();
        auto t0 = Clock::now();
        work();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double subjectTotal = 0, peerTotal = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        // The two swap places every round: whichever runs first after the loop's own step is
        // measured slower, and alternating cancels that out of the ratio.
        double s, p;
        if (rounds % 2 == 0) {
            s = timed(subject);
            p = timed(peer);
        } else {
            p = timed(peer);
            s = timed(subject);
        }
        subjectTotal += s;
        peerTotal += p;
        state.SetIterationTime(s);
        ++rounds;
    }
    state.counters["subject_ns"] = subjectTotal / static_cast<double>(rounds) * 1e9;
    state.counters["peer_ns"] = peerTotal / static_cast<double>(rounds) * 1e9;
    state.counters["ratio"] = peerTotal > 0 ? subjectTotal / peerTotal : 0;
    // The same as a throughput share: above 1 the subject moves more work per second.
    state.counters["throughput_vs_peer"] = subjectTotal > 0 ? peerTotal / subjectTotal : 0;
}
