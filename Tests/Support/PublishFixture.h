#pragma once
// Tests that publish with the real packer to a real S3-compatible store (s3rver as a child
// process) and boot the real host from what went up: keys, an app, content and configuration
// packed in a temporary folder, and the publish and boot commands around them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tests/Support/PackedApp.h"
#include "Tests/Support/S3Store.h"
#include "Tests/Support/TempDir.h"

namespace testing_support {

class PublishFixture : public testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<S3Store>();
        if (!store->Running()) GTEST_SKIP() << "no object store to publish to: " << store->Failure();
        UseCredentials(S3Store::kAccessKey, S3Store::kAccessKey);
        ::setenv("AWS_SHARED_CREDENTIALS_FILE", (root / "no-credentials").c_str(), 1);
        ::unsetenv("AWS_PROFILE");
        ::unsetenv("AWS_SESSION_TOKEN");
        Pack({"keygen", "--out", (root / "keys").string()});
        // The app every publish is checked against (tests that boot it pack it again with their
        // configuration address).
        PackApp("app", "http://cdn.invalid/game/config.txt");
    }
    static void UseCredentials(const char* id, const char* secret) {
        ::setenv("AWS_ACCESS_KEY_ID", id, 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", secret, 1);
    }

    void Pack(const std::vector<std::string>& args) {
        std::string out;
        ASSERT_EQ(RunProgram(HS_PACK_EXE, args, &out), 0) << "hotshell-pack " << args.front() << ": " << out;
    }
    void PackApp(const std::string& app, const std::string& configUrl) {
        Pack({"app", "--out", (root / app).string(), "--app-version", "1.0.0", "--config-url", configUrl, "--key",
              (root / "keys/codekey.public").string(), "--module", TestModule("quit_v1_0_0"), "--aot", HS_AOT_DIR});
    }
    void PackContent(const std::string& version, const std::string& module, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"content", "--out", (root / "content").string(), "--version", version, "--key",
                                         (root / "keys/codekey.secret").string(), "--module", module};
        args.insert(args.end(), extra.begin(), extra.end());
        Pack(args);
    }
    void PackConfig(const std::string& codeVersion, const std::string& resUrl, const std::string& name = "config.txt") {
        const nlohmann::json entry = {{"appVersion", "1.0.0"}, {"dllVersion", codeVersion}, {"otherDllVersion", "1.0.0"},
                                      {"resUrl", resUrl},      {"cdnVersion", "cdn1"},      {"resVersions", nlohmann::json::object()}};
        const nlohmann::json doc = {{"titlesNum", 1}, {"modData", nlohmann::json::array({{{"versionList", {entry}}}})}};
        root.Write("config.json", doc.dump(2));
        Pack({"config", "--in", (root / "config.json").string(), "--out", (root / "content" / name).string(), "--key",
              (root / "keys/codekey.secret").string()});
    }

    // Publishes the content folder to s3://hotshell/game on the store; gives the exit status.
    int Publish(const std::vector<std::string>& extra = {}, std::string* out = nullptr) {
        std::vector<std::string> args = {"publish", "--content", (root / "content").string(), "--app", (root / "app").string(), "--to",
                                         std::string("s3://") + S3Store::kBucket + "/game", "--endpoint", store->Endpoint()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string text;
        const int status = RunProgram(HS_PACK_EXE, args, &text);
        if (out) *out = text;
        return status;
    }
    nlohmann::json PublishJson(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = extra;
        args.push_back("--json");
        std::string out;
        EXPECT_EQ(Publish(args, &out), 0) << out;
        return nlohmann::json::parse(out, nullptr, false);
    }
    static std::map<std::string, std::string> Actions(const nlohmann::json& report) {
        std::map<std::string, std::string> actions;
        if (report.is_object())
            for (const auto& o : report["objects"]) actions[o["key"].get<std::string>()] = o["action"].get<std::string>();
        return actions;
    }

    // The keys the store was asked to store, in order, below "game/".
    std::vector<std::string> StoredKeys() const {
        std::vector<std::string> keys;
        std::stringstream log(store->RequestLog());
        const std::string start = std::string("PUT /") + S3Store::kBucket + "/game/";
        for (std::string line; std::getline(log, line);)
            if (line.rfind(start, 0) == 0) keys.push_back(line.substr(start.size(), line.find(' ', start.size()) - start.size()));
        return keys;
    }
    httplib::Result Get(const std::string& key, bool headOnly = false) const {
        httplib::Client c("127.0.0.1", store->Port());
        const std::string path = std::string("/") + S3Store::kBucket + "/game/" + key;
        return headOnly ? c.Head(path) : c.Get(path);
    }

    // Boots the real host from `app` with the data folder `data`; gives its output.
    std::string Boot(const std::string& app, const std::string& data, int* status) const {
        std::string out;
        *status = RunProgram(HS_HOST_EXE, {"--app", (root / app).string(), "--data", (root / data).string(), "--retry",
                                           "never", "--frames", "900"},  // the game quits once it runs
                             &out);
        return out;
    }
    // The host entered code `version` (which the data folder's version file then names).
    void ExpectBootEnters(const std::string& app, const std::string& data, const std::string& version) const {
        int status = -1;
        const std::string out = Boot(app, data, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("INFO entered module "), std::string::npos) << out;
        EXPECT_EQ(ReadFile(root / data / "desc.jpg"), version) << out;
    }

    // Boots `hosts` hosts of `app` at once, `wave` of them at a time (a bounded load however many
    // there are), host i with the data folder "<prefix>-<i>"; gives each one's status and output.
    struct HostRun {
        int status = -1;
        std::string output;
    };
    std::vector<HostRun> BootInWaves(const std::string& app, const std::string& prefix, int hosts, int wave) const {
        std::vector<HostRun> runs(static_cast<std::size_t>(hosts));
        for (int first = 0; first < hosts; first += wave) {
            std::vector<std::thread> threads;
            for (int i = first; i < std::min(hosts, first + wave); ++i)
                threads.emplace_back([&, i] { runs[i].output = Boot(app, prefix + "-" + std::to_string(i), &runs[i].status); });
            for (auto& t : threads) t.join();
        }
        return runs;
    }

    testing_support::TempDir root;
    std::unique_ptr<S3Store> store;
};

}  // namespace testing_support
