// The packer's side of releases: the configuration's release fields refused with their key
// paths, the release commands' dry runs and rising sequences, and health reading hostile logs.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Tests/Support/PackedApp.h"
#include "Tests/Support/TempDir.h"

namespace {

using nlohmann::json;
using testing_support::ReadFile;
using testing_support::RunProgram;

class PackerReleaseTest : public testing::Test {
protected:
    PackerReleaseTest() { EXPECT_EQ(RunProgram(HS_PACK_EXE, {"keygen", "--out", (dir / "keys").string()}), 0); }
    json Document() const {
        json entry = {{"appVersion", "1.0.0"}, {"dllVersion", "1.0.1"}, {"otherDllVersion", "1.0.0"},
                      {"resUrl", "http://127.0.0.1:9"}, {"cdnVersion", ""}, {"resVersions", json::object()}};
        return {{"titlesNum", 1}, {"modData", json::array({{{"versionList", {entry}}}})}};
    }
    int Pack(std::vector<std::string> args, std::string* out = nullptr) {
        if (out) out->clear();
        return RunProgram(HS_PACK_EXE, args, out);
    }
    std::string Plain() const { return (dir / "plain.json").string(); }
    std::string Out() const { return (dir / "config.txt").string(); }
    std::string Secret() const { return (dir / "keys/codekey.secret").string(); }

    testing_support::TempDir dir;
};

TEST_F(PackerReleaseTest, EveryWrongReleaseFieldIsRefusedWithItsKeyPath) {
    const std::string entry = "modData[0].versionList[0]";
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        std::string said;
    } cases[] = {
        {"share above 100", [&](json& d) { d["modData"][0]["versionList"][0]["rollout"] = {{"version", "1.0.2"}, {"share", 120}, {"salt", "s"}}; },
         entry + ".rollout.share: must be a percent"},
        {"salt missing", [&](json& d) { d["modData"][0]["versionList"][0]["rollout"] = {{"version", "1.0.2"}, {"share", 1}}; },
         entry + ".rollout.salt: missing"},
        {"channels a string", [&](json& d) { d["modData"][0]["versionList"][0]["channels"] = "qa"; }, entry + ".channels: must be a list"},
        {"withdrawn a number", [&](json& d) { d["withdrawn"] = {"1.0.1", 5}; }, "withdrawn[1]: must be a code version string"},
        {"report address", [&](json& d) { d["reportUrl"] = "ftp://x"; }, "reportUrl: must be an http:// or https:// address"},
    };
    for (const auto& c : cases) {
        json doc = Document();
        c.edit(doc);
        dir.Write("plain.json", doc.dump());
        std::string out;
        EXPECT_EQ(Pack({"config", "--in", Plain(), "--out", Out()}, &out), 1) << c.name << "\n" << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << c.name << "\n" << out;
    }
    // A typo in a key the boot reads is named.
    json doc = Document();
    doc["reportURL"] = "http://x/r";
    dir.Write("plain.json", doc.dump());
    std::string out;
    EXPECT_EQ(Pack({"config", "--in", Plain(), "--out", Out()}, &out), 0) << out;
    EXPECT_NE(out.find("did you mean \"reportUrl\""), std::string::npos) << out;
}

TEST_F(PackerReleaseTest, ADryRunWritesNothingAndEachReleaseSignsAbove) {
    dir.Write("plain.json", Document().dump());
    const auto run = [&](std::vector<std::string> args, std::string* out) {
        args.insert(args.begin() + 1, {"--config", Plain(), "--key", Secret(), "--out", Out(), "--json"});
        return Pack(args, out);
    };
    std::string out;
    ASSERT_EQ(run({"rollout", "--app-version", "1.0.0", "--version", "1.0.2", "--share", "1", "--dry-run"}, &out), 0) << out;
    EXPECT_FALSE(std::filesystem::exists(Out()));
    EXPECT_EQ(json::parse(ReadFile(Plain())), Document()) << "a dry run changed the document";

    std::uint64_t last = 0;
    for (const std::string share : {"1", "10.5", "100"}) {
        ASSERT_EQ(run({"rollout", "--app-version", "1.0.0", "--version", "1.0.2", "--share", share}, &out), 0) << out;
        const json report = json::parse(out);
        EXPECT_GT(report["sequence"].get<std::uint64_t>(), last);
        last = report["sequence"];
        const json rollout = json::parse(ReadFile(Plain()))["modData"][0]["versionList"][0]["rollout"];
        EXPECT_EQ(rollout["salt"], "1.0.2") << "raising the share changed the salt";
        EXPECT_EQ(rollout["share"], std::stod(share));
    }
    ASSERT_EQ(run({"halt", "--app-version", "1.0.0"}, &out), 0) << out;
    EXPECT_EQ(json::parse(ReadFile(Plain()))["modData"][0]["versionList"][0]["rollout"]["share"], 0);
    EXPECT_GT(json::parse(out)["sequence"].get<std::uint64_t>(), last);
    // Refused, nothing written: a bad share, a channel that is not a name, halting what has no rollout.
    const std::string before = ReadFile(Out());
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"rollout", "--app-version", "1.0.0", "--version", "1.0.2", "--share", "1.005"},
          std::vector<std::string>{"rollout", "--app-version", "1.0.0", "--version", "1.0.2", "--share", "5", "--channel", "a/b"},
          std::vector<std::string>{"halt", "--app-version", "9.9.9"}}) {
        EXPECT_NE(run(bad, &out), 0) << out;
        EXPECT_EQ(ReadFile(Out()), before);
    }
}

TEST_F(PackerReleaseTest, HealthCountsOnlyReportsAndSurvivesHostileLines) {
    const std::string ok = R"(127.0.0.1 - - [01/Jan/2027:06:00:00 +0000] "GET /r.gif?event=)";
    const std::string tail = R"( HTTP/1.1" 200 0 "-" "hotshell")";
    std::ofstream log((dir / "access.log").string());
    log << ok << "entered&version=1.0.2&channel=production" << tail << "\n"
        << ok << "entered&version=1.0.2&channel=production" << tail << "\n"
        << ok << "failed&version=1.0.2&channel=production&reason=crash_entry" << tail << "\n"
        << ok << "failed&version=1.0.2&channel=production&reason=crash_load" << tail << "\n"
        << ok << "rolledback&version=1.0.1&previous=1.0.2&channel=production&reason=crash_load" << tail << "\n"
        << ok << "entered&version=1%2E0%2E1&channel=production" << tail << "\n"
        << R"(127.0.0.1 - - [x] "POST /r.gif?event=failed&version=1.0.1 HTTP/1.1" 200 0 "-" "-")" << "\n"
        << R"(127.0.0.1 - - [x] "GET /table/vantrel.1.0.2.bytes HTTP/1.1" 200 9 "-" "-")" << "\n"
        << "garbage without quotes\n"
        << "\"GET /r.gif?event=failed" << std::string(20000, 'x') << " HTTP/1.1\"\n"
        << ok << "unknown&version=1.0.2" << tail << "\n"
        // An object store's server access log: the request is its first quoted field as well.
        << R"(79a5 mybucket [01/Jan/2027:06:00:00 +0000] 192.0.2.3 - 3E57427F3EXAMPLE REST.GET.OBJECT r.gif )"
        << R"("GET /mybucket/r.gif?event=entered&version=1.0.1&channel=production HTTP/1.1" 200 - 0 0 7 - "-" "hotshell" -)"
        << "\n";
    log.close();
    std::string out;
    ASSERT_EQ(Pack({"health", "--access-log", (dir / "access.log").string(), "--json"}, &out), 0) << out;
    const json h = json::parse(out);
    EXPECT_EQ(h["reports"], 7);
    std::map<std::string, json> v;
    for (const auto& row : h["versions"]) v[row["version"].get<std::string>()] = row;
    EXPECT_EQ(v["1.0.2"]["launched"], 3);  // two entries, and one launch that died before its entry
    EXPECT_EQ(v["1.0.2"]["failed"], 2);
    EXPECT_EQ(v["1.0.2"]["rolledBack"], 1);
    EXPECT_NEAR(v["1.0.2"]["failureRate"].get<double>(), 2.0 / 3.0, 1e-9);
    EXPECT_EQ(v["1.0.1"]["entered"], 2);
    EXPECT_EQ(Pack({"health", "--access-log", (dir / "access.log").string(), "--fail-above", "70%"}, &out), 0) << out;
    EXPECT_EQ(Pack({"health", "--access-log", (dir / "access.log").string(), "--fail-above", "5%"}, &out), 3) << out;
    EXPECT_NE(out.find("version 1.0.2 channel production: launched 3"), std::string::npos) << out;
    EXPECT_EQ(Pack({"health", "--access-log", (dir / "access.log").string(), "--fail-above", "lots"}, &out), 1) << out;
}

}  // namespace

namespace {

// verify finds a rollout of a version that was never published; status reads the folder back.
TEST_F(PackerReleaseTest, VerifyAndStatusSeeTheRollout) {
    const std::string content = (dir / "content").string(), app = (dir / "app").string();
    ASSERT_EQ(Pack({"app", "--out", app, "--app-version", "1.0.0", "--config-url", "http://127.0.0.1:9/config.txt", "--key",
                    (dir / "keys/codekey.public").string(), "--module", testing_support::TestModule("v1_0_0"), "--aot",
                    HS_AOT_DIR}),
              0);
    ASSERT_EQ(Pack({"content", "--out", content, "--version", "1.0.1", "--key", Secret(), "--module",
                    testing_support::TestModule("v1_0_1")}),
              0);
    dir.Write("plain.json", Document().dump());
    std::string out;
    const std::vector<std::string> at = {"--config", Plain(), "--key", Secret(), "--out", content + "/config.txt"};
    auto rollout = std::vector<std::string>{"rollout", "--app-version", "1.0.0", "--version", "1.0.9", "--share", "5"};
    rollout.insert(rollout.begin() + 1, at.begin(), at.end());
    ASSERT_EQ(Pack(rollout, &out), 0) << out;
    EXPECT_EQ(Pack({"verify", "--content", content, "--app", app}, &out), 3) << out;
    EXPECT_NE(out.find("vantrel.1.0.9.bytes: missing: the rollout's \"version\" names it"), std::string::npos) << out;

    ASSERT_EQ(Pack({"status", "--content", content, "--app", app, "--json"}, &out), 0) << out;
    const json status = json::parse(out);
    EXPECT_EQ(status["versions"], json::array({"1.0.1"}));
    EXPECT_EQ(status["signature"], "valid");
    EXPECT_EQ(status["entries"][0]["rollout"]["version"], "1.0.9");
    EXPECT_EQ(status["entries"][0]["rollout"]["share"], 5);
    // A document changed after signing is seen.
    std::string encoded = ReadFile(content + "/config.txt");
    encoded[encoded.size() / 2] ^= 1;
    std::ofstream(content + "/config.txt", std::ios::binary | std::ios::trunc) << encoded;
    Pack({"status", "--content", content, "--app", app, "--json"}, &out);
    EXPECT_NE(out.find("\"signature\": \"does not verify\""), std::string::npos) << out;
}

}  // namespace
