// `hotshell-pack publish` against a real S3-compatible store (s3rver as a child process), and the
// real host booting from what it published, directly and through an nginx caching edge.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "MainScripts/Update/Precompression.h"
#include "Tests/Support/NginxServer.h"
#include "Tests/Support/PublishFixture.h"
#include "Tests/Support/PackedApp.h"
#include "Tests/Support/S3Store.h"
#include "Tests/Support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::NginxServer;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::S3Store;
using testing_support::TestModule;

constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr const char* kShort = "public, max-age=60, must-revalidate";

using PublishTest = testing_support::PublishFixture;

TEST_F(PublishTest, ObjectsGoUpInABootableOrderWithTheirCacheRulesAndOnlyOnce) {
    PackContent("1.0.0", TestModule("v1_0_0"));
    PackContent("1.0.1", TestModule("v1_0_1"), {"--delta-from", TestModule("v1_0_0"), "--delta-version", "1.0.0"});
    PackConfig("1.0.1", "http://cdn.invalid/game");
    root.Write("content/keys.json", "{\"keys\": []}\n");
    root.Write("content/banner.png", "\x89PNG\r\n\x1a\n");
    // Not content: notes, a table/ file of no module kind, and a link with a content name.
    root.Write("content/notes.md", "draft");
    root.Write("content/table/readme.txt", "x");
    root.Write("elsewhere.txt", "outside the folder");
    fs::create_symlink(root / "elsewhere.txt", root / "content/linked.txt");

    const nlohmann::json first = PublishJson();
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["uploaded"], 14);

    // The versioned files first (each module with its coded copies, stored as objects of their
    // own for an edge to ask for), then the key list, the configuration's signature and the
    // configuration last; what is not content never goes up.
    const std::vector<std::string> order = StoredKeys();
    const std::vector<std::string> expected = {
        "table/vantrel.1.0.0.bytes",     "table/vantrel.1.0.0.bytes.gz",  "table/vantrel.1.0.0.bytes.zst",
        "table/vantrel.1.0.1.bytes",     "table/vantrel.1.0.1.bytes.gz",  "table/vantrel.1.0.1.bytes.zst",
        "table/vantrel.1.0.1.from/1.0.0.patch",
        "table/vantrel.1.0.0.bytes.sig", "table/vantrel.1.0.1.bytes.sig", "table/vantrel.1.0.1.from/index.json",
        "banner.png",                    "keys.json",                     "config.txt.sig",
        "config.txt"};
    EXPECT_EQ(order, expected) << store->RequestLog();

    const struct {
        const char* key;
        const char* cacheControl;
        const char* contentType;
        const char* contentEncoding = "";
    } kRules[] = {
        {"table/vantrel.1.0.1.bytes", kImmutable, "application/octet-stream"},
        {"table/vantrel.1.0.1.bytes.zst", kImmutable, "application/octet-stream", "zstd"},
        {"table/vantrel.1.0.1.bytes.gz", kImmutable, "application/octet-stream", "gzip"},
        {"table/vantrel.1.0.1.bytes.sig", kImmutable, "application/octet-stream"},
        {"table/vantrel.1.0.1.from/1.0.0.patch", kImmutable, "application/octet-stream"},
        // Patches from more versions may still be added to it.
        {"table/vantrel.1.0.1.from/index.json", kShort, "application/json"},
        {"config.txt", kShort, "text/plain"},
        {"config.txt.sig", kShort, "application/octet-stream"},
        {"keys.json", kShort, "application/json"},
        {"banner.png", kShort, "image/png"},
    };
    for (const auto& rule : kRules) {
        const auto res = Get(rule.key, true);
        ASSERT_TRUE(res) << rule.key;
        EXPECT_EQ(res->status, 200) << rule.key;
        EXPECT_EQ(res->get_header_value("Cache-Control"), rule.cacheControl) << rule.key;
        EXPECT_EQ(res->get_header_value("Content-Type"), rule.contentType) << rule.key;
        EXPECT_EQ(res->get_header_value("Content-Encoding"), rule.contentEncoding) << rule.key;
    }
    for (const char* key : {"notes.md", "table/readme.txt", "linked.txt"}) {
        const auto res = Get(key, true);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << key;
    }
    const auto module = Get("table/vantrel.1.0.1.bytes");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->body, ReadFile(root / "content/table/vantrel.1.0.1.bytes"));

    // Again: everything is there with the same bytes, so nothing goes up.
    const nlohmann::json second = PublishJson();
    EXPECT_EQ(second["uploaded"], 0);
    EXPECT_EQ(second["changes"], 0);
    for (const auto& [key, action] : Actions(second)) EXPECT_EQ(action, "skip") << key;
    EXPECT_EQ(StoredKeys().size(), expected.size());

    // A new configuration: a dry run names the two objects that would change and changes nothing.
    const std::string published = ReadFile(root / "content/config.txt");
    PackConfig("1.0.0", "http://cdn.invalid/game");
    const nlohmann::json dry = PublishJson({"--dry-run"});
    EXPECT_EQ(dry["changes"], 2);
    EXPECT_EQ(Actions(dry)["config.txt"], "replace");
    EXPECT_EQ(Actions(dry)["config.txt.sig"], "replace");
    EXPECT_EQ(Actions(dry)["table/vantrel.1.0.1.bytes"], "skip");
    EXPECT_EQ(StoredKeys().size(), expected.size());
    const auto config = Get("config.txt");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->body, published);
}

TEST_F(PublishTest, OtherBytesUnderAPublishedVersionAreRefusedBeforeAnythingGoesUp) {
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackConfig("1.0.1", "http://cdn.invalid/game");
    ASSERT_EQ(Publish(), 0);
    const std::string publishedModule = ReadFile(root / "content/table/vantrel.1.0.1.bytes");
    const std::size_t stored = StoredKeys().size();

    // The same version packed again from other code, and a configuration that names it.
    PackContent("1.0.1", TestModule("good"), {"--force"});
    PackConfig("1.0.1", "http://cdn2.invalid/game");
    std::string out;
    EXPECT_EQ(Publish({}, &out), 1) << out;
    EXPECT_NE(out.find("refusing to replace table/vantrel.1.0.1.bytes, table/vantrel.1.0.1.bytes.sig"),
              std::string::npos)
        << out;
    EXPECT_EQ(StoredKeys().size(), stored) << "not even the configuration goes up";
    EXPECT_EQ(Get("table/vantrel.1.0.1.bytes")->body, publishedModule);

    // --force replaces them, and the configuration after them.
    EXPECT_EQ(Publish({"--force"}, &out), 0) << out;
    EXPECT_EQ(Get("table/vantrel.1.0.1.bytes")->body, ReadFile(root / "content/table/vantrel.1.0.1.bytes"));
    EXPECT_EQ(Get("config.txt")->body, ReadFile(root / "content/config.txt"));

    // A configuration alone changes without --force: it is mutable by nature.
    PackConfig("1.0.1", "http://cdn3.invalid/game");
    EXPECT_EQ(Publish({}, &out), 0) << out;
    EXPECT_EQ(Get("config.txt")->body, ReadFile(root / "content/config.txt"));
}

// A coded copy goes out in place of its module for a year: one that does not decode to exactly
// the module (left from an earlier build, or damaged) stops the publish before anything goes up.
TEST_F(PublishTest, ACopyThatIsNotItsModuleIsRefusedBeforeAnythingGoesUp) {
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackConfig("1.0.1", "http://cdn.invalid/game");
    const std::string other = ReadFile(TestModule("v1_0_0"));
    const auto stale = hotshell::ZstdBytes(other.data(), other.size(), 3);
    ASSERT_TRUE(stale);
    const std::string gz = ReadFile(root / "content/table/vantrel.1.0.1.bytes.gz");
    root.Write("content/table/vantrel.1.0.1.bytes.zst", std::string(stale->begin(), stale->end()));
    root.Write("content/table/vantrel.1.0.1.bytes.gz", gz.substr(0, gz.size() / 2));
    std::string out;
    EXPECT_EQ(Publish({}, &out), 1) << out;
    EXPECT_NE(out.find("refusing to replace table/vantrel.1.0.1.bytes.gz, table/vantrel.1.0.1.bytes.zst"), std::string::npos)
        << out;
    EXPECT_TRUE(StoredKeys().empty()) << store->RequestLog();
    EXPECT_EQ(Publish({"--dry-run", "--json"}, &out), 1) << out;
    EXPECT_NE(out.find("not a copy of table/vantrel.1.0.1.bytes (it decodes to other bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("not a copy of table/vantrel.1.0.1.bytes (it is cut short)"), std::string::npos) << out;

    // Written anew, they go up with the module.
    ASSERT_TRUE(hotshell::WritePrecompressedCopies((root / "content/table/vantrel.1.0.1.bytes").string()));
    EXPECT_EQ(Publish({}, &out), 0) << out;
    EXPECT_EQ(Get("table/vantrel.1.0.1.bytes.zst")->get_header_value("Content-Encoding"), "zstd");
}

TEST_F(PublishTest, CredentialsComeFromTheEnvironmentOrTheSharedFileAndAreNeverShown) {
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackConfig("1.0.1", "http://cdn.invalid/game");
    std::string out;

    // A wrong key id is the store's refusal (403); neither part shows, in text or JSON.
    UseCredentials("NOT-A-KEY", "TopSecretValue-1");
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--json"}, {"--dry-run"}}) {
        EXPECT_EQ(Publish(extra, &out), 1) << out;
        EXPECT_NE(out.find("HTTP 403"), std::string::npos) << out;
        EXPECT_EQ(out.find("TopSecretValue-1"), std::string::npos) << out;
        EXPECT_EQ(out.find("NOT-A-KEY"), std::string::npos) << out;
    }

    // None at all: said so.
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
    EXPECT_EQ(Publish({}, &out), 1) << out;
    EXPECT_NE(out.find("no credentials"), std::string::npos) << out;

    // The shared file's profile, named by AWS_PROFILE.
    root.Write("aws/credentials", "[default]\naws_access_key_id = NOT-A-KEY\naws_secret_access_key = x\n\n"
                                  "[team]\naws_access_key_id = S3RVER\r\naws_secret_access_key = S3RVER\n");
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (root / "aws/credentials").c_str(), 1);
    EXPECT_EQ(Publish({}, &out), 1) << out;
    ::setenv("AWS_PROFILE", "team", 1);
    EXPECT_EQ(Publish({}, &out), 0) << out;
    EXPECT_EQ(Get("config.txt")->body, ReadFile(root / "content/config.txt"));
}

// What goes up is checked as `verify` checks it, against the app: content that would not boot it
// never reaches the store, not even the question what the store holds.
TEST_F(PublishTest, ContentThatWouldNotBootTheAppIsRefusedBeforeTheStoreIsAsked) {
    PackContent("1.0.1", TestModule("v1_0_1"));
    const std::string module = ReadFile(root / "content/table/vantrel.1.0.1.bytes");
    const struct {
        const char* name;
        std::function<void()> spoil;
        const char* problem;
    } cases[] = {
        {"a version without its module", [&] { PackConfig("1.0.2", "http://cdn.invalid/game"); }, "vantrel.1.0.2.bytes"},
        {"a module changed after signing",
         [&] {
             PackConfig("1.0.1", "http://cdn.invalid/game");
             std::string changed = module;
             changed[changed.size() / 2] ^= 0x40;
             root.Write("content/table/vantrel.1.0.1.bytes", changed);
         },
         "signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        std::string out;
        EXPECT_EQ(Publish({}, &out), 1) << out;
        EXPECT_NE(out.find("problem: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.problem), std::string::npos) << out;
        EXPECT_NE(out.find("refusing to publish"), std::string::npos) << out;
        EXPECT_EQ(store->RequestLog().find("/game/"), std::string::npos) << store->RequestLog();
        root.Write("content/table/vantrel.1.0.1.bytes", module);
    }
    // Mended, it goes up.
    PackConfig("1.0.1", "http://cdn.invalid/game");
    std::string out;
    EXPECT_EQ(Publish({}, &out), 0) << out;
}

TEST_F(PublishTest, AFolderHoldingTheSecretKeyIsRefused) {
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackConfig("1.0.1", "http://cdn.invalid/game");
    std::string out;
    for (const char* how : {"copy", "link"}) {
        SCOPED_TRACE(how);
        const fs::path at = root / "content/table/codekey.secret";
        if (std::string(how) == "copy") fs::copy_file(root / "keys/codekey.secret", at);
        else fs::create_symlink(root / "keys", root / "content/keys-folder");
        EXPECT_EQ(Publish({}, &out), 1) << out;
        EXPECT_NE(out.find("refusing to publish"), std::string::npos) << out;
        EXPECT_TRUE(StoredKeys().empty()) << store->RequestLog();
        fs::remove(at);
        fs::remove(root / "content/keys-folder");
    }
}

TEST_F(PublishTest, APublishCutHalfWayLeavesAStoreEveryDeviceBootsFromAndCompletesWhenRunAgain) {
    const std::string base = store->ObjectUrl("game");
    PackApp("app", base + "/config.txt");
    PackContent("1.0.1", TestModule("quit_v1_0_1"));
    PackConfig("1.0.1", base);
    ASSERT_EQ(Publish(), 0);
    ExpectBootEnters("app", "device-a", "1.0.1");
    const std::string oldConfig = ReadFile(root / "content/config.txt");

    // The next version (whole and as a patch), and the store killed once it has stored two
    // objects of its publish.
    PackContent("1.0.2", TestModule("quit_v1_0_1"), {"--delta-from", TestModule("quit_v1_0_1"), "--delta-version", "1.0.1"});
    PackConfig("1.0.2", base);
    ASSERT_TRUE(store->Restart(2)) << store->Failure();
    std::string out;
    EXPECT_NE(Publish({}, &out), 0) << out;
    EXPECT_TRUE(store->EndsWithin(std::chrono::seconds(10))) << "the store was not cut off\n" << out;

    // Back up, the store still hands out the old configuration, which names only objects that
    // are there: a device that had it and a new one both boot.
    ASSERT_TRUE(store->Restart()) << store->Failure();
    EXPECT_EQ(Get("config.txt")->body, oldConfig);
    ExpectBootEnters("app", "device-a", "1.0.1");
    ExpectBootEnters("app", "device-b", "1.0.1");

    // Run again, it uploads what is missing and leaves what arrived.
    const nlohmann::json again = PublishJson();
    const auto actions = Actions(again);
    EXPECT_EQ(actions.at("table/vantrel.1.0.2.bytes"), "skip");
    EXPECT_EQ(actions.at("table/vantrel.1.0.1.bytes"), "skip");
    EXPECT_EQ(actions.at("config.txt"), "replace");
    EXPECT_EQ(Get("config.txt")->body, ReadFile(root / "content/config.txt"));
    ExpectBootEnters("app", "device-a", "1.0.2");
    ExpectBootEnters("app", "device-c", "1.0.2");
}

// Hosts booting through an nginx caching proxy in front of the store, as a CDN edge: the edge keeps
// what the origin's Cache-Control allows, so the origin serves each object once however many
// hosts boot; without it, every host reaches the origin for every object.
TEST_F(PublishTest, HostsBootThroughACachingEdgeThatKeepsWhatTheOriginAllows) {
    NginxServer edge(NginxServer::Edge{store->ObjectUrl("game/")});
    if (!edge.Running()) GTEST_SKIP() << "nginx is not available here: " << edge.Failure();
    PackApp("app", edge.BaseUrl() + "/config.txt");
    PackContent("1.0.1", TestModule("quit_v1_0_1"));
    PackConfig("1.0.1", edge.BaseUrl());
    ASSERT_EQ(Publish(), 0);

    httplib::Client c("127.0.0.1", edge.Port());
    c.set_decompress(false);
    for (const auto& [path, rule] : {std::pair<const char*, const char*>{"/table/vantrel.1.0.1.bytes", kImmutable},
                                     {"/config.txt", kShort}}) {
        const auto res = c.Get(path, {{"Accept-Encoding", "identity"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Cache-Control"), rule) << path;
    }
    // The module's copies, as the client's Accept-Encoding picks them, each cached apart.
    const std::string module = ReadFile(root / "content/table/vantrel.1.0.1.bytes");
    for (const auto& [accept, coding, suffix] :
         {std::tuple<const char*, const char*, const char*>{"gzip, zstd;q=0", "gzip", ".gz"},
          {"identity", "", ""},
          {"br;q=0.9, gzip;q=0.8", "gzip", ".gz"}}) {
        const auto res = c.Get("/table/vantrel.1.0.1.bytes", {{"Accept-Encoding", accept}});
        ASSERT_TRUE(res) << accept;
        EXPECT_EQ(res->get_header_value("Content-Encoding"), coding) << accept;
        EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << accept;
        EXPECT_EQ(res->body, ReadFile(root / ("content/table/vantrel.1.0.1.bytes" + std::string(suffix)))) << accept;
    }
    EXPECT_EQ(store->CountRequests("GET", std::string("/") + S3Store::kBucket + "/game/table/vantrel.1.0.1.bytes.gz"), 1);

    // A bounded crowd at once, each host with its own data folder; gives the origin's GETs of
    // each object the boot fetches.
    constexpr int kHosts = 20;
    const std::string prefix = std::string("/") + S3Store::kBucket + "/game/";
    auto crowd = [&](const std::string& app, const std::string& config) {
        std::vector<int> statuses(kHosts, -1);
        std::vector<std::string> outputs(kHosts);
        std::vector<std::thread> hosts;
        for (int i = 0; i < kHosts; ++i)
            hosts.emplace_back([&, i] { outputs[i] = Boot(app, app + "-device-" + std::to_string(i), &statuses[i]); });
        for (auto& t : hosts) t.join();
        for (int i = 0; i < kHosts; ++i) {
            EXPECT_EQ(statuses[i], 0) << outputs[i];
            EXPECT_NE(outputs[i].find("INFO entered module 1.0.1\n"), std::string::npos) << outputs[i];
        }
        std::map<std::string, int> gets;
        for (const std::string& key : {config, config + ".sig", std::string("table/vantrel.1.0.1.bytes"),
                                      std::string("table/vantrel.1.0.1.bytes.zst"), std::string("table/vantrel.1.0.1.bytes.sig")})
            gets[key] = store->CountRequests("GET", prefix + key);
        return gets;
    };
    // Through the edge the hosts, asking zstd first, take the zstd copy, fetched from the origin once.
    for (const auto& [key, n] : crowd("app", "config.txt"))
        EXPECT_EQ(n, 1) << key << " through the edge\n" << store->RequestLog();

    PackApp("app-direct", store->ObjectUrl("game/direct.txt"));
    PackConfig("1.0.1", store->ObjectUrl("game"), "direct.txt");
    ASSERT_EQ(Publish(), 0);
    for (const auto& [key, n] : crowd("app-direct", "direct.txt")) {
        // The module and its signature already counted one fetch by the edge. The store itself
        // sends only the file, whatever the client takes.
        const int before = key.starts_with("table/") ? 1 : 0;
        EXPECT_EQ(n - before, key.ends_with(".zst") ? 0 : kHosts) << key << " straight from the origin";
    }
}

// A new configuration published to the origin reaches hosts behind the edge once the cache
// lifetime it was given has passed (the edge revalidates then), however long the modules stay.
TEST_F(PublishTest, ANewConfigurationReachesHostsBehindTheEdgeWithinItsCacheLifetime) {
    NginxServer edge(NginxServer::Edge{store->ObjectUrl("game/")});
    if (!edge.Running()) GTEST_SKIP() << "nginx is not available here: " << edge.Failure();
    PackApp("app", edge.BaseUrl() + "/config.txt");
    PackContent("1.0.1", TestModule("quit_v1_0_1"));
    PackConfig("1.0.1", edge.BaseUrl());
    const std::vector<std::string> shortLived = {"--config-max-age", "1"};
    ASSERT_EQ(Publish(shortLived), 0);
    const auto head = Get("config.txt", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->get_header_value("Cache-Control"), "public, max-age=1, must-revalidate");
    ExpectBootEnters("app", "device-a", "1.0.1");

    // The same bytes with another lifetime: only the headers go up again.
    const nlohmann::json relabel = PublishJson();
    EXPECT_EQ(Actions(relabel)["config.txt"], "headers");
    EXPECT_EQ(Actions(relabel)["table/vantrel.1.0.1.bytes"], "skip");
    ASSERT_EQ(Publish(shortLived), 0);

    PackContent("1.0.2", TestModule("quit_v1_0_1"));
    PackConfig("1.0.2", edge.BaseUrl());
    ASSERT_EQ(Publish(shortLived), 0);
    // nginx keeps time in whole seconds: a copy may outlive its max-age by up to two of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    ExpectBootEnters("app", "device-a", "1.0.2");
    ExpectBootEnters("app", "device-b", "1.0.2");
    // The module of 1.0.1 went through the edge once, and stays there.
    EXPECT_LE(store->CountRequests("GET", std::string("/") + S3Store::kBucket + "/game/table/vantrel.1.0.1.bytes"), 1);
}

}  // namespace

namespace {

// The edge keeps the configuration and its signature apart: after a publish it may hand out the
// new document with the old signature until that copy expires. The device then asks for the pair
// once more past the cache, and boots, where it would have stopped at the error panel.
TEST_F(PublishTest, ADocumentAndASignatureFromTwoPublishesAreAskedForAgainPastTheEdge) {
    NginxServer edge(NginxServer::Edge{store->ObjectUrl("game/")});
    if (!edge.Running()) GTEST_SKIP() << "nginx is not available here: " << edge.Failure();
    PackApp("app", edge.BaseUrl() + "/config.txt");
    PackContent("1.0.0", TestModule("quit_v1_0_0"));
    PackContent("1.0.1", TestModule("quit_v1_0_1"));
    PackConfig("1.0.1", edge.BaseUrl());
    const std::vector<std::string> lifetime = {"--config-max-age", "5"};
    ASSERT_EQ(Publish(lifetime), 0);
    httplib::Client c("127.0.0.1", edge.Port());
    const std::string oldSignature = ReadFile(root / "content/config.txt.sig");
    ASSERT_EQ(c.Get("/config.txt.sig")->body, oldSignature);  // now at the edge for 5 s

    PackConfig("1.0.0", edge.BaseUrl());
    ASSERT_EQ(Publish(lifetime), 0);
    ASSERT_EQ(c.Get("/config.txt")->body, ReadFile(root / "content/config.txt"));  // the new one
    ASSERT_EQ(c.Get("/config.txt.sig")->body, oldSignature) << "the old signature expired already";
    int status = -1;
    const std::string out = Boot("app", "device", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("INFO The configuration and its signature do not fit together (signature does not match); "
                       "asking for both past any cache"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("INFO entered module 1.0.0\n"), std::string::npos) << out;
    // The second pair came from the origin, under an address the edge had not seen.
    EXPECT_NE(store->RequestLog().find("GET /" + std::string(S3Store::kBucket) + "/game/config.txt.sig?fresh="),
              std::string::npos)
        << store->RequestLog();
}

}  // namespace
