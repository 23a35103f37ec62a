#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>

#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Update/ModuleFiles.h"
#include "Tests/Support/TempDir.h"

using namespace hotshell;

namespace {
struct KeyPair {
    PublicKey pk{};
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        // sodium_init gives 0 the first time, 1 when it has already run and -1 on failure, so a
        // second KeyPair in the same process still passes. It has to come before the key
        // generation. ASSERT_GE would not compile here, since it returns from the function and a
        // constructor cannot do that.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk);
    }
    Signature Sign(const std::string& msg, std::string_view version = "1.0.1") const {
        return SignModule(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(), version, sk);
    }
};
const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
}  // namespace

TEST(CodeSignature, AcceptsOnlyTheSignedBytesAndVersionUnderTheRightKey) {
    KeyPair keys, other;
    // The literal is split because a hex escape takes in as many hex digits as follow: unsplit,
    // the E of ELF would become part of the number.
    const std::string msg = "\x7f" "ELF module bytes";
    auto sig = keys.Sign(msg);
    EXPECT_TRUE(VerifySignature(Bytes(msg), msg.size(), "1.0.1", sig, keys.pk));
    EXPECT_FALSE(VerifySignature(Bytes(msg), msg.size(), "1.0.1", sig, other.pk));
    EXPECT_FALSE(VerifySignature(Bytes(msg), msg.size(), "1.0.2", sig, keys.pk));  // replayed as another version
    std::string tampered = msg;
    // Index 5 is the 'm' of "module" (0x7f, E, L, F and a blank come before it); flipping its
    // lowest bit turns 0x6d into 0x6c, the smallest change possible.
    tampered[5] ^= 1;
    EXPECT_FALSE(VerifySignature(Bytes(tampered), tampered.size(), "1.0.1", sig, keys.pk));
    auto shortSig = sig;
    shortSig.pop_back();
    EXPECT_FALSE(VerifySignature(Bytes(msg), msg.size(), "1.0.1", shortSig, keys.pk));
    EXPECT_FALSE(VerifySignature(Bytes(msg), msg.size(), "1.0.1", {}, keys.pk));

    // The same check from a digest taken elsewhere (while a download arrived).
    const auto digest = engine::Sha256::Of(msg.data(), msg.size());
    EXPECT_TRUE(VerifyDigestSignature(digest, "1.0.1", sig, keys.pk));
    EXPECT_FALSE(VerifyDigestSignature(digest, "1.0.2", sig, keys.pk));
    auto otherDigest = digest;
    // Index 31 is the last byte of the 32-byte digest, so a comparison that stopped early would
    // show here.
    otherDigest[31] ^= 1;
    EXPECT_FALSE(VerifyDigestSignature(otherDigest, "1.0.1", sig, keys.pk));
    // The version and the digest cannot trade bytes: the version text ends at its zero.
    EXPECT_FALSE(VerifySignature(Bytes(msg), msg.size(), std::string("1.0.1\0", 6), sig, keys.pk));
}

TEST(CodeSignature, TrailerRoundTripsAndRejectsDamage) {
    KeyPair keys;
    const std::string module = "module";
    auto sig = keys.Sign(module);
    std::vector<std::uint8_t> file(module.begin(), module.end());
    auto trailer = EncodeTrailer(sig, "1.0.1");
    file.insert(file.end(), trailer.begin(), trailer.end());
    auto t = ReadTrailer(file.data(), file.size());
    // ASSERT rather than EXPECT, because the next lines dereference t.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->moduleSize, module.size());
    EXPECT_EQ(t->version, "1.0.1");
    // The signature is checked against the front of the combined file: moduleSize, 6 here, keeps
    // the trailer out of the signed bytes.
    EXPECT_TRUE(VerifySignature(file.data(), t->moduleSize, t->version, t->signature, keys.pk));

    EXPECT_FALSE(ReadTrailer(Bytes(module), module.size()));  // a plain module has none
    auto cut = file;
    cut.pop_back();
    EXPECT_FALSE(ReadTrailer(cut.data(), cut.size()));
    auto badLength = file;
    badLength[badLength.size() - 9] = 0x7f;  // version length far beyond the file
    EXPECT_FALSE(ReadTrailer(badLength.data(), badLength.size()));
    EXPECT_FALSE(ReadTrailer(trailer.data(), 10));
}

TEST(CodeSignature, VerifiesFilesOnDisk) {
    KeyPair keys;
    testing_support::TempDir dir;
    const std::string body(300000, 'm');
    auto path = dir.Write("m.bytes", body);
    std::string error;
    EXPECT_TRUE(VerifyFileSignature(path.string(), "1.0.1", keys.Sign(body), keys.pk, &error)) << error;
    // The signature is well formed but made over one more byte, so the failure must come from the
    // comparison and give its own message, distinct from the one for a file that cannot be opened.
    EXPECT_FALSE(VerifyFileSignature(path.string(), "1.0.1", keys.Sign(body + "x"), keys.pk, &error));
    EXPECT_EQ(error, "signature does not match");
    EXPECT_FALSE(VerifyFileSignature((dir / "missing").string(), "1.0.1", keys.Sign(body), keys.pk, &error));
    EXPECT_EQ(error, "cannot open the file");
}

TEST(CodeSignature, ParsesPublicKeyText) {
    const std::string good(64, 'a');
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {good, true},           {"  " + good + "\n", true}, {std::string(64, 'F'), true},
        {good.substr(1), false}, {good + "a", false},         {std::string(63, 'a') + "g", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ParsePublicKey(c.text).has_value(), c.ok) << c.text;
    // Four digits and sixty more make the required 64. The unequal first bytes show that the
    // digits are read in pairs from the left.
    auto key = ParsePublicKey("00ff" + std::string(60, '1'));
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[0], 0x00);
    EXPECT_EQ((*key)[1], 0xff);
    EXPECT_EQ(ToHex(key->data(), 2), "00ff");
}

// The hex codec against a model of it: lower-case digits out, either case in, and any text that
// is not exactly two digits a byte refused.
TEST(CodeSignature, HexCodecMatchesItsModel) {
    std::mt19937 random(28);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> bytes(random() % 70);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        std::string model;
        for (auto b : bytes) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            model += two;
        }
        const std::string hex = ToHex(bytes.data(), bytes.size());
        ASSERT_EQ(hex, model);
        std::vector<std::uint8_t> back(bytes.size(), 0xAA);
        std::string text = hex;
        if (random() % 2)
            for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ASSERT_TRUE(FromHex(text, back.data(), back.size())) << text;
        EXPECT_EQ(back, bytes);
        if (text.empty()) continue;
        std::string broken = text;
        static const char kNotDigits[] = {'g', ' ', ':', '\0', '\n', 'x', '-'};
        broken[random() % broken.size()] = kNotDigits[random() % sizeof kNotDigits];
        EXPECT_FALSE(FromHex(broken, back.data(), back.size())) << broken;
        EXPECT_FALSE(FromHex(text.substr(1), back.data(), back.size()));
        EXPECT_FALSE(FromHex(text + "0", back.data(), back.size()));
        EXPECT_FALSE(FromHex(text + "00", back.data(), back.size()));
        EXPECT_FALSE(FromHex(text, back.data(), back.size() - 1));
    }
    // The sequence record is written in lower case only; anything else is not one of ours.
    const std::string digest(64, 'a');
    EXPECT_TRUE(ParseSequenceRecord("7 " + digest));
    EXPECT_FALSE(ParseSequenceRecord("7 " + std::string(64, 'A')));
    EXPECT_FALSE(ParseSequenceRecord("7 " + digest.substr(1) + "g"));
}

TEST(ModuleFiles, DisguiseTouchesOnlyTheSecondByteModulo256) {
    std::vector<std::uint8_t> bytes{0x7f, 0x10, 0x4c};
    ASSERT_TRUE(ApplyDisguise(bytes, +1));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x7f, static_cast<std::uint8_t>(0x10 + kModuleDisguise), 0x4c}));
    std::vector<std::uint8_t> low{0x00, 0x01};  // below the amount: wraps
    ASSERT_TRUE(ApplyDisguise(low, -1));
    // The expected value is computed modulo 256: were the amount 3, the byte 1 would become 254.
    EXPECT_EQ(low[1], static_cast<std::uint8_t>(256 + 1 - kModuleDisguise));
    std::vector<std::uint8_t> tiny{0x7f};
    // With one byte there is no second byte to shift, so the call reports failure.
    EXPECT_FALSE(ApplyDisguise(tiny, -1));
    EXPECT_TRUE(IsDisguisedModule("vantrel"));
    EXPECT_TRUE(IsDisguisedModule("Main"));
    EXPECT_FALSE(IsDisguisedModule("main"));
    EXPECT_FALSE(IsDisguisedModule("stdc++"));
}
