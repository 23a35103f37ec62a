// Delta patches against full modules.
//
// Bytes over the wire for a code change (target: patch <= 5% of the full module):
//   - the sample game's module built twice, one function changed and the version raised, as built
//     (with debug information) and stripped of it;
//   - a 32 MiB module with 1% of its code changed (made as described at SyntheticModule).
// Each also times making the patch against compressing the whole module with zstd at the same
// level (what the packer pays), and gives the compressed full module's size as a second peer:
// it is what compressed transfer alone saves.
//
// Decoding a patch of the 32 MiB module (map the kept module, decode, write the result to a file)
// against reading the module from disk (target <= 1.5x), and against copying it (read and write,
// the same file traffic as decoding). On a warm page cache the peer's read is a memory copy at
// tens of GB/s, which no decoder that writes its result comes near; the cold rounds read from
// the disk, as the first update after a restart does.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Bench/PeerTiming.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/ModulePatch.h"
#include "MainScripts/Update/Precompression.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kBigModule = std::size_t(32) << 20;

Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A module as the content server serves it.
Bytes Served(const char* path) {
    Bytes b = ReadAll(path);
    hotshell::ApplyDisguise(b, +1);
    return b;
}

// Appends the executable segments of the 64-bit ELF file at `path`: real machine code.
void AppendCode(const fs::path& path, Bytes& out, std::size_t want) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
        return;
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    in.seekg(static_cast<std::streamoff>(eh.e_phoff));
    if (!in.read(reinterpret_cast<char*>(ph.data()), static_cast<std::streamsize>(ph.size() * sizeof(Elf64_Phdr))))
        return;
    for (const auto& p : ph) {
        if (p.p_type != PT_LOAD || !(p.p_flags & PF_X) || out.size() >= want) continue;
        const std::size_t take = std::min<std::size_t>(p.p_filesz, want - out.size());
        const std::size_t at = out.size();
        out.resize(at + take);
        in.seekg(static_cast<std::streamoff>(p.p_offset));
        if (!in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(take))) out.resize(at);
    }
}

struct ModulePair {
    Bytes base, target;
    std::string note;
};

// A 32 MiB module with 1% of its bytes changed, from real machine code: the executable segments of
// the system's shared libraries, in name order, until 32 MiB (plus fresh code for the change).
// The change, fixed by a seed:
//   - half of it rewrites ~80 functions: runs of 256 to 4096 bytes replaced by other real code
//     of a length up to 64 bytes longer or shorter, so everything after them moves;
//   - the other half changes the 32-bit displacement after ~40,000 call opcodes (0xE8) spread
//     over the whole module, as a relink does to calls across code that moved.
// Where it flatters the patch: the module is code only; a real build's symbol, relocation and
// unwind tables move as well. Where it is harsh: the changed calls are spread evenly, not in
// the clusters a real relink gives.
ModulePair SyntheticModule() {
    Bytes code;
    const std::size_t want = kBigModule + (std::size_t(2) << 20);
    std::vector<fs::path> libs;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (e.is_regular_file() && !e.is_symlink() && name.find(".so") != std::string::npos) libs.push_back(e.path());
        }
    }
    std::sort(libs.begin(), libs.end());
    for (const auto& lib : libs) {
        if (code.size() >= want) break;
        AppendCode(lib, code, want);
    }
    ModulePair pair;
    if (code.size() < want) {
        pair.note = "not enough machine code on this system";
        return pair;
    }
    pair.base.assign(code.begin(), code.begin() + static_cast<long>(kBigModule));
    const Bytes fresh(code.begin() + static_cast<long>(kBigModule), code.end());

    std::mt19937_64 rng(20261224);
    const std::size_t budget = kBigModule / 100;
    // Rewritten functions, in order of position.
    struct Edit {
        std::size_t at, length, newLength;
    };
    std::vector<Edit> edits;
    for (std::size_t changed = 0; changed < budget / 2;) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(256, 4096)(rng);
        const long delta = std::uniform_int_distribution<long>(-64, 64)(rng);
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, kBigModule - length)(rng);
        edits.push_back({at, length, static_cast<std::size_t>(static_cast<long>(length) + delta)});
        changed += length;
    }
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
    std::size_t from = 0, freshAt = 0;
    for (const Edit& e : edits) {
        if (e.at < from) continue;  // overlaps the one before
        pair.target.insert(pair.target.end(), pair.base.begin() + static_cast<long>(from),
                           pair.base.begin() + static_cast<long>(e.at));
        pair.target.insert(pair.target.end(), fresh.begin() + static_cast<long>(freshAt),
                           fresh.begin() + static_cast<long>(freshAt + e.newLength));
        freshAt += e.newLength;
        from = e.at + e.length;
    }
    pair.target.insert(pair.target.end(), pair.base.begin() + static_cast<long>(from), pair.base.end());
    // Moved call targets.
    for (std::size_t changed = 0; changed < budget / 2;) {
        std::size_t at = std::uniform_int_distribution<std::size_t>(0, pair.target.size() - 5)(rng);
        while (at < pair.target.size() - 5 && pair.target[at] != 0xE8) ++at;
        if (pair.target[at] != 0xE8) continue;
        std::int32_t disp;
        std::memcpy(&disp, &pair.target[at + 1], 4);
        disp += std::uniform_int_distribution<std::int32_t>(-4096, 4096)(rng) | 1;
        std::memcpy(&pair.target[at + 1], &disp, 4);
        changed += 4;
    }
    return pair;
}

const ModulePair& Synthetic() {
    static const ModulePair pair = SyntheticModule();
    return pair;
}

void PatchBytes(benchmark::State& state, const Bytes& base, const Bytes& target) {
    std::optional<Bytes> patch, full;
    RunAgainstPeer(
        state, [] {},
        [&] { patch = hotshell::MakeModulePatch(base.data(), base.size(), target.data(), target.size()); },
        [&] { full = hotshell::ZstdBytes(target.data(), target.size(), hotshell::PatchMakeOptions{}.level); });
    if (!patch || !full) {
        state.SkipWithError("cannot make the patch");
        return;
    }
    state.counters["module_bytes"] = static_cast<double>(target.size());
    state.counters["patch_bytes"] = static_cast<double>(patch->size());
    state.counters["full_zstd_bytes"] = static_cast<double>(full->size());
    state.counters["patch_vs_full"] = static_cast<double>(patch->size()) / static_cast<double>(target.size());
    state.counters["patch_vs_full_zstd"] = static_cast<double>(patch->size()) / static_cast<double>(full->size());
}

void BM_PatchBytes_SampleModule(benchmark::State& state) {
    PatchBytes(state, Served(HS_SAMPLE_MODULE), Served(HS_SAMPLE_MODULE_CHANGED));
}
BENCHMARK(BM_PatchBytes_SampleModule)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PatchBytes_SampleModuleStripped(benchmark::State& state) {
    PatchBytes(state, Served(HS_SAMPLE_MODULE_STRIPPED), Served(HS_SAMPLE_MODULE_CHANGED_STRIPPED));
}
BENCHMARK(BM_PatchBytes_SampleModuleStripped)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PatchBytes_32MiB_OnePercentChanged(benchmark::State& state) {
    const ModulePair& pair = Synthetic();
    if (pair.target.empty()) {
        state.SkipWithError(pair.note.c_str());
        return;
    }
    PatchBytes(state, pair.base, pair.target);
}
BENCHMARK(BM_PatchBytes_32MiB_OnePercentChanged)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The 32 MiB pair on disk: the kept module and its patch, and a file for the result.
class DecodeFixture {
public:
    DecodeFixture() {
        const ModulePair& pair = Synthetic();
        if (pair.target.empty()) return;
        char tmpl[] = "/tmp/hotshell-bench-patch-XXXXXX";
        mDir = ::mkdtemp(tmpl);
        mKept = mDir / "vantrel.bytes";
        {
            std::ofstream(mKept, std::ios::binary).write(reinterpret_cast<const char*>(pair.base.data()),
                                                          static_cast<std::streamsize>(pair.base.size()));
        }
        // On the disk, so that the page cache can let go of it for the cold rounds.
        const int fd = ::open(mKept.c_str(), O_RDONLY | O_CLOEXEC);
        ::fdatasync(fd);
        ::close(fd);
        auto patch = hotshell::MakeModulePatch(pair.base.data(), pair.base.size(), pair.target.data(), pair.target.size());
        if (patch) mPatch = std::move(*patch);
        mTargetSize = pair.target.size();
    }
    ~DecodeFixture() {
        if (!mDir.empty()) fs::remove_all(mDir);
    }
    bool ok() const { return !mPatch.empty(); }

    // Fresh output file, as the client's partial file is.
    int Open(const char* name) {
        Close();
        mOut = ::open((mDir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return mOut;
    }
    void Close() {
        if (mOut >= 0) ::close(mOut);
        mOut = -1;
    }
    bool Decode() {
        auto base = hotshell::PatchBase::MapFile(mKept.string(), std::nullopt);
        return base && hotshell::ApplyModulePatch(*base, mPatch.data(), mPatch.size(), hotshell::WriteToFd(mOut)) &&
               ::lseek(mOut, 0, SEEK_CUR) == static_cast<off_t>(mTargetSize);
    }
    // Reads the kept module, and writes it too when `copy`.
    bool Read(bool copy) {
        const int in = ::open(mKept.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = ::read(in, mBuffer.data(), mBuffer.size());
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
            if (copy && ::write(mOut, mBuffer.data(), static_cast<std::size_t>(n)) != n) break;
        }
        ::close(in);
        benchmark::DoNotOptimize(mBuffer.data());
        return total == kBigModule;
    }
    // Drops the kept module from the page cache, as after a restart of the device.
    void Evict() {
        const int fd = ::open(mKept.c_str(), O_RDONLY | O_CLOEXEC);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    std::size_t PatchSize() const { return mPatch.size(); }

private:
    fs::path mDir, mKept;
    Bytes mPatch;
    std::size_t mTargetSize = 0;
    int mOut = -1;
    std::vector<char> mBuffer = std::vector<char>(std::size_t(1) << 20);
};

DecodeFixture& Decoding() {
    static DecodeFixture fixture;
    return fixture;
}

void Decode(benchmark::State& state, bool copyPeer, bool cold) {
    DecodeFixture& f = Decoding();
    if (!f.ok()) {
        state.SkipWithError("cannot make the patch");
        return;
    }
    bool ok = true;
    f.Read(false);  // warm the page cache for both
    RunAgainstPeer(
        state,
        [&] {
            ok = ok && f.Open("result.bytes") >= 0;
            if (cold) f.Evict();
        },
        [&] { ok = ok && f.Decode(); },
        [&] { ok = ok && f.Read(copyPeer); });
    f.Close();
    if (!ok) state.SkipWithError("decoding or reading failed");
    state.counters["patch_bytes"] = static_cast<double>(f.PatchSize());
    state.SetBytesProcessed(static_cast<std::int64_t>(kBigModule) * state.iterations());
}

// Warm: the kept module is in the page cache for both.
void BM_DecodePatch_32MiB_vs_ReadModule(benchmark::State& state) { Decode(state, false, false); }
BENCHMARK(BM_DecodePatch_32MiB_vs_ReadModule)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DecodePatch_32MiB_vs_CopyModule(benchmark::State& state) { Decode(state, true, false); }
BENCHMARK(BM_DecodePatch_32MiB_vs_CopyModule)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Cold: both read the kept module from the disk, as the first update after a restart does (the
// file system's read-ahead and the disk's own cache still help both alike).
void BM_DecodePatch_32MiB_vs_ReadModule_Cold(benchmark::State& state) { Decode(state, false, true); }
BENCHMARK(BM_DecodePatch_32MiB_vs_ReadModule_Cold)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
