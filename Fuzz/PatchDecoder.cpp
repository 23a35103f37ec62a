// The patch decoder against patches from outside: whatever the bytes, fed in two pieces split
// where the first byte says, it never reads outside the base, never gives more than the limit or
// than a byte-difference header declares, and a success gives exactly the result that header's
// digest names (the base below is the one the seeds in Fuzz/corpus/patchdecoder/ were made for).
// Decoded again into memory of the size the patch declares (where the download puts the module),
// a success there is one of the first decoding too, with the same result.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Engine/IO/Digest.h"
#include "MainScripts/Update/ByteDiffPatch.h"
#include "MainScripts/Update/PatchDecoder.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// 64 KiB of bytes that repeat in places, as code does.
const std::vector<std::uint8_t>& Base() {
    static const std::vector<std::uint8_t> base = [] {
        std::vector<std::uint8_t> b(65536);
        std::uint32_t x = 29;
        for (std::size_t i = 0; i < b.size(); ++i) {
            x = x * 1103515245u + 12345u;
            b[i] = (i / 512) % 3 == 0 ? static_cast<std::uint8_t>(i % 61) : static_cast<std::uint8_t>(x >> 24);
        }
        // An x86-64 ELF header with one executable segment, so patches may carry the branch filter.
        const auto put = [&](std::size_t at, std::uint64_t v, int n) {
            for (int k = 0; k < n; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        };
        put(0, 0x010102464C457FULL, 7);  // magic, 64-bit, little-endian, version 1
        put(18, 62, 2);                   // x86-64
        put(32, 64, 8);                   // program headers at 64
        put(54, 56, 2);
        put(56, 1, 2);
        put(64, 1, 4);                    // loadable
        put(68, 5, 4);                    // readable, executable
        put(72, 4096, 8);                 // at 4096 in the file
        put(80, 0x401000, 8);
        put(96, 40000, 8);
        return b;
    }();
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& bytes = Base();
    const hotshell::PatchBase base = hotshell::PatchBase::View(bytes.data(), bytes.size());
    hotshell::PatchLimits limits;
    limits.maxOutputBytes = std::uint64_t(4) << 20;
    limits.maxPatchBytes = std::uint64_t(1) << 20;
    engine::Sha256 digest;
    std::uint64_t out = 0;
    hotshell::PatchDecoder decoder(base, [&](const std::uint8_t* d, std::size_t n, std::string*) {
        if (n > 0) {
            volatile std::uint8_t touch = d[0] ^ d[n - 1];
            (void)touch;
        }
        digest.Update(d, n);
        out += n;
        return true;
    }, limits);
    const std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
    const bool ok = decoder.Feed(data, split) && decoder.Feed(data + split, size - split) && decoder.Finish();
    Check(out <= limits.maxOutputBytes);
    Check(ok == decoder.Error().empty());
    const auto streamed = digest.Final();
    const auto declared = hotshell::PatchResultSize(data, size);
    if (declared && *declared <= limits.maxOutputBytes) {
        std::vector<std::uint8_t> room(static_cast<std::size_t>(*declared));
        hotshell::PatchDecoder into(base, std::span<std::uint8_t>(room), limits);
        const bool intoOk = into.Feed(data, size - split) && into.Feed(data + size - split, split) && into.Finish();
        Check(intoOk == into.Error().empty());
        if (intoOk) {
            Check(ok && out == room.size());
            Check(engine::Sha256::Of(room.data(), room.size()) == streamed);
        }
    }
    if (const auto header = hotshell::ParseByteDiffHeader(data, size)) {
        Check(out <= header->resultSize);
        if (ok) {
            Check(out == header->resultSize);
            Check(std::memcmp(streamed.data(), header->resultSha256, 32) == 0);
        }
    }
    return 0;
}
