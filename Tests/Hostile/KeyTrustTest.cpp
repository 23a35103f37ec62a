// Trust that survives a lost or leaked key, through the real packer and host: an app that ships
// root keys takes code and configuration only as the key list its root signs allows, refuses
// what a rotated-out, revoked or too few keys signed, a list its root did not sign and an older
// list replayed, walks a chain of root versions up, and enters the code it holds when the
// configuration has expired. An app packed before the key list still boots on what the packer
// publishes with --legacy-key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "MainScripts/Update/CodeSignature.h"
#include "MainScripts/Tools/Encryption.h"
#include "Tests/Hostile/HostRun.h"
#include "Tests/Support/PackedApp.h"

namespace {

namespace fs = std::filesystem;
using hostile_test::RunHost;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TestModule;

// One device and its servers: the packer's key folder, the content, the published configuration.
struct Stage {
    testing_support::LoopbackServer server;
    testing_support::PackedApp packed{server};
    fs::path keys = fs::path(packed.root.path()) / "trust";
    fs::path pub = fs::path(packed.root.path()) / "pub";
    std::string out;  // the packer's, then the host's

    int Pack(std::vector<std::string> args) {
        std::string said;
        const int rc = RunProgram(HS_PACK_EXE, args, &said);
        out += said;
        return rc;
    }
    void MustPack(std::vector<std::string> args) { ASSERT_EQ(Pack(std::move(args)), 0) << out; }
    void Keys(const std::string& command, std::vector<std::string> more = {}, const fs::path& dir = {}) {
        std::vector<std::string> args = {"keys", command, "--dir", (dir.empty() ? keys : dir).string()};
        args.insert(args.end(), more.begin(), more.end());
        MustPack(args);
    }
    // An app with root keys (or, `legacy`, one packed as before: the single code key).
    void App(const std::string& version, bool legacy = false) {
        std::vector<std::string> args = {"app", "--out", packed.AppDir(), "--app-version", version, "--config-url",
                                         packed.ConfigUrl(), "--module", TestModule("quit_v" + Under(version)),
                                         "--aot", HS_AOT_DIR};
        if (legacy) args.insert(args.end(), {"--key", packed.PublicKey()});
        else args.insert(args.end(), {"--keys", keys.string()});
        MustPack(args);
    }
    void Content(const std::string& version, bool legacy = false) {
        std::vector<std::string> args = {"content", "--out", packed.ContentDir(), "--version", version, "--keys",
                                         keys.string(), "--module", TestModule("quit_v" + Under(version)),
                                         "--skip-entry-check"};
        if (legacy) args.insert(args.end(), {"--legacy-key", packed.SecretKey()});
        MustPack(args);
        packed.ServeContent();
    }
    // Publishes the configuration naming `code` for app 1.0.0 and serves what the packer wrote.
    void Config(const std::string& code, std::vector<std::string> more = {}) {
        fs::create_directories(pub);
        std::ofstream(pub / "plain.json") << packed.Document("1.0.0", code).dump();
        std::vector<std::string> args = {"config", "--in", (pub / "plain.json").string(), "--out",
                                         (pub / "config.txt").string(), "--keys", keys.string()};
        args.insert(args.end(), more.begin(), more.end());
        MustPack(args);
        Serve();
    }
    // Serves the published files as they are now (a later publication does not change them).
    void Serve() {
        for (const char* name : {"config.txt", "config.txt.sig", "config.txt.sigs", "keys.json"})
            if (fs::exists(pub / name)) packed.server.ServeText(std::string("/") + name, ReadFile((pub / name).string()));
    }
    std::string Published(const std::string& name) const { return ReadFile((pub / name).string()); }
    std::string ModuleSigs(const std::string& version) const {
        return ReadFile(packed.ContentDir() + "/table/vantrel." + version + ".bytes.sigs");
    }
    // Serves the module's signatures with only the first `keep` of them.
    void ServeModuleSigs(const std::string& version, const std::string& sigs, std::size_t keep = 16) {
        auto list = hotshell::ParseCodeSignatures(reinterpret_cast<const std::uint8_t*>(sigs.data()), sigs.size());
        ASSERT_TRUE(list);
        if (list->size() > keep) list->resize(keep);
        const auto bytes = hotshell::EncodeCodeSignatures(*list);
        packed.server.ServeText(testing_support::PackedApp::ModulePath(version) + ".sigs",
                                std::string(bytes.begin(), bytes.end()));
    }
    int Boot() {
        out.clear();
        return RunHost(packed, out);
    }
    static std::string Under(std::string v) {
        for (auto& c : v)
            if (c == '.') c = '_';
        return v;
    }
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Case {
    const char* name;
    std::function<void(Stage&)> stage;  // everything up to the boot that is judged
    int status;
    std::vector<std::string> says;      // in the host's output
    std::vector<std::string> never;     // not in it
};

}  // namespace

TEST(KeyTrust, EachAttackOnTheKeysEndsAsItShould) {
    const Case cases[] = {
        {"code signed by a rotated-out key is refused",
         [](Stage& s) {
             s.Keys("init");
             s.App("1.0.0");
             s.Content("1.0.1");
             const std::string old = s.ModuleSigs("1.0.1");
             s.Keys("rotate", {"--role", "release"});
             s.Config("1.0.1");
             s.ServeModuleSigs("1.0.1", old);  // the server still hands out what the old key signed
         },
         3, {"signature check failed: fewer than 1 of the release code keys sign it"}, {"entered module 1.0.1"}},
        {"a configuration signed by a rotated-out key is refused",
         [](Stage& s) {
             s.Keys("init");
             s.App("1.0.0");
             s.Content("1.0.1");
             s.Config("1.0.1");
             const std::string oldSigs = s.Published("config.txt.sigs"), oldConfig = s.Published("config.txt");
             s.Keys("rotate", {"--role", "release"});
             s.Config("1.0.1");
             s.packed.server.ServeText("/config.txt", oldConfig);
             s.packed.server.ServeText("/config.txt.sigs", oldSigs);
         },
         3, {"Server config refused: signed by 0 of the 1 configuration keys of key list version 2"},
         {"entered module"}},
        {"code signed by a revoked key is refused",
         [](Stage& s) {
             s.Keys("init", {"--release-keys", "2"});
             s.App("1.0.0");
             s.Content("1.0.1");
             const std::string both = s.ModuleSigs("1.0.1");
             const auto list = hotshell::ParseCodeSignatures(reinterpret_cast<const std::uint8_t*>(both.data()), both.size());
             ASSERT_TRUE(list);
             std::string id;
             for (auto b : (*list)[0].id) id += "0123456789abcdef"[b >> 4], id += "0123456789abcdef"[b & 15];
             s.Keys("revoke", {"--id", id});
             s.Config("1.0.1");
             s.ServeModuleSigs("1.0.1", both, 1);  // signed by the revoked key alone
         },
         3, {"signature check failed: fewer than 1 of the release code keys sign it"}, {"entered module 1.0.1"}},
        {"code below the threshold is refused",
         [](Stage& s) {
             s.Keys("init", {"--release-keys", "2", "--release-threshold", "2"});
             s.App("1.0.0");
             s.Content("1.0.1");
             s.Config("1.0.1");
             s.ServeModuleSigs("1.0.1", s.ModuleSigs("1.0.1"), 1);
         },
         3, {"signature check failed: fewer than 2 of the release code keys sign it"}, {"entered module 1.0.1"}},
        {"a key list not signed by the app's root is refused",
         [](Stage& s) {
             s.Keys("init");
             s.App("1.0.0");
             // Another team's folder (or a thief's): its own root signs its list.
             const fs::path other = s.keys.parent_path() / "other";
             s.Keys("init", {}, other);
             s.keys = other;
             s.Content("1.0.1");
             s.Config("1.0.1");
         },
         3, {"Key list refused: the server's key list: the key list is signed by 0 of the 1 root keys it needs",
             "Server config refused: no trusted key list"},
         {"entered module"}},
        {"an older key list replayed is refused",
         [](Stage& s) {
             s.Keys("init");
             s.App("1.0.0");
             s.Content("1.0.1");
             s.Config("1.0.1");
             const std::string oldKeys = s.Published("keys.json"), oldSigs = s.Published("config.txt.sigs"),
                               oldConfig = s.Published("config.txt");
             s.Keys("rotate", {"--role", "release"});
             s.Content("1.0.1");
             s.Config("1.0.1");
             ASSERT_EQ(s.Boot(), 0) << s.out;
             ASSERT_TRUE(Has(s.out, "Key list version 2 (root version 1) taken")) << s.out;
             // The old list and what its keys signed, handed out again (a leaked key's holder).
             s.packed.server.ServeText("/keys.json", oldKeys);
             s.packed.server.ServeText("/config.txt", oldConfig);
             s.packed.server.ServeText("/config.txt.sigs", oldSigs);
         },
         3, {"Key list refused: the server's key list is version 1, older than version 2 taken before",
             "Server config refused: signed by 0 of the 1 configuration keys of key list version 2"},
         {"entered module"}},
        {"a device three root versions behind catches up",
         [](Stage& s) {
             s.Keys("init");
             s.App("1.0.0");
             for (int i = 0; i < 3; ++i) s.Keys("rotate", {"--role", "root"});
             s.Content("1.0.1");
             s.Config("1.0.1");
         },
         0, {"Key list version 4 (root version 4) taken", "entered module 1.0.1"}, {}},
        {"an expired configuration is not used for an update and the held code is entered",
         [](Stage& s) {
             s.Keys("init");
             s.App("1.0.0");
             s.Content("1.0.1");
             s.Config("1.0.1");
             ASSERT_EQ(s.Boot(), 0) << s.out;
             ASSERT_TRUE(Has(s.out, "entered module 1.0.1")) << s.out;
             // A new version, but the server keeps handing out a configuration long expired.
             s.packed.PackContent("1.0.0", TestModule("quit_v1_0_0"));
             s.Config("1.0.0", {"--expires-at", "1000000"});
         },
         0, {"Server config not used for an update: the configuration (sequence",
             "why: the configuration (sequence", "entered the code the device holds", "entered module 1.0.1"},
         {"entered module 1.0.0"}},
        {"an oversized key list is cut off at its limit",
         [](Stage& s) {
             s.Keys("init");
             s.App("1.0.0");
             s.Content("1.0.1");
             s.Config("1.0.1");
             s.packed.server.ServeText("/keys.json", s.Published("keys.json") + std::string(1 << 20, ' '));
         },
         3, {"Key list not available", "Server config refused: no trusted key list"}, {"entered module"}},
        {"a link planted at the kept key list is removed, never read",
         [](Stage& s) {
             s.Keys("init");
             s.App("1.0.0");
             s.Content("1.0.1");
             s.Config("1.0.1");
             fs::create_directories(s.packed.DataDir());
             fs::create_symlink(s.keys / "keys.json", fs::path(s.packed.DataDir()) / "keys.json");
         },
         0, {"keys.json (not a file; removed)", "Key list version 1 (root version 1) taken", "entered module 1.0.1"},
         {}},
        {"an app packed before the key list boots on content published with --legacy-key",
         [](Stage& s) {
             s.Keys("init");
             s.App("1.0.0", true);
             s.Content("1.0.1", true);
             s.Config("1.0.1", {"--legacy-key", s.packed.SecretKey()});
             ASSERT_TRUE(Has(s.out, "for apps packed before the key list (--legacy-key)")) << s.out;
         },
         0, {"entered module 1.0.1"}, {"Key list"}},
        {"an app with root keys boots on the same content",
         [](Stage& s) {
             s.Keys("init");
             s.App("1.0.0");
             s.Content("1.0.1", true);
             s.Config("1.0.1", {"--legacy-key", s.packed.SecretKey()});
         },
         0, {"Key list version 1 (root version 1) taken", "entered module 1.0.1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        c.stage(stage);
        if (testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(stage.Boot(), c.status) << stage.out;
        for (const auto& line : c.says) EXPECT_TRUE(Has(stage.out, line)) << line << "\n" << stage.out;
        for (const auto& line : c.never) EXPECT_FALSE(Has(stage.out, line)) << line << "\n" << stage.out;
    }
}

// `verify` checks what the device would: the key list from the app's root, the configuration's
// and the module's signatures by its release keys, and their expiry.
TEST(KeyTrust, VerifyChecksTheKeyList) {
    struct VerifyCase {
        const char* name;
        std::function<void(Stage&)> spoil;
        int status;
        const char* says;
    };
    const VerifyCase cases[] = {
        {"as published", [](Stage&) {}, 0, "(key list version 1, root version 1)"},
        {"a key list of another root",
         [](Stage& s) {
             s.Keys("init", {}, s.keys.parent_path() / "other");
             fs::copy_file(s.keys.parent_path() / "other" / "keys.json", s.pub / "keys.json",
                           fs::copy_options::overwrite_existing);
         },
         3, "the key list is signed by 0 of the 1 root keys it needs"},
        {"no key list", [](Stage& s) { fs::remove(s.pub / "keys.json"); }, 3, "missing: the app takes code and"},
        {"an expired configuration", [](Stage& s) { s.Config("1.0.1", {"--expires-at", "1000000"}); }, 3,
         "devices enter the code they hold and update nothing"},
        {"a module without its signatures",
         [](Stage& s) { fs::remove(s.packed.ContentDir() + "/table/vantrel.1.0.1.bytes.sigs"); }, 3,
         "missing: the app refuses a module without its signatures"},
        {"a module signed by a rotated-out key",
         [](Stage& s) {
             s.Keys("rotate", {"--role", "release"});
             s.Config("1.0.1");
         },
         3, "fewer than 1 of the key list's release code keys sign it as version 1.0.1"},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        s.Keys("init");
        s.App("1.0.0");
        s.Content("1.0.1");
        s.Config("1.0.1");
        c.spoil(s);
        if (testing::Test::HasFatalFailure()) return;
        std::string said;
        EXPECT_EQ(RunProgram(HS_PACK_EXE,
                             {"verify", "--content", s.packed.ContentDir(), "--app", s.packed.AppDir(), "--config",
                              (s.pub / "config.txt").string()},
                             &said),
                  c.status)
            << said;
        EXPECT_TRUE(Has(said, c.says)) << said;
    }
}

// The key folder: secrets owner-only and never overwritten, and the root secret needed only to
// change the key list, so that it can stay on another machine.
TEST(KeyTrust, TheRootSecretIsNeededOnlyToChangeTheKeyList) {
    Stage s;
    s.Keys("init", {"--release-keys", "2"});
    int secrets = 0;
    for (const auto& e : fs::directory_iterator(s.keys)) {
        if (e.path().extension() != ".secret") continue;
        ++secrets;
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << e.path();
    }
    EXPECT_EQ(secrets, 5);  // one root, two code, two configuration
    const std::string list = ReadFile((s.keys / "keys.json").string());
    EXPECT_EQ(s.Pack({"keys", "init", "--dir", s.keys.string()}), 1);
    EXPECT_TRUE(Has(s.out, "exists: this folder has its keys already")) << s.out;
    EXPECT_EQ(ReadFile((s.keys / "keys.json").string()), list);

    // The root secret goes offline; publishing goes on with the release keys alone.
    const fs::path offline = s.keys.parent_path() / "offline";
    fs::create_directories(offline);
    for (const auto& e : fs::directory_iterator(s.keys))
        if (e.path().filename().string().starts_with("root-") && e.path().extension() == ".secret")
            fs::rename(e.path(), offline / e.path().filename());
    s.App("1.0.0");
    s.Content("1.0.1");
    s.Config("1.0.1");
    EXPECT_EQ(s.Boot(), 0) << s.out;
    EXPECT_TRUE(Has(s.out, "entered module 1.0.1")) << s.out;

    s.out.clear();
    EXPECT_EQ(s.Pack({"keys", "rotate", "--dir", s.keys.string(), "--role", "release"}), 1);
    EXPECT_TRUE(Has(s.out, "needs 1 signatures and")) << s.out;
    EXPECT_EQ(ReadFile((s.keys / "keys.json").string()), list);

    // Status names every key and where its secret is.
    s.out.clear();
    ASSERT_EQ(s.Pack({"keys", "status", "--dir", s.keys.string(), "--json"}), 0) << s.out;
    const auto status = nlohmann::json::parse(s.out);
    EXPECT_EQ(status["version"], 1);
    EXPECT_EQ(status["code"]["keys"].size(), 2u);
    EXPECT_EQ(status["root"]["keys"][0]["secretHere"], false);
    EXPECT_EQ(status["config"]["keys"][1]["secretHere"], true);

    // A revocation that would leave too few keys, or of a root key, is refused; one of two goes.
    const std::string rootId = status["root"]["keys"][0]["id"];
    const std::string codeId = status["code"]["keys"][0]["id"];
    for (const auto& e : fs::directory_iterator(offline)) fs::rename(e.path(), s.keys / e.path().filename());
    s.out.clear();
    EXPECT_EQ(s.Pack({"keys", "revoke", "--dir", s.keys.string(), "--id", rootId}), 1);
    EXPECT_TRUE(Has(s.out, "is a root key")) << s.out;
    s.Keys("revoke", {"--id", codeId});
    s.out.clear();
    const std::string other = nlohmann::json::parse(ReadFile((s.keys / "keys.json").string()))["signed"]["code"]["keys"][0]["id"];
    EXPECT_EQ(s.Pack({"keys", "revoke", "--dir", s.keys.string(), "--id", other}), 1);
    EXPECT_TRUE(Has(s.out, "leaves fewer keys than the threshold")) << s.out;
}
