// The trust rules as pure functions: which key list is in force for what the device keeps and
// what the server hands out, and what the configuration and code must carry under it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Engine/IO/Digest.h"
#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Update/KeyList.h"
#include "MainScripts/Update/Trust.h"

using namespace hotshell;

namespace {

struct Key {
    PublicKey pk{};
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES]{};
    explicit Key(std::uint8_t seedByte) {
        EXPECT_GE(sodium_init(), 0);
        std::uint8_t seed[crypto_sign_SEEDBYTES];
        for (auto& b : seed) b = seedByte;
        crypto_sign_seed_keypair(pk.data(), sk, seed);
    }
    ListedKey Listed() const { return {KeyIdOf(pk), pk}; }
};

// Named keys: r1..r4 roots, c1.. code, f1.. configuration, x an outsider.
const Key& K(const std::string& name) {
    static std::map<std::string, Key> keys;
    auto it = keys.find(name);
    if (it == keys.end()) it = keys.emplace(name, Key(static_cast<std::uint8_t>(keys.size() + 1))).first;
    return it->second;
}

RoleKeys Role(std::initializer_list<const char*> names, std::size_t threshold = 1) {
    RoleKeys role;
    for (const char* n : names) role.keys.push_back(K(n).Listed());
    role.threshold = threshold;
    return role;
}

std::vector<KeyedSignature> SignedBy(const std::string& message, std::initializer_list<const char*> names) {
    std::vector<KeyedSignature> out;
    for (const char* n : names) out.push_back(SignMessage(message, K(n).sk));
    return out;
}

SignedRoot Root(std::uint64_t version, RoleKeys keys, std::initializer_list<const char*> signers) {
    SignedRoot r{{version, std::move(keys)}, {}};
    r.signatures = SignedBy(RootMessage(r.root), signers);
    return r;
}

struct ListSpec {
    std::uint64_t version = 1;
    std::uint64_t rootVersion = 1;
    std::vector<SignedRoot> roots;
    std::initializer_list<const char*> signers = {"r1"};
    const char* code = "c1";
    const char* config = "f1";
    std::uint64_t expires = 2'000'000'000;
};

std::vector<std::uint8_t> List(const ListSpec& s) {
    KeyListDocument doc;
    doc.roots = s.roots;
    doc.body = {s.version, s.expires, s.rootVersion, Role({s.code}), Role({s.config})};
    doc.signatures = SignedBy(KeyListMessage(doc.body), s.signers);
    const std::string text = EncodeKeyList(doc);
    return {text.begin(), text.end()};
}

const RootVersion kPackaged{1, Role({"r1"})};
constexpr TrustClock kClock{1'900'000'000, 1'800'000'000};

// The chain r1 -> r2 -> r3 -> r4, each step signed by the one before and itself.
std::vector<SignedRoot> Chain(std::uint64_t upTo) {
    const char* names[] = {"r1", "r2", "r3", "r4"};
    std::vector<SignedRoot> roots;
    for (std::uint64_t v = 2; v <= upTo; ++v)
        roots.push_back(Root(v, Role({names[v - 1]}), {names[v - 2], names[v - 1]}));
    return roots;
}

}  // namespace

TEST(Trust, EachKeyListCaseEndsWithTheListItShould) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> held, fetched;
        std::uint64_t inForce;  // the version in force, 0: none
        bool keepFetched;
        const char* problem;    // in the fetched (or held) problem, "" for none
        RootVersion packaged = kPackaged;
        TrustClock clock = kClock;
    };
    const Case cases[] = {
        {"a first list", std::nullopt, List({}), 1, true, ""},
        {"a newer list replaces the kept one", List({}), List({.version = 2, .code = "c2"}), 2, true, ""},
        {"the same list again", List({}), List({}), 1, false, ""},
        {"not signed by root", std::nullopt, List({.signers = {"c1"}}), 0, false, "signed by 0 of the 1 root keys"},
        {"below the root threshold", std::nullopt, List({.signers = {"r1"}}), 0, false, "signed by 1 of the 2 root keys",
         RootVersion{1, Role({"r1", "r2"}, 2)}},
        {"a root key counted once", std::nullopt, List({.signers = {"r1", "r1"}}), 0, false, "signed by 1 of the 2",
         RootVersion{1, Role({"r1", "r2"}, 2)}},
        {"an older list replayed", List({.version = 2, .code = "c2"}), List({}), 2, false, "older than version 2"},
        {"another list at a version taken", List({}), List({.code = "c2"}), 1, false, "taken before with other keys"},
        {"three root versions behind", std::nullopt, List({.version = 4, .rootVersion = 4, .roots = Chain(4), .signers = {"r4"}}),
         4, true, ""},
        {"the chain includes versions the app has", std::nullopt,
         List({.version = 4, .rootVersion = 4, .roots = Chain(4), .signers = {"r4"}}), 4, true, "",
         RootVersion{3, Role({"r3"})}},
        {"signed by the old root after a rotation", std::nullopt,
         List({.rootVersion = 2, .roots = Chain(2), .signers = {"r1"}}), 0, false, "signed by 0 of the 1 root keys"},
        {"a gap in the chain", std::nullopt,
         List({.rootVersion = 3, .roots = {Root(3, Role({"r3"}), {"r1", "r3"})}, .signers = {"r3"}}), 0, false,
         "does not follow root version 1"},
        {"a root step not signed by the root before", std::nullopt,
         List({.rootVersion = 2, .roots = {Root(2, Role({"r2"}), {"r2"})}, .signers = {"r2"}}), 0, false,
         "signed by 0 of the 1 keys root version 1 needs"},
        {"a root step not signed by itself", std::nullopt,
         List({.rootVersion = 2, .roots = {Root(2, Role({"r2"}), {"r1"})}, .signers = {"r2"}}), 0, false,
         "of its own keys"},
        {"a list naming a root its chain does not reach", std::nullopt, List({.rootVersion = 2}), 0, false,
         "names root version 2"},
        {"a newer list under an older root", List({.version = 5, .rootVersion = 3, .roots = Chain(3), .signers = {"r3"}}),
         List({.version = 6, .rootVersion = 2, .roots = Chain(2), .signers = {"r2"}, .code = "x"}), 5, false,
         "of root version 2, older than root version 3"},
        {"a damaged kept list", std::vector<std::uint8_t>{'{'}, List({}), 1, true, ""},
        {"the app's root keys unusable", std::nullopt, List({}), 0, false, "the app's root keys cannot be used",
         RootVersion{1, Role({"r1"}, 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Trust trust = LoadTrust({c.packaged, c.held, c.fetched, c.clock});
        EXPECT_EQ(trust.keys ? trust.keys->body.version : 0, c.inForce);
        EXPECT_EQ(trust.keepFetched, c.keepFetched);
        const std::string problem = trust.fetchedProblem + "|" + trust.heldProblem;
        if (*c.problem) EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        else EXPECT_EQ(trust.fetchedProblem, "");
        EXPECT_EQ(trust.expired, "");
    }
}

TEST(Trust, ConfigurationAndCodeAreCheckedAgainstTheListInForce) {
    const std::vector<std::uint8_t> document = {'{', '}'};
    const auto digest = engine::Sha256::Of(document.data(), document.size());
    auto configSigs = [&](std::initializer_list<const char*> signers, std::uint64_t expires = 2'000'000'000,
                          std::uint64_t sequence = 7) {
        ConfigSignatures s{sequence, expires, SignedBy(ConfigMessage(document.data(), document.size(), sequence, expires), signers)};
        return EncodeConfigSignatures(s);
    };
    // After a rotation the list in force names c2 and f2; c1 and f1 are the old keys.
    const Trust rotated = LoadTrust({kPackaged, List({}), List({.version = 2, .code = "c2", .config = "f2"}), kClock});
    ASSERT_TRUE(rotated.keys);

    struct Case {
        const char* name;
        std::function<ConfigVerdict()> run;
        bool verified;
        const char* why;      // in the verdict's reason or expiry
    };
    const Case cases[] = {
        {"signed by the current key", [&] { return VerifyConfig(rotated, document, configSigs({"f2"}), kClock); }, true, ""},
        {"signed by a rotated-out key", [&] { return VerifyConfig(rotated, document, configSigs({"f1"}), kClock); }, false,
         "signed by 0 of the 1 configuration keys"},
        {"signed by a code key", [&] { return VerifyConfig(rotated, document, configSigs({"c2"}), kClock); }, false,
         "signed by 0"},
        {"another document", [&] { return VerifyConfig(rotated, {'[', ']'}, configSigs({"f2"}), kClock); }, false,
         "signed by 0"},
        {"no signatures file", [&] { return VerifyConfig(rotated, document, std::nullopt, kClock); }, false,
         "not available"},
        {"a cut signatures file", [&] {
             auto sigs = configSigs({"f2"});
             sigs.pop_back();
             return VerifyConfig(rotated, document, sigs, kClock);
         }, false, "malformed"},
        {"expired", [&] { return VerifyConfig(rotated, document, configSigs({"f2"}, 1'850'000'000), kClock); }, true,
         "expired at"},
        {"expired, but the clock is before the app was built", [&] {
             return VerifyConfig(rotated, document, configSigs({"f2"}, 1'850'000'000), TrustClock{1'700'000'000, 1'800'000'000});
         }, true, ""},
        {"the key list itself expired", [&] {
             const Trust old = LoadTrust({kPackaged, std::nullopt, List({.config = "f1", .expires = 1'850'000'000}), kClock});
             return VerifyConfig(old, document, configSigs({"f1"}), kClock);
         }, true, "the key list (version 1) expired"},
        {"no trusted list", [&] {
             return VerifyConfig(LoadTrust({kPackaged, std::nullopt, List({.signers = {"x"}}), kClock}), document,
                                 configSigs({"f1"}), kClock);
         }, false, "no trusted key list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConfigVerdict v = c.run();
        EXPECT_EQ(v.verified, c.verified) << v.why;
        const std::string said = v.verified ? v.expired : v.why;
        if (*c.why) EXPECT_NE(said.find(c.why), std::string::npos) << said;
        else EXPECT_EQ(said, "");
    }

    // Code: the release code keys with their threshold; a key counts once.
    const std::string message = ModuleMessage(digest, "1.0.2");
    const Signature bareC2 = SignMessage(message, K("c2").sk).signature;
    struct CodeCase {
        const char* name;
        RoleKeys keys;
        Signature bare;
        std::vector<KeyedSignature> keyed;
        bool ok;
    };
    const CodeCase code[] = {
        {"the current key", CodeKeysOf(rotated)->role, {}, SignedBy(message, {"c2"}), true},
        {"a rotated-out key", CodeKeysOf(rotated)->role, {}, SignedBy(message, {"c1"}), false},
        {"two of two", Role({"c1", "c2"}, 2), {}, SignedBy(message, {"c2", "c1"}), true},
        {"one of two needed", Role({"c1", "c2"}, 2), {}, SignedBy(message, {"c2"}), false},
        {"one key twice for two", Role({"c1", "c2"}, 2), {}, SignedBy(message, {"c2", "c2"}), false},
        {"an outsider for the second", Role({"c1", "c2"}, 2), {}, SignedBy(message, {"c2", "x"}), false},
        {"for another version", CodeKeysOf(rotated)->role, {}, SignedBy(ModuleMessage(digest, "1.0.3"), {"c2"}), false},
        {"a bare signature, threshold one", Role({"c1", "c2"}), bareC2, {}, true},
        {"a bare signature, threshold two", Role({"c1", "c2"}, 2), bareC2, {}, false},
    };
    for (const CodeCase& c : code) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyCodeDigest(CodeKeys(c.keys), digest, "1.0.2", c.bare, c.keyed), c.ok);
        // Kept with its trailer, the module checks the same way at each load.
        const auto trailer = TrailerFor(c.bare, c.keyed, "1.0.2");
        const auto read = ReadTrailer(trailer.data(), trailer.size());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->moduleSize, 0u);
        EXPECT_EQ(VerifyTrailer(CodeKeys(c.keys), digest, *read), c.ok);
    }
}

TEST(Trust, KeyListsAreReadStrictly) {
    const auto good = List({});
    const std::string text(good.begin(), good.end());
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    };
    const std::string id = KeyIdText(KeyIdOf(K("c1").pk));
    std::string upper = id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::string text;
        const char* why;
    };
    const Case cases[] = {
        {"an unknown member", edited("\"signed\": {", "\"signed\": {\"extra\": 1,"), "unknown member \"extra\""},
        {"a version that is not whole", edited("\"version\": 1", "\"version\": 1.5"), "not a whole number"},
        {"a negative expiry", edited("\"expires\": 2000000000", "\"expires\": -1"), "not a whole number"},
        {"an id in capitals", edited(id, upper), "not hex of its size"},
        {"an id of another key", edited(id, KeyIdText(KeyIdOf(K("f1").pk))), "is not the id of its key"},
        {"threshold zero", edited("\"threshold\": 1", "\"threshold\": 0"), "threshold 0"},
        {"a threshold above the keys", edited("\"threshold\": 1", "\"threshold\": 99999999999"), "threshold 17"},
        {"another type", edited("hotshell-keys", "hotshell-root"), "not of type"},
        {"not JSON", text.substr(0, text.size() / 2), "not JSON"},
        {"too large", text + std::string(kMaxKeyListBytes, ' '), "over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(ParseKeyList(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size(), &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // Reindented, the list still checks: what is signed is rebuilt from the values.
    std::string compact;
    for (char ch : text)
        if (ch != ' ' && ch != '\n') compact.push_back(ch);
    const Trust trust = LoadTrust({kPackaged, std::nullopt, std::vector<std::uint8_t>(compact.begin(), compact.end()), kClock});
    EXPECT_TRUE(trust.keys) << trust.fetchedProblem;
}
