// Both patch methods, made and applied through the one decoder the download uses.
#include <gtest/gtest.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string_view>

#include "Engine/IO/Digest.h"
#include "Engine/Code/ModuleImage.h"
#include "MainScripts/Update/BranchFilter.h"
#include "MainScripts/Update/BuiltModule.h"
#include "MainScripts/Update/ByteDiffPatch.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/PatchDecoder.h"
#include "Tests/Support/TempDir.h"

using namespace hotshell;
using testing_support::ReadBytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes ServedSample(const char* tag) {
    Bytes b = ReadBytes(std::string(HS_TEST_MODULE_DIR) + "/libsample_vantrel_" + tag + ".so");
    ApplyDisguise(b, +1);
    return b;
}

Bytes Make(PatchMethod method, const Bytes& base, const Bytes& target) {
    std::string error;
    auto patch = MakePatch(method, base.data(), base.size(), target.data(), target.size(), &error);
    EXPECT_TRUE(patch) << PatchMethodName(method) << ": " << error;
    return patch.value_or(Bytes{});
}

struct Outcome {
    bool ok = false;
    std::string error;
    Bytes output;
};

Outcome Apply(const Bytes& base, const Bytes& patch, std::size_t piece = SIZE_MAX, PatchLimits limits = {}) {
    Outcome o;
    const PatchBase view = PatchBase::View(base.data(), base.size());
    PatchDecoder decoder(view, [&](const std::uint8_t* d, std::size_t n, std::string*) {
        o.output.insert(o.output.end(), d, d + n);
        return true;
    }, limits);
    bool ok = true;
    for (std::size_t at = 0; ok && at < patch.size(); at += piece)
        ok = decoder.Feed(patch.data() + at, std::min(piece, patch.size() - at));
    o.ok = ok && decoder.Finish();
    o.error = decoder.Error();
    EXPECT_EQ(o.ok, o.error.empty()) << o.error;
    EXPECT_EQ(decoder.OutputBytes(), o.output.size());
    return o;
}

// The sample module with its executable bytes cut into pieces at 4 KiB marks and the pieces put in
// another order: what a build that reorders functions looks like to a differ.
Bytes Reordered(const Bytes& module, unsigned seed) {
    std::vector<Bytes> pieces;
    for (std::size_t at = 0; at < module.size(); at += 4096)
        pieces.emplace_back(module.begin() + static_cast<long>(at),
                            module.begin() + static_cast<long>(std::min(module.size(), at + 4096)));
    std::mt19937 rng(seed);
    std::shuffle(pieces.begin() + 1, pieces.end(), rng);
    Bytes out;
    for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Into memory of the size the patch declares, as the download decodes into the module's memory file.
Outcome ApplyInto(const Bytes& base, const Bytes& patch, std::optional<std::size_t> room = std::nullopt) {
    Outcome o;
    const PatchBase view = PatchBase::View(base.data(), base.size());
    o.output.resize(room.value_or(PatchResultSize(patch.data(), patch.size()).value_or(0)));
    PatchDecoder decoder(view, std::span<std::uint8_t>(o.output), {});
    o.ok = decoder.Feed(patch.data(), patch.size()) && decoder.Finish();
    o.error = decoder.Error();
    EXPECT_EQ(o.ok, o.error.empty()) << o.error;
    return o;
}

constexpr PatchMethod kByteDiffMethods[] = {PatchMethod::ByteDiff, PatchMethod::InPlace};

struct Pair {
    const char* name;
    Bytes base, target;
};

std::vector<Pair> Pairs() {
    const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
    Bytes oneByte = v1;
    oneByte[v1.size() / 2] ^= 0x01;
    Bytes appended = v1;
    appended.insert(appended.end(), v2.begin(), v2.begin() + 5000);
    const Bytes truncated(v1.begin(), v1.begin() + static_cast<long>(v1.size() * 2 / 3));
    return {
        {"empty to empty", {}, {}},
        {"empty to the module", {}, v1},
        {"the module to empty", v1, {}},
        {"identical", v1, v1},
        {"one byte", v1, oneByte},
        {"appended", v1, appended},
        {"truncated", v1, truncated},
        {"reordered functions", v1, Reordered(v1, 3)},
        {"one function changed", v1, v2},
        {"one byte to one byte", {7}, {9}},
    };
}

}  // namespace

TEST(PatchMethods, EveryMethodRoundTripsEveryPairInPiecesOfAnySize) {
    for (const Pair& pair : Pairs()) {
        for (const PatchMethod method : kPatchMethods) {
            SCOPED_TRACE(std::string(pair.name) + " by " + std::string(PatchMethodName(method)));
            const Bytes patch = Make(method, pair.base, pair.target);
            EXPECT_EQ(PatchMethodOf(patch.data(), patch.size()), method);
            for (std::size_t piece : {std::size_t(1), std::size_t(13), std::size_t(4096), SIZE_MAX}) {
                const Outcome o = Apply(pair.base, patch, piece);
                ASSERT_TRUE(o.ok) << o.error;
                ASSERT_EQ(o.output, pair.target) << "pieces of " << piece;
            }
            const Outcome into = ApplyInto(pair.base, patch);
            ASSERT_TRUE(into.ok) << into.error;
            ASSERT_EQ(into.output, pair.target);
            // Memory of another size than the result: refused, never written past.
            EXPECT_FALSE(ApplyInto(pair.base, patch, pair.target.size() + 1).ok);
            if (!pair.target.empty()) {
                EXPECT_FALSE(ApplyInto(pair.base, patch, pair.target.size() - 1).ok);
            }
        }
    }
}

// Patches of the formats first published (1: three streams; 2: in place) still apply, in pieces
// and into memory; the newest format is smaller by its frames' magic numbers at least.
TEST(PatchMethods, PatchesOfTheFirstPublishedFormatsStillApply) {
    for (const Pair& pair : Pairs()) {
        const std::string_view name = pair.name;
        if (name != "empty to empty" && name != "the module to empty" && name != "one byte" &&
            name != "one function changed")
            continue;
        for (const int method : {1, 2}) {
            SCOPED_TRACE(std::string(pair.name) + ", format " + std::to_string(method));
            ByteDiffMakeOptions options;  // the filters are the same in every format: not tried here
            options.filter = options.moves = ByteDiffMakeOptions::Filter::Off;
            options.method = method;
            options.format = method;
            std::string error;
            const auto patch = MakeByteDiffPatch(pair.base.data(), pair.base.size(), pair.target.data(),
                                                 pair.target.size(), &error, options);
            ASSERT_TRUE(patch) << error;
            EXPECT_EQ(ParseByteDiffHeader(patch->data(), patch->size())->format, method);
            for (std::size_t piece : {std::size_t(13), SIZE_MAX}) {
                const Outcome o = Apply(pair.base, *patch, piece);
                ASSERT_TRUE(o.ok) << o.error;
                ASSERT_EQ(o.output, pair.target) << "pieces of " << piece;
            }
            const Outcome into = ApplyInto(pair.base, *patch);
            ASSERT_TRUE(into.ok) << into.error;
            ASSERT_EQ(into.output, pair.target);
            options.format = 3;
            const auto newest = MakeByteDiffPatch(pair.base.data(), pair.base.size(), pair.target.data(),
                                                  pair.target.size(), &error, options);
            ASSERT_TRUE(newest) << error;
            if (!pair.target.empty()) {
                EXPECT_LE(newest->size() + 4, patch->size());
            }
        }
    }
}

// With the branch filter forced on and off: both round-trip, and the header says which was used.
TEST(PatchMethods, ByteDifferencesRoundTripWithAndWithoutTheBranchFilter) {
    using Filter = ByteDiffMakeOptions::Filter;
    for (const Pair& pair : Pairs()) {
        for (const Filter filter : {Filter::On, Filter::Off}) {
            SCOPED_TRACE(std::string(pair.name) + (filter == Filter::On ? " filtered" : " plain"));
            ByteDiffMakeOptions options;
            options.filter = filter;
            std::string error;
            const auto patch = MakeByteDiffPatch(pair.base.data(), pair.base.size(), pair.target.data(),
                                                 pair.target.size(), &error, options);
            ASSERT_TRUE(patch) << error;
            const bool code = !X86CodeRanges(pair.base.data(), pair.base.size()).empty() &&
                              !X86CodeRanges(pair.target.data(), pair.target.size()).empty();
            EXPECT_EQ(ParseByteDiffHeader(patch->data(), patch->size())->filter,
                      filter == Filter::On && code ? kByteDiffFilterX86 : 0);
            for (std::size_t piece : {std::size_t(1), std::size_t(4096), SIZE_MAX}) {
                const Outcome o = Apply(pair.base, *patch, piece);
                ASSERT_TRUE(o.ok) << o.error;
                ASSERT_EQ(o.output, pair.target) << "pieces of " << piece;
            }
        }
    }
}

// With the address moves forced on (alone or with the branch filter) and off: every pair
// round-trips, the header says which was used, and moves are used only where symbols moved.
TEST(PatchMethods, ByteDifferencesRoundTripWithAndWithoutAddressMoves) {
    using Filter = ByteDiffMakeOptions::Filter;
    bool movedSomewhere = false;
    std::vector<Pair> pairs;
    for (Pair& p : Pairs())
        for (const char* name : {"empty to the module", "the module to empty", "one byte", "truncated", "one function changed"})
            if (std::string_view(p.name) == name) pairs.push_back(std::move(p));
    // Two modules whose code differs, so that functions and data move.
    const auto module = [](const char* name) {
        Bytes b = ReadBytes(std::string(HS_TEST_MODULE_DIR) + "/libtest_module_" + name + ".so");
        ApplyDisguise(b, +1);
        return b;
    };
    pairs.push_back({"symbols moved", module("crash_v1_0_1"), module("hang_v1_0_1")});
    for (const Pair& pair : pairs) {
        const bool moved = !SymbolMoves(pair.base.data(), pair.base.size(), pair.target.data(), pair.target.size()).empty() &&
                           !X86CodeRanges(pair.base.data(), pair.base.size()).empty() &&
                           !X86CodeRanges(pair.target.data(), pair.target.size()).empty();
        movedSomewhere |= moved;
        for (const Filter branches : {Filter::On, Filter::Off})
            for (const Filter moves : {Filter::On, Filter::Off}) {
                SCOPED_TRACE(std::string(pair.name) + (branches == Filter::On ? " branches" : "") +
                             (moves == Filter::On ? " moves" : ""));
                ByteDiffMakeOptions options;
                options.filter = branches;
                options.moves = moves;
                std::string error;
                const auto patch = MakeByteDiffPatch(pair.base.data(), pair.base.size(), pair.target.data(),
                                                     pair.target.size(), &error, options);
                ASSERT_TRUE(patch) << error;
                const std::uint8_t filter = ParseByteDiffHeader(patch->data(), patch->size())->filter;
                EXPECT_EQ((filter & kByteDiffFilterMoves) != 0, moves == Filter::On && moved);
                for (std::size_t piece : {std::size_t(13), SIZE_MAX}) {
                    const Outcome o = Apply(pair.base, *patch, piece);
                    ASSERT_TRUE(o.ok) << o.error;
                    ASSERT_EQ(o.output, pair.target) << "pieces of " << piece;
                }
            }
    }
#if defined(__OPTIMIZE__)
    // Unoptimized (the sanitizer build), the two test modules lay their functions out alike.
    EXPECT_TRUE(movedSomewhere) << "no pair of the table has symbols that moved";
#endif
}

// Rewriting addresses a chunk at a time (as applying reads the base) gives what rewriting each
// stretch between code ranges whole gives (as the maker rewrites it), and the moves read back as
// written; a list cut short or with bytes after it is refused.
TEST(AddressMoves, ChunkwiseRewritingMatchesTheWholeAndTheListReadsBack) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 40; ++round) {
        const std::size_t size = 1 + rng() % (300 << 10);
        Bytes bytes(size);
        std::vector<AddressMove> moves;
        std::uint64_t at = rng() % 4096;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 20); k < n; ++k) {
            const std::uint64_t length = 1 + rng() % 5000;
            moves.push_back({at, length, static_cast<std::int64_t>(rng() % 20001) - 10000});
            at += length + rng() % 3000;
        }
        // Values in and out of the moves, at every alignment.
        for (std::size_t i = 0; i + 8 <= size; i += 1 + rng() % 12) {
            const std::uint64_t v = rng() % 2 ? rng() % (at + 100) : rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::vector<CodeRange> code;
        for (std::uint64_t from = rng() % 70000; from + 10 < size && code.size() < 4; from += 80000 + rng() % 50000)
            code.push_back({from, std::min<std::uint64_t>(size - from, 1 + rng() % 70000), 0});
        Bytes whole = bytes;
        MoveImageAddresses(whole.data(), whole.size(), code, moves);
        // A patch with these moves and code ranges, from these bytes to the rewritten ones, must
        // make exactly the rewritten bytes when applied chunk by chunk: nothing else differs.
        std::vector<std::uint8_t> table;
        PutAddressMoves(table, moves);
        const auto back = ReadAddressMoves(table.data(), table.size());
        ASSERT_TRUE(back);
        ASSERT_EQ(back->size(), moves.size());
        for (std::size_t k = 0; k < moves.size(); ++k) {
            EXPECT_EQ((*back)[k].start, moves[k].start);
            EXPECT_EQ((*back)[k].length, moves[k].length);
            EXPECT_EQ((*back)[k].delta, moves[k].delta);
        }
        EXPECT_FALSE(ReadAddressMoves(table.data(), table.size() - 1));
        table.push_back(0);
        EXPECT_FALSE(ReadAddressMoves(table.data(), table.size()));
        Bytes chunkwise = bytes;
        std::uint64_t from = 0;
        for (std::size_t k = 0; k <= code.size(); ++k) {
            const std::uint64_t to = k < code.size() ? code[k].offset : size;
            for (std::uint64_t c = from; c < to;) {
                const std::uint64_t end = std::min<std::uint64_t>(to, (c / kBranchFilterChunk + 1) * kBranchFilterChunk);
                MoveAddresses(chunkwise.data() + c, static_cast<std::size_t>(end - c), c, moves);
                c = end;
            }
            if (k < code.size()) from = code[k].offset + code[k].length;
        }
        ASSERT_EQ(chunkwise, whole) << "round " << round;
    }
}

// The rewrite undone gives back every byte, whatever the bytes and wherever the ranges lie.
TEST(BranchFilter, UndoingTheRewriteGivesBackTheBytes) {
    std::mt19937 rng(64);
    const Bytes v1 = ServedSample("v1");
    const auto ranges = X86CodeRanges(v1.data(), v1.size());
    ASSERT_FALSE(ranges.empty());
    Bytes image = v1;
    FilterImage(image.data(), image.size(), ranges, true);
    EXPECT_NE(image, v1);
    FilterImage(image.data(), image.size(), ranges, false);
    EXPECT_EQ(image, v1);
    for (int round = 0; round < 200; ++round) {
        // Bytes dense in the opcodes the rewrite looks for.
        Bytes bytes(1 + rng() % 200000);
        const std::uint8_t common[] = {0xE8, 0xE9, 0x8B, 0x05, 0x0D, 0x8D, 0x0F, 0x85, 0xFF, 0x15};
        for (auto& b : bytes) b = rng() % 2 ? common[rng() % sizeof common] : static_cast<std::uint8_t>(rng());
        std::vector<CodeRange> list;
        for (std::uint64_t at = rng() % 5000; at < bytes.size() && list.size() < kMaxCodeRanges;) {
            const std::uint64_t length = std::min<std::uint64_t>(bytes.size() - at, 1 + rng() % 150000);
            list.push_back({at, length, rng()});
            at += length + rng() % 3000;
        }
        Bytes filtered = bytes;
        FilterImage(filtered.data(), filtered.size(), list, true);
        FilterImage(filtered.data(), filtered.size(), list, false);
        ASSERT_EQ(filtered, bytes) << "round " << round;
        // And the ranges go through a patch's header unchanged.
        Bytes coded;
        PutCodeRanges(coded, list);
        std::size_t at = 0;
        const auto back = ReadCodeRanges(coded.data(), coded.size(), at, bytes.size());
        ASSERT_TRUE(back);
        ASSERT_EQ(back->size(), list.size());
        for (std::size_t k = 0; k < list.size(); ++k)
            EXPECT_TRUE((*back)[k].offset == list[k].offset && (*back)[k].length == list[k].length &&
                        (*back)[k].address == list[k].address);
        // A list that reaches past the file is refused.
        if (!list.empty()) {
            at = 0;
            EXPECT_FALSE(ReadCodeRanges(coded.data(), coded.size(), at, list.back().offset + list.back().length - 1));
        }
    }
}

TEST(PatchMethods, ByteDifferencesAreSmallForSmallChanges) {
    for (const PatchMethod method : kByteDiffMethods)
        for (const Pair& pair : Pairs()) {
            if (pair.base.size() < 1000 || pair.target.size() < 1000) continue;
            SCOPED_TRACE(std::string(pair.name) + " by " + std::string(PatchMethodName(method)));
            const Bytes patch = Make(method, pair.base, pair.target);
            EXPECT_LT(patch.size(), pair.target.size() / 10);
        }
}

// A model of editing a module: random inserts, deletes, changed bytes, moved and copied blocks, over
// data larger than a segment, each pair made and applied in random pieces.
TEST(PatchMethods, ByteDifferencesRoundTripRandomEditsAcrossSegments) {
    std::mt19937 rng(29);
    const Bytes v1 = ServedSample("v1");
    for (int round = 0; round < 6; ++round) {
        Bytes base;
        while (base.size() < (round < 3 ? std::size_t(3) << 20 : std::size_t(200) << 10)) {
            const std::size_t at = rng() % v1.size(), n = std::min<std::size_t>(v1.size() - at, 1 + rng() % 65536);
            base.insert(base.end(), v1.begin() + static_cast<long>(at), v1.begin() + static_cast<long>(at + n));
        }
        Bytes target = base;
        for (int edit = 0; edit < 40; ++edit) {
            const std::size_t at = rng() % (target.size() + 1), n = 1 + rng() % 3000;
            switch (rng() % 5) {
            case 0:  // new bytes
                for (std::size_t i = 0; i < n; ++i) target.insert(target.begin() + static_cast<long>(at), std::uint8_t(rng()));
                break;
            case 1:  // cut
                target.erase(target.begin() + static_cast<long>(at),
                             target.begin() + static_cast<long>(std::min(target.size(), at + n)));
                break;
            case 2:  // scattered changed bytes (addresses that moved)
                for (std::size_t i = at; i < std::min(target.size(), at + n); i += 1 + rng() % 40)
                    target[i] = static_cast<std::uint8_t>(target[i] + 1 + rng() % 255);
                break;
            default: {  // a block copied from elsewhere
                const std::size_t from = rng() % target.size(), m = std::min(n, target.size() - from);
                const Bytes block(target.begin() + static_cast<long>(from), target.begin() + static_cast<long>(from + m));
                target.insert(target.begin() + static_cast<long>(at), block.begin(), block.end());
            }
            }
        }
        for (const PatchMethod method : kByteDiffMethods) {
            SCOPED_TRACE("round " + std::to_string(round) + " by " + std::string(PatchMethodName(method)));
            const Bytes patch = Make(method, base, target);
            const Outcome o = Apply(base, patch, 1 + rng() % 100000);
            ASSERT_TRUE(o.ok) << o.error;
            ASSERT_TRUE(o.output == target);
            EXPECT_LT(patch.size(), target.size() / 4);
        }
    }
}

TEST(PatchMethods, AByteDifferencePatchForAnotherBaseFailsByItsDigest) {
    for (const PatchMethod method : kByteDiffMethods) {
        SCOPED_TRACE(PatchMethodName(method));
        const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
        const Bytes patch = Make(method, v1, v2);
        // Same length, one byte off, wherever it is: refused, even where the patch never reads it.
        for (std::size_t at : {std::size_t(0), std::size_t(100), v1.size() / 2, v1.size() - 1}) {
            Bytes off = v1;
            off[at] ^= 0x10;
            const Outcome o = Apply(off, patch, 4096);
            EXPECT_FALSE(o.ok) << "byte " << at;
            EXPECT_NE(o.error.find("another base"), std::string::npos) << o.error;
        }
        const Outcome shorter = Apply(Bytes(v1.begin(), v1.end() - 1), patch);
        EXPECT_NE(shorter.error.find("for a base of"), std::string::npos) << shorter.error;
        EXPECT_TRUE(shorter.output.empty());
        EXPECT_FALSE(Apply({}, patch).ok);
    }
}

TEST(PatchMethods, TamperedTruncatedAndForeignByteDifferencePatchesFailCleanly) {
    for (const PatchMethod method : kByteDiffMethods) {
        SCOPED_TRACE(PatchMethodName(method));
        const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
        const Bytes patch = Make(method, v1, v2);
        ASSERT_TRUE(Apply(v1, patch).ok);
        // Bytes flipped anywhere (every byte of the header and the first segment's varints, a few
        // hundred elsewhere): no different result ever passes, and none grows past what the header
        // declares.
        std::mt19937 rng(5);
        for (std::size_t i = 0; i < 400; ++i) {
            const std::size_t at = i < 100 ? std::min(i, patch.size() - 1) : rng() % patch.size();
            Bytes bad = patch;
            bad[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            const Outcome o = Apply(v1, bad, 512);
            if (o.ok) {
                EXPECT_EQ(o.output, v2) << "flip at " << at;
            }
            EXPECT_LE(o.output.size(), v2.size() + (std::size_t(256) << 10)) << "flip at " << at;
        }
        // Flips in the result's digest and in the declared sizes are always refused.
        for (std::size_t at : {std::size_t(8), std::size_t(16), std::size_t(56), std::size_t(87)}) {
            Bytes bad = patch;
            bad[at] ^= 0x01;
            EXPECT_FALSE(Apply(v1, bad).ok) << "flip at " << at;
        }
        for (std::size_t keep : {std::size_t(0), std::size_t(3), std::size_t(4), std::size_t(50), kByteDiffHeaderBytes,
                                 kByteDiffHeaderBytes + 3, patch.size() / 2, patch.size() - 1}) {
            EXPECT_FALSE(Apply(v1, Bytes(patch.begin(), patch.begin() + static_cast<long>(keep))).ok) << "kept " << keep;
        }
        Bytes longer = patch;
        longer.push_back(0);
        EXPECT_NE(Apply(v1, longer).error.find("after its end"), std::string::npos);
        Bytes otherFormat = patch;
        otherFormat[4] ^= 3;  // 1 and 2 swapped: a format with the other's method
        EXPECT_NE(Apply(v1, otherFormat).error.find("not one this shell applies"), std::string::npos);
        const std::string html = "<html>404 Not Found</html>";
        EXPECT_NE(Apply(v1, Bytes(html.begin(), html.end())).error.find("not a patch"), std::string::npos);
        EXPECT_EQ(Apply(v1, {}).error, "the patch is empty");
    }
}

TEST(PatchMethods, AByteDifferencePatchKeepsToTheDeclaredSizeAndTheLimits) {
    for (const PatchMethod method : kByteDiffMethods) {
        SCOPED_TRACE(PatchMethodName(method));
        const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
        const Bytes patch = Make(method, v1, v2);
        PatchLimits limits;
        limits.maxOutputBytes = v2.size() - 1;
        const Outcome announced = Apply(v1, patch, SIZE_MAX, limits);
        EXPECT_NE(announced.error.find("more than the limit"), std::string::npos) << announced.error;
        EXPECT_TRUE(announced.output.empty());
        limits = {};
        limits.maxPatchBytes = patch.size() - 1;
        EXPECT_NE(Apply(v1, patch, 1024, limits).error.find("larger than the limit"), std::string::npos);

        // A header that declares less than the entries make: stopped at the declared size.
        Bytes lying = patch;
        const std::uint64_t declared = v2.size() / 2;
        for (int i = 0; i < 8; ++i) lying[16 + i] = static_cast<std::uint8_t>(declared >> (8 * i));
        const Outcome o = Apply(v1, lying, 4096);
        EXPECT_FALSE(o.ok);
        EXPECT_NE(o.error.find("grows past"), std::string::npos) << o.error;
        EXPECT_LE(o.output.size(), declared);
    }
}

TEST(PatchMethods, AnOutputThatFailsStopsTheByteDifferenceDecoderWithItsReason) {
    for (const PatchMethod method : kByteDiffMethods) {
        SCOPED_TRACE(PatchMethodName(method));
        const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
        const Bytes patch = Make(method, v1, v2);
        const PatchBase base = PatchBase::View(v1.data(), v1.size());
        std::string error;
        EXPECT_FALSE(ApplyPatch(base, patch.data(), patch.size(), [](const std::uint8_t*, std::size_t, std::string* why) {
            *why = "disk full";
            return false;
        }, {}, &error));
        EXPECT_EQ(error, "disk full");
        EXPECT_FALSE(ApplyPatch(base, patch.data(), patch.size(), [](const std::uint8_t*, std::size_t, std::string*) -> bool {
            throw std::runtime_error("sink threw");
        }, {}, &error));
        EXPECT_EQ(error, "sink threw");
    }
}

TEST(PatchMethods, MethodNamesParseBack) {
    for (const PatchMethod m : kPatchMethods) EXPECT_EQ(ParsePatchMethod(PatchMethodName(m)), m);
    EXPECT_FALSE(ParsePatchMethod("bsdiff"));
    EXPECT_FALSE(ParsePatchMethod(""));
}

// Two builds of one source against SDKs in different folders patch to nothing only when no
// folder goes into the module: the game-module helper writes no run path.
TEST(PatchMethods, GameModulesCarryNoRunPath) {
    for (const char* name : {"libsample_vantrel_v1.so", "libtest_module_v1_0_0.so"}) {
        SCOPED_TRACE(name);
        const Bytes m = ReadBytes(std::string(HS_TEST_MODULE_DIR) + "/" + name);
        ASSERT_GE(m.size(), sizeof(Elf64_Ehdr));
        Elf64_Ehdr eh;
        std::memcpy(&eh, m.data(), sizeof eh);
        bool sawDynamic = false;
        for (int k = 0; k < eh.e_phnum; ++k) {
            Elf64_Phdr ph;
            std::memcpy(&ph, m.data() + eh.e_phoff + k * sizeof ph, sizeof ph);
            if (ph.p_type != PT_DYNAMIC) continue;
            sawDynamic = true;
            for (std::size_t at = ph.p_offset; at + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz; at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn d;
                std::memcpy(&d, m.data() + at, sizeof d);
                EXPECT_NE(d.d_tag, DT_RUNPATH);
                EXPECT_NE(d.d_tag, DT_RPATH);
            }
        }
        EXPECT_TRUE(sawDynamic);
    }
}

// The module a patch built in memory is loaded from there only while the kept file is the one
// written from it: replaced since, the boot reads the file instead.
TEST(PatchMethods, ABuiltModuleIsTakenOnlyForTheVeryFileWrittenFromIt) {
    testing_support::TempDir dir;
    const std::string kept = (dir / "kept.bytes").string();
    const auto write = [&](const std::string& text) { std::ofstream(kept, std::ios::binary) << text; };
    const auto offer = [&] {
        auto image = engine::code::ModuleImage::FromBytes(std::vector<std::uint8_t>{1, 2, 3});
        OfferBuiltModule({kept, *engine::code::IdentityOf(kept), std::move(*image), 3, {}});
    };
    write("one");
    offer();
    EXPECT_FALSE(TakeBuiltModule(kept + ".other"));
    EXPECT_FALSE(TakeBuiltModule(kept)) << "a take for another path empties the slot";
    offer();
    const auto taken = TakeBuiltModule(kept);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->image.size(), 3u);
    EXPECT_FALSE(TakeBuiltModule(kept));
    offer();
    std::ofstream(kept + ".new", std::ios::binary) << "two";  // the same size, another file
    std::filesystem::rename(kept + ".new", kept);
    EXPECT_FALSE(TakeBuiltModule(kept));
}
