#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <random>

#include "MainScripts/Update/ModuleFiles.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ModulePatch.h"
#include "Tests/Support/HostilePatch.h"
#include "Tests/Support/TempDir.h"

using namespace hotshell;
using testing_support::ReadBytes;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The sample game's module as the content server serves it, in its two builds.
Bytes ServedSample(const char* tag) {
    // The disguise goes on before anything is compared, so patches are made and applied over the
    // served form of the bytes, not over the .so as built.
    Bytes b = ReadBytes(std::string(HS_TEST_MODULE_DIR) + "/libsample_vantrel_" + tag + ".so");
    ApplyDisguise(b, +1);
    return b;
}

// A fixed seed gives the same bytes in each run. Noise hardly compresses by itself, so a small
// patch between two such buffers has to come from copying out of the base.
Bytes Random(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A failed build of the patch is recorded without ending the test, and the caller goes on with an
// empty patch, which the decoder then refuses.
Bytes MakePatch(const Bytes& base, const Bytes& target) {
    std::string error;
    auto patch = MakeModulePatch(base.data(), base.size(), target.data(), target.size(), &error);
    EXPECT_TRUE(patch) << error;
    return patch.value_or(Bytes{});
}

// When ok is false, output still holds the bytes that were delivered before the failure, so tests
// can check how far the decoder got.
struct Outcome {
    bool ok = false;
    std::string error;
    Bytes output;
};

// Feeds `patch` in pieces of `piece` bytes and collects what comes out.
Outcome Apply(const PatchBase& base, const Bytes& patch, std::size_t piece = SIZE_MAX, PatchLimits limits = {}) {
    Outcome o;
    ModulePatchDecoder decoder(base, [&](const std::uint8_t* d, std::size_t n, std::string*) {
        o.output.insert(o.output.end(), d, d + n);
        return true;
    }, limits);
    bool ok = true;
    // With 20 bytes and pieces of 7 the decoder gets 7, 7 and 6. With the default SIZE_MAX the
    // first piece is the whole patch, and at then becomes SIZE_MAX, which ends the loop. An empty
    // patch never reaches Feed, so Finish alone has to refuse it.
    for (std::size_t at = 0; ok && at < patch.size(); at += piece)
        ok = decoder.Feed(patch.data() + at, std::min(piece, patch.size() - at));
    // Finish runs only if each piece was taken; it is where a patch that stops too early shows up.
    o.ok = ok && decoder.Finish();
    o.error = decoder.Error();
    // The two ways of reporting have to agree in every test that comes through here: a refusal
    // carries a message, and a success leaves none.
    EXPECT_EQ(o.ok, o.error.empty()) << o.error;
    EXPECT_EQ(decoder.OutputBytes(), o.output.size());
    return o;
}

}  // namespace

// The target version names the folder and the source version names the file, so a client that
// knows both can work out the path without asking for a list.
TEST(ModulePatchPath, FollowsFromTheTwoVersionsAloneAndRefusesUnsafeParts) {
    EXPECT_EQ(ModulePatchPath("vantrel", "1.0.0", "1.0.1"), "table/vantrel.1.0.1.from/1.0.0.patch");
    EXPECT_EQ(ModulePatchPath("vantrel", "1.0.0-rc1", "1.0.0"), "table/vantrel.1.0.0.from/1.0.0-rc1.patch");
    // Versions with '-' or '.' in them cannot make two pairs meet at one path.
    EXPECT_NE(ModulePatchPath("vantrel", "1-2", "3"), ModulePatchPath("vantrel", "1", "2-3"));
    // Joined by a dot alone, both pairs would read 1.2.3. Here they become
    // vantrel.3.from/1.2.patch and vantrel.2.3.from/1.patch.
    EXPECT_NE(ModulePatchPath("vantrel", "1.2", "3"), ModulePatchPath("vantrel", "1", "2.3"));
    // A version of exactly the greatest length is accepted; the last case below adds one character
    // and is refused.
    const std::string longest(kMaxCodeVersionLength, '7');
    EXPECT_TRUE(ModulePatchPath("vantrel", longest, "1"));
    struct Case {
        const char* module;
        std::string from, to;
    };
    // No path exists for two equal versions, for an empty part, for a part with a slash, two dots
    // in a row, white space, a percent sign or non-ASCII text, or for a bad module name.
    for (const Case& c : {Case{"vantrel", "1.0.0", "1.0.0"}, Case{"vantrel", "", "1.0.1"}, Case{"vantrel", "1.0.0", ""},
                          Case{"vantrel", "../1", "2"}, Case{"vantrel", "1", "a/b"}, Case{"vantrel", "1..2", "3"},
                          Case{"vantrel", "1 ", "2"}, Case{"vantrel", "1\n", "2"}, Case{"vantrel", "1%2F", "2"},
                          Case{"vantrel", "1", "版本"}, Case{"", "1", "2"}, Case{"../x", "1", "2"},
                          Case{"vantrel", longest + "7", "1"}})
        EXPECT_FALSE(ModulePatchPath(c.module, c.from, c.to)) << c.module << " " << c.from << " -> " << c.to;
}

// A version patches are made for is always a code version: the patch rule only narrows the
// version rule, to what a URL path and a file name take unescaped. Others are simply not patched.
TEST(ModulePatchPath, PatchedVersionsAreCodeVersionsWithPlainCharacters) {
    // Both length limits are tried on each side of the edge: 128 characters pass both rules, 129
    // and 256 pass only the version rule, and 257 pass neither. No row is patched without being a
    // code version.
    struct Case {
        std::string version;
        bool codeVersion, patched;
    } cases[] = {
        {"1.0.1", true, true},          {"1.0.0-rc_1", true, true},
        {std::string(128, '7'), true, true}, {std::string(129, '7'), true, false},
        {std::string(256, '7'), true, false}, {std::string(257, '7'), false, false},
        {"1..2", true, false},          {"1 2", true, false},
        {"1+build.5", true, false},     {"1%2F", true, false},
        {"~1", true, false},            {"版本", true, false},
        {"", false, false},             {".", false, false},
        {"..", false, false},           {"a/b", false, false},
        {"a\\b", false, false},         {"1\n", false, false},
        {"1\x7f", false, false},        {std::string("1\0", 2), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // CodeVersionProblem answers with a text, and an empty one means the version is accepted.
        EXPECT_EQ(hotshell::CodeVersionProblem(c.version).empty(), c.codeVersion);
        EXPECT_EQ(hotshell::IsSafeCodeVersion(c.version), c.patched);
    }
    // Random text over the characters either rule cares about: never patched unless a code version.
    std::mt19937 rng(18);
    // The zero byte is added separately because building a string from a literal stops at the
    // first zero. The last three bytes of the literal are one UTF-8 character, and since bytes are
    // drawn singly, broken sequences are tried too.
    const std::string alphabet = std::string("19az.-_/\\ +%~\n\x7f\xe7\x89\x88") + '\0';
    for (int i = 0; i < 5000; ++i) {
        // Lengths run from 0 to 7, so the empty version comes up as well.
        std::string v(rng() % 8, ' ');
        for (char& ch : v) ch = alphabet[rng() % alphabet.size()];
        if (hotshell::IsSafeCodeVersion(v)) {
            EXPECT_EQ(hotshell::CodeVersionProblem(v), "") << v;
        }
    }
}

TEST(ModulePatch, RoundTripsTheSampleGameBuildsInPiecesOfAnySize) {
    const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
    // If the two builds were equal, the round trip would prove nothing about patching.
    ASSERT_NE(v1, v2);
    for (const auto& [from, to] : {std::pair{&v1, &v2}, std::pair{&v2, &v1}}) {
        const Bytes patch = MakePatch(*from, *to);
        // Staying below 5 percent of the target shows that the patch copies from the base instead
        // of carrying the module itself.
        EXPECT_LT(patch.size(), to->size() / 20);
        const PatchBase base = PatchBase::View(from->data(), from->size());
        // Pieces of one byte split each multi-byte header field across calls, so the decoder has
        // to keep its state between them.
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(65536), SIZE_MAX}) {
            const Outcome o = Apply(base, patch, piece);
            ASSERT_TRUE(o.ok) << o.error;
            EXPECT_EQ(o.output, *to) << "pieces of " << piece;
        }
    }
}

TEST(ModulePatch, PatchesFromTheBytesBeforeAKeptModulesTrailerIntoAFile) {
    TempDir dir;
    const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
    const Bytes patch = MakePatch(v1, v2);
    // A kept module carries its trailer after the served bytes.
    Bytes kept = v1;
    // MapFile below is told to take v1.size() bytes, so these 80 lie outside the base and cannot
    // affect the result.
    kept.insert(kept.end(), 80, 0xAB);
    dir.Write("kept.bytes", std::string(kept.begin(), kept.end()));
    std::string error;
    auto base = PatchBase::MapFile((dir / "kept.bytes").string(), v1.size(), &error);
    ASSERT_TRUE(base) << error;
    // O_EXCL makes the open fail if the file is already there, so what is read back below was
    // written by this run.
    const int fd = ::open((dir / "partial").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ApplyModulePatch(*base, patch.data(), patch.size(), WriteToFd(fd), {}, &error)) << error;
    ::close(fd);
    EXPECT_EQ(ReadBytes(dir / "partial"), v2);

    // The whole file, trailer and all, is another base: the patch does not fit it.
    auto whole = PatchBase::MapFile((dir / "kept.bytes").string(), std::nullopt, &error);
    // Without a length MapFile takes the file to its end. Copies in a patch reach back from the
    // end of the base, so 80 more bytes there shift what each of them finds.
    ASSERT_TRUE(whole) << error;
    EXPECT_FALSE(Apply(*whole, patch).ok);
}

TEST(ModulePatch, MapFileRefusesLinksFoldersMissingFilesAndShortFiles) {
    TempDir dir;
    dir.Write("m.bytes", "module");
    std::filesystem::create_symlink(dir / "m.bytes", dir / "link.bytes");
    std::string error;
    // The link is refused although it points to a regular file that could be read.
    EXPECT_FALSE(PatchBase::MapFile((dir / "link.bytes").string(), std::nullopt, &error));
    EXPECT_FALSE(PatchBase::MapFile(dir.str(), std::nullopt, &error));
    EXPECT_FALSE(PatchBase::MapFile((dir / "none").string(), std::nullopt, &error));
    // The file has 6 bytes and 7 are asked for. A shorter base must not be handed out silently, as
    // the patch would then fail later with a less useful reason.
    EXPECT_FALSE(PatchBase::MapFile((dir / "m.bytes").string(), 7, &error));
    EXPECT_NE(error.find("fewer"), std::string::npos) << error;
    // Zero is a valid length and gives an empty base, not an error.
    auto empty = PatchBase::MapFile((dir / "m.bytes").string(), 0, &error);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);
}

TEST(ModulePatch, AWrongBaseFailsCleanly) {
    const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
    const Bytes patch = MakePatch(v1, v2);
    const Bytes other = ReadBytes(std::string(HS_TEST_MODULE_DIR) + "/libtest_module_good.so");
    // Keeping only the front half also moves the end of the base, from which copies are measured.
    const Bytes shorter(v1.begin(), v1.begin() + static_cast<long>(v1.size() / 2));
    for (const Bytes* wrong : std::initializer_list<const Bytes*>{&other, &shorter}) {
        const Outcome o = Apply(PatchBase::View(wrong->data(), wrong->size()), patch);
        EXPECT_FALSE(o.ok);
        EXPECT_FALSE(o.error.empty());
    }
    // A base a few bytes off: the result is refused, or it is exactly the new module because the
    // patch never copies from the bytes that differ. A wrong result never passes.
    int refused = 0;
    // The steps are a sixteenth of the module, so the changed byte visits places all over it: in a
    // module of 1600 bytes it would be 64, 164 and so on up to 1564.
    for (std::size_t at = 64; at < v1.size(); at += v1.size() / 16) {
        Bytes off = v1;
        off[at] ^= 0x10;
        const Outcome o = Apply(PatchBase::View(off.data(), off.size()), patch);
        if (o.ok)
            EXPECT_EQ(o.output, v2) << "byte " << at;
        else
            ++refused;
    }
    // At least one changed byte must lie where the patch copies from, or the loop would not have
    // tested the checksum at all.
    EXPECT_GT(refused, 0);
    EXPECT_FALSE(Apply(PatchBase::View(nullptr, 0), patch).ok);
}

TEST(ModulePatch, CorruptTruncatedEmptyAndForeignPatchesFailCleanly) {
    const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
    const Bytes patch = MakePatch(v1, v2);
    const PatchBase base = PatchBase::View(v1.data(), v1.size());
    // The undamaged patch has to work first, so that the refusals below can be put down to the
    // damage.
    ASSERT_TRUE(Apply(base, patch).ok);

    // Bit flips in the header, the body and the checksum at the end. A flip in a part of an
    // entropy table that decoding never reads can leave the result as it was; what matters is
    // that a different result never passes.
    int refused = 0;
    // A zstd frame starts with a four-byte magic number and ends here with a four-byte checksum.
    // Offset 0 is in the magic number, 4 is the first byte after it, size - 5 is the last byte
    // before the checksum, and size - 1 is in the checksum.
    for (std::size_t at : {std::size_t(0), std::size_t(4), std::size_t(5), std::size_t(9), patch.size() / 3,
                           patch.size() / 2, patch.size() - 5, patch.size() - 1}) {
        for (std::uint8_t bit : {0x01, 0x80}) {
            Bytes bad = patch;
            bad[at] ^= bit;
            const Outcome o = Apply(base, bad, 4096);
            if (o.ok)
                EXPECT_EQ(o.output, v2) << "flip at " << at;
            else
                ++refused;
            // Bytes may come out before the checksum is reached, so a refused patch can leave some
            // output, but not more than the real target has.
            EXPECT_LE(o.output.size(), v2.size());
        }
    }
    // Eight offsets with two bits each make 16 flips, so at most four may turn out harmless.
    EXPECT_GE(refused, 12);
    // Cut short anywhere, down to nothing.
    for (std::size_t keep : {std::size_t(0), std::size_t(3), std::size_t(5), std::size_t(8), patch.size() / 2,
                             patch.size() - 4, patch.size() - 1}) {
        // Keeping size - 4 bytes drops just the checksum and size - 1 cuts it short. All the
        // content may have been decoded by then, so the refusal must not depend on content being
        // absent.
        const Outcome o = Apply(base, Bytes(patch.begin(), patch.begin() + static_cast<long>(keep)));
        EXPECT_FALSE(o.ok) << "kept " << keep;
    }
    EXPECT_EQ(Apply(base, {}).error, "the patch is empty");

    // Bytes after the end, a second frame, something that is not a patch.
    Bytes longer = patch;
    longer.push_back(0);
    EXPECT_NE(Apply(base, longer).error.find("after its end"), std::string::npos);
    Bytes twice = patch;
    // Two frames in a row are valid zstd input, so the decoder has to refuse the second one by its
    // own rule.
    twice.insert(twice.end(), patch.begin(), patch.end());
    EXPECT_FALSE(Apply(base, twice, 1000).ok);
    const std::string html = "<html>404 Not Found</html>";
    EXPECT_NE(Apply(base, Bytes(html.begin(), html.end())).error.find("not a patch"), std::string::npos);

    // A frame without its checksum would let a wrong base through: refused.
    Bytes plain(ZSTD_compressBound(v2.size()));
    // ZSTD_compress writes no checksum by default, and this frame holds all of v2 without using a
    // base. The vector is then cut from the worst-case size to the bytes written.
    plain.resize(ZSTD_compress(plain.data(), plain.size(), v2.data(), v2.size(), 3));
    EXPECT_NE(Apply(base, plain).error.find("no checksum"), std::string::npos);
}

TEST(ModulePatch, KeepsToTheWindowPatchAndOutputLimits) {
    // 3 MiB modules need a window of 2^23 bytes.
    const Bytes base = Random(3 << 20, 1);
    // Only 32 bytes differ, at 0, 100000 and so on up to 3100000. A copy may have to reach back
    // over base and output together, 6291456 bytes, which is more than 2^22 = 4194304 and fits in
    // 2^23 = 8388608.
    Bytes target = base;
    for (std::size_t i = 0; i < target.size(); i += 100000) target[i] ^= 0x5A;
    const Bytes patch = MakePatch(base, target);
    const PatchBase view = PatchBase::View(base.data(), base.size());
    ASSERT_TRUE(Apply(view, patch).ok);

    PatchLimits small;
    // A window of 2^20 bytes is less than the frame asks for in its header, so the refusal comes
    // before any output.
    small.windowLogMax = 20;
    const Outcome window = Apply(view, patch, SIZE_MAX, small);
    EXPECT_NE(window.error.find("larger window"), std::string::npos) << window.error;
    EXPECT_TRUE(window.output.empty());

    PatchLimits shortOutput;
    // One byte below the target is enough. The frame header announces the size, so nothing is
    // written before the refusal.
    shortOutput.maxOutputBytes = target.size() - 1;
    const Outcome announced = Apply(view, patch, SIZE_MAX, shortOutput);
    EXPECT_NE(announced.error.find("more than the limit"), std::string::npos) << announced.error;
    EXPECT_TRUE(announced.output.empty());

    PatchLimits shortPatch;
    // The patch arrives in pieces of 1024 bytes, so the limit has to apply to the sum of all
    // pieces, not to a single one.
    shortPatch.maxPatchBytes = patch.size() - 1;
    EXPECT_NE(Apply(view, patch, 1024, shortPatch).error.find("larger than the limit"), std::string::npos);

    // A frame that does not announce its size is held to the bound while it decodes.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // The checksum stays on because a frame without one is refused for that reason first. The
    // content size is left out so that only the running count can catch the excess.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 23);
    // The prefix is referenced, not copied, and serves the next frame only, so base has to stay
    // alive until the compression below has finished.
    ZSTD_CCtx_refPrefix(cctx, base.data(), base.size());
    Bytes unsized(ZSTD_compressBound(target.size()));
    ZSTD_outBuffer out{unsized.data(), unsized.size(), 0};
    ZSTD_inBuffer in{target.data(), target.size(), 0};
    // The buffer has the worst-case size, so one call can finish the frame; a return of 0 means
    // that nothing is left to flush.
    ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
    unsized.resize(out.pos);
    ZSTD_freeCCtx(cctx);
    ASSERT_TRUE(Apply(view, unsized).ok);
    shortOutput.maxOutputBytes = 1 << 20;
    const Outcome grown = Apply(view, unsized, 4096, shortOutput);
    EXPECT_NE(grown.error.find("grows past the limit"), std::string::npos) << grown.error;
    // The limit holds for the bytes already handed out too, not just for the final verdict: the
    // piece that would cross 1048576 is not delivered.
    EXPECT_LE(grown.output.size(), shortOutput.maxOutputBytes);
}

// The decoder itself checks a declared size only at the frame's end: a frame that goes on past
// it is stopped the moment it would, and, where a declared size is required, one without is
// refused before anything is decoded.
TEST(ModulePatch, AResultIsHeldToTheSizeItsPatchDeclares) {
    const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
    const PatchBase base = PatchBase::View(v1.data(), v1.size());
    PatchLimits required;
    required.requireDeclaredSize = true;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> declared;
        PatchLimits limits;
        std::string error;
    } cases[] = {
        {"declared and passed", 2 << 20, {}, "the patched module grows past the 2097152 bytes its patch declares"},
        {"no size, with one required", std::nullopt, required,
         "not a usable patch: it does not declare the size of its result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hostile = testing_support::RepeatedBlocksPatch(c.declared, 64);  // 8 MiB of result
        const Outcome o = Apply(base, Bytes(hostile.begin(), hostile.end()), 4096, c.limits);
        EXPECT_EQ(o.error, c.error);
        EXPECT_LE(o.output.size(), c.declared.value_or(0));
    }
    // A patch made here declares its size: it passes where one is required.
    EXPECT_TRUE(Apply(base, MakePatch(v1, v2), SIZE_MAX, required).ok);
}

TEST(ModulePatch, AnOutputThatFailsOrThrowsStopsTheDecoderWithItsReason) {
    const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
    const Bytes patch = MakePatch(v1, v2);
    const PatchBase base = PatchBase::View(v1.data(), v1.size());
    std::string error;
    // A sink that returns false ends the decoding, and the text it put into why becomes the
    // caller's error unchanged.
    EXPECT_FALSE(ApplyModulePatch(base, patch.data(), patch.size(), [](const std::uint8_t*, std::size_t, std::string* why) {
        *why = "disk full";
        return false;
    }, {}, &error));
    EXPECT_EQ(error, "disk full");
    // The exception must not leave ApplyModulePatch; it comes back as false, with the text of
    // what() as the error.
    EXPECT_FALSE(ApplyModulePatch(base, patch.data(), patch.size(), [](const std::uint8_t*, std::size_t, std::string*) -> bool {
        throw std::runtime_error("sink threw");
    }, {}, &error));
    EXPECT_EQ(error, "sink threw");
    // A closed descriptor.
    EXPECT_FALSE(ApplyModulePatch(base, patch.data(), patch.size(), WriteToFd(-1), {}, &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

TEST(ModulePatch, ReadsWhatTheZstdCommandLineToolMakesWithPatchFrom) {
    if (!std::filesystem::exists("/usr/bin/zstd")) GTEST_SKIP() << "no zstd command line tool";
    TempDir dir;
    const Bytes v1 = ServedSample("v1"), v2 = ServedSample("v2");
    dir.Write("old.bytes", std::string(v1.begin(), v1.end()));
    dir.Write("new.bytes", std::string(v2.begin(), v2.end()));
    const std::string command = "/usr/bin/zstd -q -19 --patch-from='" + (dir / "old.bytes").string() + "' '" +
                                (dir / "new.bytes").string() + "' -o '" + (dir / "made.patch").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Outcome o = Apply(PatchBase::View(v1.data(), v1.size()), ReadBytes(dir / "made.patch"), 4096);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.output, v2);
    // It declares the size of its result, as a device requires.
    PatchLimits required;
    required.requireDeclaredSize = true;
    EXPECT_TRUE(Apply(PatchBase::View(v1.data(), v1.size()), ReadBytes(dir / "made.patch"), 4096, required).ok);
}
