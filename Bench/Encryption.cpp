// White on a 1 MiB substituted configuration document, against the table-driven definition (one
// whole-text replace pass per substitute, 56 passes) and against a plain copy of the same text.
// Counters: "x_faster_than_literal" (literal time / White time) and "x_of_copy" (White time /
// copy time), both measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/Tools/EncryptionTable.h"
#include "Tests/Support/LiteralCodec.h"

namespace {

using testing_support::LiteralWhite;

const std::string& Document() {
    static const std::string doc = [] {
        std::string plain = R"({"titlesNum":"1.0.0","modData":[{"versionList":[)";
        for (int i = 0; plain.size() < 700 * 1024; ++i) {
            const std::string n = std::to_string(i);
            plain += R"({"appVersion":"1.0.)" + n + R"(","dllVersion":"1.0.)" + n +
                     R"(","otherDllVersion":"1.0.1","resUrl":"http://127.0.0.1:8080/res/)" + n +
                     R"(","cdnVersion":"v2024013)" + n + R"(","resVersions":{"base":"2.3.)" + n +
                     R"(","ui":"1.0.7"}},)";
        }
        plain += R"({"appVersion":"end"}]}]})";
        std::string black = Encryption::Black(plain);
        black.resize(1 << 20);  // the codec is indifferent to a cut character at the very end
        return black;
    }();
    return doc;
}

template <class F>
double SecondsPerCall(F&& f, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void BM_White(benchmark::State& state) {
    const std::string& doc = Document();
    for (auto _ : state) benchmark::DoNotOptimize(Encryption::White(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));

    // The peers, timed in this same run on the same text. White and the copy take turns in short
    // rounds and the ratio is the median round's, so a burst of load from other work on a shared
    // machine spoils a round or two rather than the figure.
    const auto white = [&] { benchmark::DoNotOptimize(Encryption::White(doc)); };
    const auto copy = [&] {
        std::string c = doc;
        benchmark::DoNotOptimize(c);
    };
    std::vector<double> whiteTimes, ofCopy;
    for (int round = 0; round < 21; ++round) {
        const double w = SecondsPerCall(white, 20);
        whiteTimes.push_back(w);
        ofCopy.push_back(w / SecondsPerCall(copy, 20));
    }
    const double literal = SecondsPerCall([&] { benchmark::DoNotOptimize(LiteralWhite(doc)); }, 3);
    state.counters["x_faster_than_literal"] = literal / Median(whiteTimes);
    state.counters["x_of_copy"] = Median(ofCopy);
}
BENCHMARK(BM_White)->Unit(benchmark::kMicrosecond);

void BM_LiteralWhite(benchmark::State& state) {
    const std::string& doc = Document();
    for (auto _ : state) benchmark::DoNotOptimize(LiteralWhite(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_LiteralWhite)->Unit(benchmark::kMillisecond);

void BM_Copy(benchmark::State& state) {
    const std::string& doc = Document();
    for (auto _ : state) {
        std::string c = doc;
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
