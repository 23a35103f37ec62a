// The patch methods on real pairs of machine code, against the binary-difference tools at their
// best settings, in one run.
//
// Pairs: the sample game's module built Release, and again with one line changed (always); and
// the pairs Bench/patch-pairs.sh builds from this repository's history, read from the folder
// HS_PATCH_PAIRS names (each NAME.old with its NAME.new): the shell's and the engine's library
// at two adjacent commits, the host 20 commits apart, the shell's library with its debug
// information (the largest pair the build makes).
//
// PatchBytes/<pair> (target: ours the smallest on every pair; <= 5% of the module on the sample's
// one-line change). Ours is the smaller of the two methods, as the packer keeps; peers:
//   bsdiff_zstd   bsdiff's control, difference and extra streams, each taken out of its patch
//                 and compressed again with zstd --ultra -22 (its own patch uses bzip2; this
//                 is the stronger form of the same streams), plus its 32-byte header;
//   xdelta3       xdelta3 -9 -e -s OLD NEW;
//   zstd          zstd --ultra -22 --long=31 --patch-from=OLD NEW.
// Its time is making our in-place patch.
//
// Apply/<pair> (targets: apply <= 1.5x reading the module cold; peak memory <= the old module mapped
// plus 16 MiB beyond the result's memory file). Each round drops the old module, the patches and
// the new module from the page cache first. Ours (the in-place method, as the device applies it)
// maps the old module, reads the patch, decodes it into a new memory file of the result's size
// (the one the module is loaded from) and writes the kept file from that; before_* is the
// three-stream byte-difference method, which writes the result to a file as it decodes
// (before_and_load_copy adds the load's copy of it into a memory file). The peers read the new
// module cold (1 MiB reads into one buffer; read_cold_into_memory: into a new memory file, as a
// kept module is loaded), and run bspatch on bsdiff's patch (a child process: its start, about a
// millisecond, is in its time). Medians of the rounds. Peak memory of ours is what one apply in a
// child process adds to its resident set beyond the old module mapped (the patch held in memory
// and the result's memory file included; past_result without the latter); bspatch's is its whole
// resident peak (it holds both modules).
//
// Where it flatters us: the cold rounds read from a virtual disk that the host caches, so "cold"
// is faster than a phone's flash and the ratio to reading is harsher than on a phone, not
// kinder; but the peers' patches are made by their command-line tools at their defaults beyond
// the level, and bsdiff's streams are recompressed without a search for better zstd parameters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Code/ModuleImage.h"
#include "MainScripts/Update/ByteDiffPatch.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/PatchDecoder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const fs::path& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::fdatasync(fd);  // on the disk, so that dropping it from the page cache makes it cold
    ::close(fd);
}
void Evict(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Runs a program; gives its exit status, and its peak resident set in KiB.
int Run(const std::vector<std::string>& args, long* peakKiB = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    if (peakKiB) *peakKiB = ru.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint64_t Le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct Pair {
    std::string name;
    fs::path oldFile, newFile, work;  // `work`: a folder for this pair's patches and results
    Bytes old, nu;
};

fs::path WorkDir() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/hotshell-bench-methods-XXXXXX";
        return fs::path(::mkdtemp(tmpl));
    }();
    return dir;
}

std::vector<Pair>& Pairs() {
    static std::vector<Pair> pairs = [] {
        std::vector<Pair> list;
        const auto add = [&](const std::string& name, Bytes old, Bytes nu) {
            Pair p{name, WorkDir() / (name + ".old"), WorkDir() / (name + ".new"), WorkDir() / name, std::move(old),
                   std::move(nu)};
            fs::create_directories(p.work);
            WriteAll(p.oldFile, p.old);
            WriteAll(p.newFile, p.nu);
            list.push_back(std::move(p));
        };
        // As the content server serves them.
        Bytes a = ReadAll(HS_SAMPLE_RELEASE), b = ReadAll(HS_SAMPLE_RELEASE_CHANGED);
        hotshell::ApplyDisguise(a, +1);
        hotshell::ApplyDisguise(b, +1);
        add("sample-release-one-line", std::move(a), std::move(b));
        if (const char* dir = std::getenv("HS_PATCH_PAIRS")) {
            std::vector<std::string> names;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (e.path().extension() == ".old" && fs::exists(fs::path(e.path()).replace_extension(".new")))
                    names.push_back(e.path().stem().string());
            std::sort(names.begin(), names.end());
            for (const auto& n : names) add(n, ReadAll(fs::path(dir) / (n + ".old")), ReadAll(fs::path(dir) / (n + ".new")));
        } else {
            std::fprintf(stderr, "HS_PATCH_PAIRS is not set: only the sample pair (run Bench/patch-pairs.sh for the rest)\n");
        }
        return list;
    }();
    return pairs;
}

// bsdiff's patch with its three bzip2 streams recompressed by zstd: the same streams at zstd's best.
std::optional<std::uint64_t> BsdiffZstdBytes(const Pair& p, const fs::path& patch) {
    const Bytes b = ReadAll(patch);
    if (b.size() < 32 || std::memcmp(b.data(), "BSDIFF40", 8) != 0) return std::nullopt;
    const std::uint64_t controlLen = Le64(b.data() + 8), diffLen = Le64(b.data() + 16);
    if (32 + controlLen + diffLen > b.size()) return std::nullopt;
    const std::uint64_t at[] = {32, 32 + controlLen, 32 + controlLen + diffLen, b.size()};
    std::uint64_t total = 32;
    for (int k = 0; k < 3; ++k) {
        const fs::path part = p.work / ("bsdiff.part" + std::to_string(k));
        WriteAll(part.string() + ".bz2", Bytes(b.begin() + static_cast<long>(at[k]), b.begin() + static_cast<long>(at[k + 1])));
        if (Run({"bzip2", "-d", "-f", "-k", part.string() + ".bz2"}) != 0) return std::nullopt;
        if (Run({"zstd", "-q", "-f", "--ultra", "-22", "--long=31", part.string(), "-o", part.string() + ".zst"}) != 0)
            return std::nullopt;
        total += fs::file_size(part.string() + ".zst");
    }
    return total;
}

void PatchBytes(benchmark::State& state, Pair& p) {
    std::map<std::string, std::uint64_t> ours;
    double makeSeconds = 0;
    for (auto _ : state) {
        for (const hotshell::PatchMethod m : hotshell::kPatchMethods) {
            const auto t0 = Clock::now();
            auto patch = hotshell::MakePatch(m, p.old.data(), p.old.size(), p.nu.data(), p.nu.size());
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (!patch) {
                state.SkipWithError("cannot make the patch");
                return;
            }
            if (m == hotshell::PatchMethod::InPlace) makeSeconds = s;
            WriteAll(p.work / ("ours." + std::string(hotshell::PatchMethodName(m))), *patch);
            ours[std::string(hotshell::PatchMethodName(m))] = patch->size();
        }
        state.SetIterationTime(makeSeconds);
    }
    const fs::path bsdiff = p.work / "bsdiff.patch", xdelta = p.work / "xdelta3.patch", zstd = p.work / "zstd.patch";
    const bool peersRan = Run({"bsdiff", p.oldFile, p.newFile, bsdiff}) == 0 &&
                          Run({"xdelta3", "-9", "-e", "-f", "-s", p.oldFile, p.newFile, xdelta}) == 0 &&
                          Run({"zstd", "-q", "-f", "--ultra", "-22", "--long=31", "--patch-from=" + p.oldFile.string(),
                               p.newFile, "-o", zstd}) == 0;
    const auto bsdiffZstd = peersRan ? BsdiffZstdBytes(p, bsdiff) : std::nullopt;
    if (!bsdiffZstd) {
        state.SkipWithError("a peer tool failed (bsdiff, bzip2, xdelta3, zstd: scripts/install-deps.sh)");
        return;
    }
    const std::uint64_t best = std::min({ours["prefix"], ours["bytediff"], ours["inplace"]});
    const std::uint64_t peers[] = {*bsdiffZstd, fs::file_size(xdelta), fs::file_size(zstd)};
    const std::uint64_t bestPeer = *std::min_element(std::begin(peers), std::end(peers));
    state.counters["module"] = static_cast<double>(p.nu.size());
    state.counters["ours"] = static_cast<double>(best);
    state.counters["ours_bytediff"] = static_cast<double>(ours["bytediff"]);
    state.counters["ours_inplace"] = static_cast<double>(ours["inplace"]);
    state.counters["ours_prefix"] = static_cast<double>(ours["prefix"]);
    state.counters["bsdiff_zstd"] = static_cast<double>(peers[0]);
    state.counters["xdelta3"] = static_cast<double>(peers[1]);
    state.counters["zstd"] = static_cast<double>(peers[2]);
    state.counters["ours_vs_best_peer"] = static_cast<double>(best) / static_cast<double>(bestPeer);
    state.counters["ours_pct_of_module"] = 100.0 * static_cast<double>(best) / static_cast<double>(p.nu.size());
}

// One apply of our in-place patch from the files, as the device does: into the memory file the
// module is loaded from, which then writes the kept copy on disk (no copy into memory later).
bool ApplyInPlace(const Pair& p, const fs::path& patchFile, const fs::path& outFile) {
    auto base = hotshell::PatchBase::MapFile(p.oldFile.string(), std::nullopt);
    if (!base) return false;
    const int in = ::open(patchFile.c_str(), O_RDONLY | O_CLOEXEC);
    Bytes patch(fs::file_size(patchFile));
    bool ok = in >= 0 && ::read(in, patch.data(), patch.size()) == static_cast<ssize_t>(patch.size());
    if (in >= 0) ::close(in);
    const auto size = ok ? hotshell::PatchResultSize(patch.data(), patch.size()) : std::nullopt;
    auto image = size ? engine::code::ModuleImage::WithSize(static_cast<std::size_t>(*size)) : std::nullopt;
    if (!image) return false;
    hotshell::PatchLimits limits;
    limits.maxOutputBytes = limits.maxPatchBytes = std::uint64_t(1) << 31;
    {
        hotshell::PatchDecoder decoder(*base, image->Writable(), limits);
        ok = decoder.Feed(patch.data(), patch.size()) && decoder.Finish();
    }
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = ok && out >= 0 && image->CopyTo(out);
    if (out >= 0) ::close(out);
    return ok && image->size() == p.nu.size();
}

// One apply of a patch of the other methods from the files, written to a file as it decodes.
bool ApplyOurs(const Pair& p, const fs::path& patchFile, const fs::path& outFile) {
    if (patchFile.extension() == ".inplace") return ApplyInPlace(p, patchFile, outFile);
    auto base = hotshell::PatchBase::MapFile(p.oldFile.string(), std::nullopt);
    if (!base) return false;
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return false;
    const int in = ::open(patchFile.c_str(), O_RDONLY | O_CLOEXEC);
    hotshell::PatchLimits limits;
    limits.maxOutputBytes = limits.maxPatchBytes = std::uint64_t(1) << 31;
    hotshell::PatchDecoder decoder(*base, hotshell::WriteToFd(out), limits);
    // The patch arrives whole in memory on the device; here it is read in once too.
    Bytes patch(fs::file_size(patchFile));
    bool ok = in >= 0 && ::read(in, patch.data(), patch.size()) == static_cast<ssize_t>(patch.size());
    ok = ok && decoder.Feed(patch.data(), patch.size()) && decoder.Finish();
    if (in >= 0) ::close(in);
    ::close(out);
    return ok && decoder.OutputBytes() == p.nu.size();
}

long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// What one apply adds to the resident set beyond the old module mapped, in a child process.
std::optional<double> OursPeakExtraMiB(const Pair& p, const fs::path& patchFile) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const long before = StatusKiB("VmRSS:");
        const bool ok = ApplyOurs(p, patchFile, p.work / "peak.out");
        long grown = StatusKiB("VmHWM:") - before;
        if (!ok) grown = -1;
        (void)!::write(fds[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(fds[1]);
    long grown = -1;
    (void)!::read(fds[0], &grown, sizeof grown);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (grown < 0) return std::nullopt;
    return (static_cast<double>(grown) * 1024.0 - static_cast<double>(p.old.size())) / (1024.0 * 1024.0);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Apply(benchmark::State& state, Pair& p) {
    const fs::path patch = p.work / "ours.inplace", before = p.work / "ours.bytediff", bsdiff = p.work / "bsdiff.patch";
    if (!fs::exists(patch) || !fs::exists(bsdiff)) {
        state.SkipWithError("run with the PatchBytes benchmarks (they make the patches)");
        return;
    }
    const fs::path out = p.work / "applied.out", peerOut = p.work / "bspatch.out", beforeOut = p.work / "before.out";
    std::vector<double> ours, oursWarm, read, readIntoMemory, bspatch, oursBefore, oursBeforeLoad;
    std::vector<char> buffer(std::size_t(1) << 20);
    long bspatchPeak = 0;
    bool ok = true;
    const auto dropAll = [&] {
        for (const auto& f : {p.oldFile, p.newFile, patch, before, bsdiff}) Evict(f);
    };
    const auto timed = [](auto&& work) {
        const auto t0 = Clock::now();
        work();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        dropAll();
        const double s = timed([&] { ok = ok && ApplyOurs(p, patch, out); });
        oursWarm.push_back(timed([&] { ok = ok && ApplyOurs(p, patch, out); }));
        dropAll();
        read.push_back(timed([&] {
            const int fd = ::open(p.newFile.c_str(), O_RDONLY | O_CLOEXEC);
            while (::read(fd, buffer.data(), buffer.size()) > 0) {
            }
            ::close(fd);
        }));
        dropAll();
        oursBefore.push_back(timed([&] { ok = ok && ApplyOurs(p, before, beforeOut); }));
        // And the load's copy of that file into the memory file it loads from, which the in-place
        // method makes no more.
        oursBeforeLoad.push_back(oursBefore.back() + timed([&] {
            ok = ok && engine::code::ModuleImage::FromFile(beforeOut.string()).has_value();
        }));
        dropAll();
        // Reading the module cold into a new memory file, as loading a kept module does.
        readIntoMemory.push_back(timed([&] { ok = ok && engine::code::ModuleImage::FromFile(p.newFile.string()).has_value(); }));
        dropAll();
        bspatch.push_back(timed([&] { ok = ok && Run({"bspatch", p.oldFile, peerOut, bsdiff}) == 0; }));
        ours.push_back(s);
        state.SetIterationTime(s);
    }
    ok = ok && ReadAll(out) == p.nu && ReadAll(peerOut) == p.nu;
    // Its peak through time(1): a process this one spawns directly reports this one's size.
    const fs::path peakFile = p.work / "bspatch.peak";
    if (ok && Run({"/usr/bin/time", "-f", "%M", "-o", peakFile, "bspatch", p.oldFile, peerOut, bsdiff}) == 0)
        std::ifstream(peakFile) >> bspatchPeak;
    ok = ok && ReadAll(beforeOut) == p.nu;
    const auto extraBefore = OursPeakExtraMiB(p, before);
    const auto extra = OursPeakExtraMiB(p, patch);
    if (!ok || !extra || !extraBefore) {
        state.SkipWithError("applying failed");
        return;
    }
    state.counters["module"] = static_cast<double>(p.nu.size());
    state.counters["apply_ms"] = Median(ours) * 1e3;
    state.counters["apply_warm_ms"] = Median(oursWarm) * 1e3;
    state.counters["read_cold_ms"] = Median(read) * 1e3;
    state.counters["bspatch_ms"] = Median(bspatch) * 1e3;
    state.counters["apply_vs_read_cold"] = Median(ours) / Median(read);
    state.counters["apply_vs_bspatch"] = Median(ours) / Median(bspatch);
    state.counters["peak_extra_MiB"] = *extra;
    // Beyond the old module and the result's memory file, which loading the module needs anyway.
    state.counters["peak_extra_past_result_MiB"] = *extra - static_cast<double>(p.nu.size()) / (1024.0 * 1024.0);
    state.counters["before_apply_ms"] = Median(oursBefore) * 1e3;
    state.counters["before_and_load_copy_ms"] = Median(oursBeforeLoad) * 1e3;
    state.counters["read_cold_into_memory_ms"] = Median(readIntoMemory) * 1e3;
    state.counters["apply_vs_read_cold_into_memory"] = Median(ours) / Median(readIntoMemory);
    state.counters["before_vs_read_cold"] = Median(oursBefore) / Median(read);
    state.counters["before_peak_extra_MiB"] = *extraBefore;
    state.counters["bspatch_peak_MiB"] = static_cast<double>(bspatchPeak) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    for (Pair& p : Pairs())
        benchmark::RegisterBenchmark(("PatchBytes/" + p.name).c_str(), [&p](benchmark::State& s) { PatchBytes(s, p); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (Pair& p : Pairs())
        benchmark::RegisterBenchmark(("Apply/" + p.name).c_str(), [&p](benchmark::State& s) { Apply(s, p); })
            ->Iterations(5)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(WorkDir());
    return 0;
}
