// The configuration a party on the network path could send: unsigned, tampered, signed with
// another key, oversized, or genuinely signed but older than one the device took. The real host
// takes none of them, shows the configuration panel and says why in the log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Engine/IO/Digest.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Tools/Encryption.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Hostile/HostRun.h"

namespace {

namespace fs = std::filesystem;
using hostile_test::RunHost;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TestModule;

class SignedConfigTest : public e2e_test::EndToEndTest {
protected:
    void SetUp() override {
        packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
        packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    }
    std::string Record() const { return ReadFile(packed.DataDir() + "/config.seq"); }
    // The sequence the record keeps (the digits before the document's digest).
    std::string Sequence() const {
        const std::string record = Record();
        return record.substr(0, record.find(' '));
    }
    // The record of `document` taken at `sequence`, as the shell writes it.
    static std::string RecordOf(std::uint64_t sequence, const std::string& document) {
        const auto digest = engine::Sha256::Of(document.data(), document.size());
        return std::to_string(sequence) + " " + hotshell::ToHex(digest.data(), digest.size());
    }
    // The document naming `serverCodeVersion`, encoded as served (each encoding differs).
    std::string Encoded(const std::string& serverCodeVersion) const {
        return Encryption::Black(packed.Document("1.0.0", serverCodeVersion).dump());
    }
    static bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
};

TEST_F(SignedConfigTest, AnOlderSequenceIsRefusedAndANewerOneRollsBack) {
    std::string out;
    // Encoded once: the encoding varies, and the publication on the server is one file.
    const std::string publication = Encoded("1.0.1");
    packed.nextSequence = 10;
    packed.ServeConfigText(publication);
    ASSERT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_TRUE(Has(out, "INFO entered module 1.0.1")) << out;
    EXPECT_EQ(Sequence(), "10");

    // A genuine, older publication naming the packaged code, replayed by a party on the path.
    packed.nextSequence = 9;
    packed.ServeConfig("1.0.0", "1.0.0");
    EXPECT_EQ(RunHost(packed, out), 3) << out;
    EXPECT_TRUE(Has(out, "ERROR Server config refused: sequence 9 is older than 10, accepted before")) << out;
    EXPECT_TRUE(Has(out, "!! 更新资源失败！！")) << out;
    EXPECT_FALSE(Has(out, "entered module")) << out;
    EXPECT_EQ(Sequence(), "10");

    // The same publication again is taken (every start fetches it anew).
    packed.nextSequence = 10;
    packed.ServeConfigText(publication);
    EXPECT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_TRUE(Has(out, "INFO entered module 1.0.1")) << out;

    // The operator's rollback: a new publication, higher, naming the older code (served too).
    packed.PackContent("1.0.0", TestModule("quit_v1_0_0"));
    packed.nextSequence = 11;
    packed.ServeConfig("1.0.0", "1.0.0");
    EXPECT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_TRUE(Has(out, "INFO entered module 1.0.0")) << out;
    EXPECT_EQ(Sequence(), "11");
}

// The record keeps the document with its sequence: the same sequence is taken again for that very
// document (every start fetches it anew), never for another one signed at it, which is how an
// older packer stuck at the top let an older genuine document be replayed.
TEST_F(SignedConfigTest, AnEqualSequenceIsTakenOnlyForTheDocumentTakenAtIt) {
    packed.PackContent("1.0.0", TestModule("quit_v1_0_0"));
    const std::string taken = Encoded("1.0.1");
    // Another document at that sequence: older code, or the same text encoded anew.
    const std::string others[] = {Encoded("1.0.0"), Encoded("1.0.1")};
    std::string out;
    packed.nextSequence = 10;
    packed.ServeConfigText(taken);
    ASSERT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_TRUE(Has(out, "INFO entered module 1.0.1")) << out;
    EXPECT_EQ(Record(), RecordOf(10, taken));

    for (const std::string& other : others) {
        packed.nextSequence = 10;
        packed.ServeConfigText(other);
        EXPECT_EQ(RunHost(packed, out), 3) << out;
        EXPECT_TRUE(Has(out, "ERROR Server config refused: sequence 10 was accepted before for another document"))
            << out;
        EXPECT_TRUE(Has(out, "!! 更新资源失败！！")) << out;
        EXPECT_FALSE(Has(out, "entered module")) << out;
        EXPECT_EQ(Record(), RecordOf(10, taken));
    }

    packed.nextSequence = 10;
    packed.ServeConfigText(taken);
    EXPECT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_TRUE(Has(out, "INFO entered module 1.0.1")) << out;
}

// A record an older shell wrote (the digits alone) is read, never a dead end: the same sequence
// is taken once more, and from then on the record keeps that document.
TEST_F(SignedConfigTest, ARecordWithoutADigestTakesTheSameSequenceOnceThenKeepsTheDocument) {
    packed.PackContent("1.0.0", TestModule("quit_v1_0_0"));
    std::ofstream(packed.DataDir() + "/config.seq") << "10";
    std::string out;
    packed.nextSequence = 9;
    packed.ServeConfig("1.0.0", "1.0.1");
    EXPECT_EQ(RunHost(packed, out), 3) << out;
    EXPECT_TRUE(Has(out, "ERROR Server config refused: sequence 9 is older than 10, accepted before")) << out;
    EXPECT_EQ(Record(), "10");

    const std::string taken = Encoded("1.0.1");
    packed.nextSequence = 10;
    packed.ServeConfigText(taken);
    ASSERT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_TRUE(Has(out, "INFO entered module 1.0.1")) << out;
    EXPECT_FALSE(Has(out, "Damaged")) << out;
    EXPECT_EQ(Record(), RecordOf(10, taken));

    packed.nextSequence = 10;
    packed.ServeConfig("1.0.0", "1.0.0");
    EXPECT_EQ(RunHost(packed, out), 3) << out;
    EXPECT_TRUE(Has(out, "ERROR Server config refused: sequence 10 was accepted before for another document")) << out;
}

TEST_F(SignedConfigTest, UnsignedTamperedForeignAndOversizedSignaturesAreRefused) {
    // The signature is taken over the text that Black returns, which is byte for byte what the
    // server hands out, not over the JSON inside it.
    const std::string document = Encryption::Black(packed.Document("1.0.0", "1.0.1").dump());
    const std::string foreignKey = packed.OtherSecretKey();
    // Builds a signature file for a chosen document, number and key without going through
    // ServeConfig, so each part can be made wrong on its own.
    auto sigOf = [&](const std::string& doc, std::uint64_t sequence, const std::string& keyFile) {
        const auto sk = testing_support::SecretKeyBytes(keyFile);
        const auto bytes = hotshell::EncodeConfigSignature(
            hotshell::SignConfig(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size(), sequence, sk.data()));
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string good = sigOf(document, 5, packed.SecretKey());
    // serve spoils one thing on a server that already holds the good document, and why is the part
    // of the log line that tells this refusal from the others.
    struct Case {
        const char* name;
        std::function<void()> serve;
        const char* why;
    } cases[] = {
        {"no signature", [&] { server.Remove("/config.txt.sig"); },
         "signature not available: HTTP/1.1 404 Not Found"},
        {"another key", [&] { server.ServeText("/config.txt.sig", sigOf(document, 5, foreignKey)); },
         "signature does not match"},
        {"document changed after signing",
         [&] {
             server.ServeText("/config.txt.sig", good);
             // The signature stays genuine but belongs to the document naming 1.0.1, while the one
             // served names 1.0.0.
             server.ServeText("/config.txt", Encryption::Black(packed.Document("1.0.0", "1.0.0").dump()));
         },
         "signature does not match"},
        {"sequence raised by hand",
         [&] {
             std::string raised = good;
             // Length and format byte stay as they were, so the file still parses and the refusal
             // comes from the signature check. That shows the number is covered by the signature
             // and cannot be raised without the key.
             raised[9] = static_cast<char>(raised[9] + 1);
             server.ServeText("/config.txt.sig", raised);
         },
         "signature does not match"},
        {"cut short", [&] { server.ServeText("/config.txt.sig", good.substr(0, good.size() - 1)); },
         "the signature file is malformed"},
        {"another format",
         [&] {
             std::string other = good;
             // Byte 8 is checked while parsing, so an unknown format is reported as malformed and
             // not as a signature that does not match.
             other[8] = 2;
             server.ServeText("/config.txt.sig", other);
         },
         "the signature file is malformed"},
        {"a signature of 8 MiB", [&] { server.ServeText("/config.txt.sig", good + std::string(8 << 20, 'x')); },
         "is larger than 81 bytes"},
        {"a module signature passed off as the configuration's",
         [&] {
             // This file is one the packer really made, but for a module. It fails on its form, so
             // a signature for one purpose cannot serve for another.
             server.ServeText("/config.txt.sig",
                              ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes.sig"));
         },
         "the signature file is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The document is put back each round because a case may have replaced it. The signature
        // needs no reset here, since every case sets or removes it.
        server.ServeText("/config.txt", document);
        c.serve();
        std::string out;
        EXPECT_EQ(RunHost(packed, out), 3) << out;
        EXPECT_TRUE(Has(out, "ERROR Server config refused: ")) << out;
        EXPECT_TRUE(Has(out, c.why)) << out;
        EXPECT_TRUE(Has(out, "!! 更新资源失败！！")) << out;
        EXPECT_FALSE(Has(out, "entered module")) << out;
        // A refusal on a first start leaves no record at all. This also keeps the cases
        // independent: no number from one round can influence the next.
        EXPECT_FALSE(fs::exists(packed.DataDir() + "/config.seq"));
    }
    // And the genuine pair is taken.
    server.ServeText("/config.txt", document);
    // With the same document and an untouched signature the host starts, so the refusals above
    // came from what each case changed.
    server.ServeText("/config.txt.sig", good);
    std::string out;
    EXPECT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_EQ(Sequence(), "5");
}

TEST_F(SignedConfigTest, ADamagedOrPlantedSequenceRecordIsRebuiltNeverADeadEnd) {
    const fs::path record = packed.DataDir() + "/config.seq";
    const fs::path outside = packed.root / "outside.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"not digits", [&] { std::ofstream(record) << "12x"; }},
        {"too long", [&] { std::ofstream(record) << std::string(40, '9'); }},
        {"a digest cut short", [&] { std::ofstream(record) << "99 " << std::string(63, 'a'); }},
        {"a digest that is not hex", [&] { std::ofstream(record) << "99 " << std::string(64, 'g'); }},
        {"a space and nothing", [&] { std::ofstream(record) << "99 "; }},
        {"a link to a file outside", [&] { fs::create_symlink(outside, record); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directories(record / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(packed.DataDir());
        fs::create_directories(packed.DataDir());
        std::ofstream(outside) << "7";
        c.plant();
        packed.ServeConfig("1.0.0", "1.0.1");
        std::string out;
        EXPECT_EQ(RunHost(packed, out), 0) << out;
        EXPECT_TRUE(Has(out, "INFO entered module 1.0.1")) << out;
        EXPECT_EQ(Sequence(), std::to_string(packed.nextSequence - 1));
        EXPECT_EQ(ReadFile(outside), "7");
    }
}

TEST_F(SignedConfigTest, AppPackedToAllowUnsignedTakesAPlainConfiguration) {
    std::string out;
    // Permission for unsigned configurations is given when the app is packed, so the app from
    // SetUp is packed again with the flag.
    ASSERT_EQ(RunProgram(HS_PACK_EXE, {"app", "--out", packed.AppDir(), "--app-version", "1.0.0", "--config-url",
                                       packed.ConfigUrl(), "--key", packed.PublicKey(), "--module",
                                       TestModule("quit_v1_0_0"), "--aot", HS_AOT_DIR, "--allow-unsigned-config"},
                         &out),
              0)
        << out;
    server.ServeText("/config.txt", Encryption::Black(packed.Document("1.0.0", "1.0.1").dump()));
    EXPECT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_TRUE(Has(out, "INFO entered module 1.0.1")) << out;
    // The host does not even ask for a signature, so it is the app's own setting that skips the
    // check and not a missing file on the server.
    EXPECT_EQ(server.RequestCount("/config.txt.sig"), 0);
    // The code itself is still checked: the module's signature is required as before.
    EXPECT_GE(server.RequestCount(packed.ModulePath("1.0.1") + ".sig"), 1);
}

TEST_F(SignedConfigTest, ThePackerRaisesTheSequenceWithEveryPublication) {
    const std::string plain = (packed.root / "config.json").string();
    // The packer gets plain JSON here. Its output is served below as it stands, without a call to
    // Black.
    std::ofstream(plain) << packed.Document("1.0.0", "1.0.1").dump();
    const std::string outFile = (packed.root / "published/config.txt").string();
    fs::create_directories(packed.root / "published");
    // Starting from 0 makes the first publication prove that its number is above zero.
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        std::string out;
        // All three runs write to the same output path with the same input, so a higher number
        // cannot come from a changed document.
        ASSERT_EQ(RunProgram(HS_PACK_EXE, {"config", "--in", plain, "--out", outFile, "--key", packed.SecretKey()}, &out),
                  0)
            << out;
        const auto sigBytes = testing_support::ReadBytes(outFile + ".sig");
        ASSERT_EQ(sigBytes.size(), hotshell::kConfigSignatureFileBytes);
        const auto sig = hotshell::ParseConfigSignature(sigBytes.data(), sigBytes.size());
        ASSERT_TRUE(sig);
        EXPECT_GT(sig->sequence, last);
        last = sig->sequence;
        EXPECT_TRUE(Has(out, "(sequence " + std::to_string(last) + ")")) << out;
        // The start of the secret key file's text must not turn up in the signature file, which is
        // published for anyone to fetch.
        EXPECT_EQ(ReadFile(outFile + ".sig").find(ReadFile(packed.SecretKey()).substr(0, 16)), std::string::npos);
    }
    // What it published boots.
    server.ServeText("/config.txt", ReadFile(outFile));
    // Document and signature both come from the third run, so the host must record that run's
    // number, still held in last.
    server.ServeText("/config.txt.sig", ReadFile(outFile + ".sig"));
    std::string out;
    EXPECT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_TRUE(Has(out, "INFO entered module 1.0.1")) << out;
    EXPECT_EQ(Sequence(), std::to_string(last));
}

}  // namespace
