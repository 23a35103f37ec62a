// Release operations through the real host against nginx: several data folders are several
// installs of one app; the release commands of the real packer change what each one runs at its
// next start, and the launch reports land in nginx's access log for `hotshell-pack health`.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Apps/hotshell/ExitStatus.h"
#include "Engine/Core/Application.h"
#include "MainScripts/Manager/Install.h"
#include "MainScripts/Update/Beacons.h"
#include "MainScripts/Update/Release.h"
#include "Tests/Support/NginxServer.h"
#include "Tests/Support/PackedApp.h"
#include "Tests/Support/TcpFaults.h"
#include "Tests/Support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TestModule;

class ReleaseNginxTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "content/table");
        server = std::make_unique<testing_support::NginxServer>(root / "content");
        if (!server->Running()) GTEST_SKIP() << "nginx is not available here: " << server->Failure();
        root.Write("content/r.gif", "");
        Pack({"keygen", "--out", (root / "keys").string()});
        // Launches become good within a start of 90 frames (1.5 seconds).
        Pack({"app", "--out", App(), "--app-version", "1.0.0", "--config-url", server->BaseUrl() + "/config.txt", "--key",
              (root / "keys/codekey.public").string(), "--module", TestModule("v1_0_0"), "--aot", HS_AOT_DIR,
              "--confirm-seconds", "0.3"});
    }

    void Pack(const std::vector<std::string>& args, int status = 0, std::string* said = nullptr) {
        std::string out;
        ASSERT_EQ(RunProgram(HS_PACK_EXE, args, &out), status) << "hotshell-pack " << args.front() << ": " << out;
        if (said) *said = out;
    }
    void PackContent(const std::string& version, const std::string& module) {
        Pack({"content", "--out", (root / "content").string(), "--version", version, "--key", Secret(), "--module", module,
              "--skip-entry-check"});
    }
    // The plain document the release commands edit, published once with the config command.
    void PublishConfig(const std::string& dllVersion, const std::optional<std::string>& reportUrl) {
        json entry = {{"appVersion", "1.0.0"}, {"dllVersion", dllVersion}, {"otherDllVersion", "1.0.0"},
                      {"resUrl", server->BaseUrl()}, {"cdnVersion", ""}, {"resVersions", json::object()}};
        json doc = {{"titlesNum", 1}, {"modData", json::array({{{"versionList", {entry}}}})}};
        if (reportUrl) doc["reportUrl"] = *reportUrl;
        root.Write("plain.json", doc.dump(2));
        Pack({"config", "--in", Plain(), "--out", (root / "content/config.txt").string(), "--key", Secret()});
    }
    // A release command: hotshell-pack COMMAND --config plain.json ... --key --out.
    void Release(std::vector<std::string> args, int status = 0, std::string* said = nullptr) {
        args.insert(args.begin() + 1, {"--config", Plain(), "--key", Secret(), "--out", (root / "content/config.txt").string()});
        Pack(args, status, said);
    }

    std::string App() const { return (root / "app").string(); }
    std::string Plain() const { return (root / "plain.json").string(); }
    std::string Secret() const { return (root / "keys/codekey.secret").string(); }
    std::string Data(int install) const { return (root / ("data" + std::to_string(install))).string(); }

    struct Run {
        int status = -1;
        std::string out;
        std::string entered;  // the code version whose entry point ran last
    };
    // One start of install `i`, as a player's: 90 frames, then the host stops.
    Run Start(int install) const {
        Run r;
        r.status = RunProgram("/usr/bin/timeout", {"-s", "KILL", "30", HS_HOST_EXE, "--app", App(), "--data", Data(install),
                                                   "--retry", "never", "--frames", "90"},
                              &r.out);
        const std::string mark = "INFO entered module ";
        if (const auto at = r.out.rfind(mark); at != std::string::npos)
            r.entered = r.out.substr(at + mark.size(), r.out.find('\n', at) - at - mark.size());
        return r;
    }
    // One start of each install at once.
    std::vector<Run> StartAll(const std::vector<int>& installs) const {
        std::vector<std::future<Run>> runs;
        for (int i : installs) runs.push_back(std::async(std::launch::async, [this, i] { return Start(i); }));
        std::vector<Run> done;
        for (auto& r : runs) done.push_back(r.get());
        return done;
    }
    // Requests of `path` (without its query) in nginx's log.
    int Requests(const std::string& path) const {
        const std::string log = server->AccessLog(), line = "GET " + path + " ";
        int n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            if (at == 0 || log[at - 1] == '\n') ++n;
        return n;
    }
    // nginx writes a line once it has answered.
    bool WaitForReport(const std::string& text) const {
        for (int i = 0; i < 1000; ++i) {
            if (ReadFile(server->CombinedLogPath()).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    static std::string ModulePath(const std::string& version) { return "/table/vantrel." + version + ".bytes"; }
    // The launch reports in the combined log, each as its fields.
    std::vector<std::map<std::string, std::string>> Reports() const {
        std::vector<std::map<std::string, std::string>> reports;
        const std::string log = ReadFile(server->CombinedLogPath());
        const std::string mark = "\"GET /r.gif?";
        for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            const std::size_t from = at + mark.size();
            const std::string query = log.substr(from, log.find(' ', from) - from);
            std::map<std::string, std::string> fields;
            for (std::size_t p = 0; p <= query.size();) {
                const std::size_t amp = std::min(query.find('&', p), query.size());
                const std::string pair = query.substr(p, amp - p);
                const std::size_t eq = pair.find('=');
                fields[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
                p = amp + 1;
            }
            reports.push_back(fields);
        }
        return reports;
    }
    static int Count(const std::vector<std::map<std::string, std::string>>& reports,
                     const std::map<std::string, std::string>& match) {
        int n = 0;
        for (const auto& r : reports) {
            bool all = true;
            for (const auto& [k, v] : match) all &= r.count(k) && r.at(k) == v;
            n += all;
        }
        return n;
    }
    // Install ids chosen so that `inside` of the installs fall inside a share of `share`
    // hundredths under `salt` and the rest outside, written where the shell keeps its id.
    std::vector<bool> PlantIds(int installs, int inside, std::uint32_t share, const std::string& salt) const {
        std::vector<bool> in;
        for (unsigned n = 0; static_cast<int>(in.size()) < installs; ++n) {
            char id[33];
            std::snprintf(id, sizeof id, "%032x", n * 2654435761u);
            const bool isIn = hotshell::BucketOf(id, salt) < share;
            const int haveIn = static_cast<int>(std::count(in.begin(), in.end(), true));
            if (isIn ? haveIn >= inside : static_cast<int>(in.size()) - haveIn >= installs - inside) continue;
            fs::create_directories(Data(static_cast<int>(in.size())));
            root.Write("data" + std::to_string(in.size()) + "/install.id", id);
            in.push_back(isIn);
        }
        return in;
    }

    testing_support::TempDir root;
    std::unique_ptr<testing_support::NginxServer> server;
};

// A rollout at 50% enters the new version on the installs inside the share and the old one on
// the rest; halting sends all back with no download; a withdrawn version is never fetched again.
TEST_F(ReleaseNginxTest, FiftyPercentThenHaltThenWithdrawn) {
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackContent("1.0.2", TestModule("v1_0_2"));
    PublishConfig("1.0.1", server->BaseUrl() + "/r.gif");
    constexpr int kInstalls = 6;
    const std::vector<bool> inside = PlantIds(kInstalls, 3, 5000, "1.0.2");
    std::vector<int> all;
    for (int i = 0; i < kInstalls; ++i) all.push_back(i);

    for (const auto& r : StartAll(all)) ASSERT_EQ(r.entered, "1.0.1") << r.out;
    ASSERT_EQ(Requests(ModulePath("1.0.1")), kInstalls);

    std::string said;
    Release({"rollout", "--app-version", "1.0.0", "--version", "1.0.2", "--share", "50"}, 0, &said);
    EXPECT_NE(said.find("1.0.2 to 50% of devices (the others run 1.0.1; salt 1.0.2)"), std::string::npos) << said;
    auto runs = StartAll(all);
    for (int i = 0; i < kInstalls; ++i)
        EXPECT_EQ(runs[i].entered, inside[i] ? "1.0.2" : "1.0.1") << "install " << i << "\n" << runs[i].out;
    EXPECT_EQ(Requests(ModulePath("1.0.1")), kInstalls) << "an install outside the share downloaded again";
    EXPECT_EQ(Requests(ModulePath("1.0.2")), 3);

    // The kill switch: everyone back at the next start, from what each holds.
    Release({"halt", "--app-version", "1.0.0"});
    for (const auto& r : StartAll(all)) EXPECT_EQ(r.entered, "1.0.1") << r.out;
    EXPECT_EQ(Requests(ModulePath("1.0.1")), kInstalls) << "halting cost a download";
    EXPECT_EQ(Requests(ModulePath("1.0.2")), 3);

    // Withdrawn: whatever the share, and for a new install too.
    Release({"rollout", "--app-version", "1.0.0", "--version", "1.0.2", "--share", "100"});
    Release({"withdraw", "--version", "1.0.2"});
    Release({"rollout", "--app-version", "1.0.0", "--version", "1.0.2", "--share", "100"}, 1, &said);
    EXPECT_NE(said.find("1.0.2 is withdrawn"), std::string::npos) << said;
    all.push_back(kInstalls);
    for (const auto& r : StartAll(all)) EXPECT_EQ(r.entered, "1.0.1") << r.out;
    EXPECT_EQ(Requests(ModulePath("1.0.2")), 3) << "a withdrawn version was downloaded";
    EXPECT_EQ(Requests(ModulePath("1.0.1")), kInstalls + 1);

    // Each start said so: one entry report per start, with the version it entered.
    ASSERT_TRUE(server->WaitForAccessLog("GET /r.gif"));
    const auto reports = Reports();
    EXPECT_EQ(Count(reports, {{"event", "entered"}}), 4 * kInstalls + 1);
    EXPECT_EQ(Count(reports, {{"event", "entered"}, {"version", "1.0.2"}}), 3);
}

// The game switches its channel; the next start takes the channel's own entry.
TEST_F(ReleaseNginxTest, SwitchingTheChannelTakesEffectAtTheNextStart) {
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackContent("1.0.2", TestModule("v1_0_2"));
    PublishConfig("1.0.1", server->BaseUrl() + "/r.gif");
    Release({"rollout", "--app-version", "1.0.0", "--version", "1.0.2", "--share", "100", "--channel", "qa"});

    EXPECT_EQ(Start(0).entered, "1.0.1");
    const std::string before = engine::Application::persistentDataPath();
    engine::Application::SetPersistentDataPath(Data(0));
    EXPECT_FALSE(hotshell::SetChannel("../qa"));
    EXPECT_TRUE(hotshell::SetChannel("qa"));
    engine::Application::SetPersistentDataPath(before);
    const Run qa = Start(0);
    EXPECT_EQ(qa.entered, "1.0.2") << qa.out;
    EXPECT_NE(qa.out.find("Release: channel qa"), std::string::npos) << qa.out;
    ASSERT_TRUE(server->WaitForAccessLog("GET /r.gif"));
    const auto reports = Reports();
    EXPECT_EQ(Count(reports, {{"event", "entered"}, {"version", "1.0.1"}, {"channel", "production"}}), 1);
    EXPECT_EQ(Count(reports, {{"event", "entered"}, {"version", "1.0.2"}, {"channel", "qa"}, {"previous", "1.0.1"}}), 1);
}

// A new version that crashes: its reports land in the access log, health counts them exactly
// and exits non-zero above 5%, and halting ends it. The reports carry only the listed fields.
TEST_F(ReleaseNginxTest, ACrashingRolloutIsSeenInTheLogAndHalted) {
    PackContent("1.0.1", TestModule("v1_0_1"));
    PackContent("1.0.2", TestModule("crash_v1_0_2"));
    PublishConfig("1.0.1", server->BaseUrl() + "/r.gif");
    constexpr int kInstalls = 4;
    std::vector<int> all;
    for (int i = 0; i < kInstalls; ++i) all.push_back(i);
    for (const auto& r : StartAll(all)) ASSERT_EQ(r.entered, "1.0.1") << r.out;

    Release({"rollout", "--app-version", "1.0.0", "--version", "1.0.2", "--share", "100"});
    for (int start = 0; start < 2; ++start)
        for (const auto& r : StartAll(all)) EXPECT_EQ(r.entered, "1.0.2") << r.out;  // and dies in it
    for (const auto& r : StartAll(all)) {
        EXPECT_EQ(r.status, kExitRecovered) << r.out;
        EXPECT_EQ(r.entered, "1.0.1") << r.out;
    }
    ASSERT_TRUE(WaitForReport("event=rolledback")) << ReadFile(server->CombinedLogPath());

    // Exactly the starts: 2 failed launches and 1 rollback of 1.0.2 per install, 2 entries of
    // 1.0.1 per install and 1 first good launch.
    std::string said;
    Pack({"health", "--access-log", server->CombinedLogPath(), "--json", "--fail-above", "5%"}, 3, &said);
    const json health = json::parse(said.substr(0, said.rfind('}') + 1));
    std::map<std::string, json> byVersion;
    for (const auto& v : health["versions"]) byVersion[v["version"].get<std::string>()] = v;
    ASSERT_TRUE(byVersion.count("1.0.2")) << said;
    EXPECT_EQ(byVersion["1.0.2"]["failed"], 2 * kInstalls);
    EXPECT_EQ(byVersion["1.0.2"]["failedBy"]["crash_load"], 2 * kInstalls);
    EXPECT_EQ(byVersion["1.0.2"]["rolledBack"], kInstalls);
    EXPECT_EQ(byVersion["1.0.2"]["launched"], 2 * kInstalls);
    EXPECT_EQ(byVersion["1.0.2"]["failureRate"], 1.0);
    EXPECT_EQ(byVersion["1.0.1"]["entered"], 2 * kInstalls);
    EXPECT_EQ(byVersion["1.0.1"]["confirmed"], kInstalls);
    EXPECT_EQ(byVersion["1.0.1"]["failed"], 0);
    EXPECT_TRUE(health["above"].get<bool>());

    // Nothing but the listed fields, and never the install id.
    const std::set<std::string> listed = {"event", "version", "previous", "channel", "reason", "bucket", "app", "seq"};
    const std::string id = ReadFile(Data(0) + "/install.id");
    for (const auto& r : Reports())
        for (const auto& [key, value] : r) {
            EXPECT_TRUE(listed.count(key)) << "an unlisted field " << key;
            EXPECT_NE(value, id);
        }
    EXPECT_EQ(ReadFile(server->CombinedLogPath()).find(id), std::string::npos) << "the install id left the device";

    // The halt: a new install never fetches the crashing version, and no new failure comes in.
    Release({"halt", "--app-version", "1.0.0"});
    const int fetched = Requests(ModulePath("1.0.2"));
    const Run fresh = Start(kInstalls);
    EXPECT_EQ(fresh.entered, "1.0.1") << fresh.out;
    EXPECT_EQ(Requests(ModulePath("1.0.2")), fetched);
    EXPECT_EQ(Count(Reports(), {{"event", "failed"}}), 2 * kInstalls);
}

// A report server that is gone: every start still enters at once, the reports wait in a bounded
// queue, and go out once the configuration names a server that answers.
TEST_F(ReleaseNginxTest, ReportsSurviveADeadReportServer) {
    PackContent("1.0.1", TestModule("v1_0_1"));
    std::string dead;
    {
        testing_support::ScriptedHttpServer gone([](const std::string&) { return std::string(); });
        dead = gone.BaseUrl() + "/r.gif";
    }
    PublishConfig("1.0.1", dead);
    for (int start = 0; start < 6; ++start) {
        const Run r = Start(0);
        ASSERT_EQ(r.entered, "1.0.1") << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
    }
    const auto queued = hotshell::ReadBeaconQueue(Data(0) + "/beacons.json");
    EXPECT_EQ(queued.url, dead);
    // One entry per start and one first good launch: 7, within the bound.
    EXPECT_EQ(queued.queries.size(), 7u);
    EXPECT_LE(queued.queries.size(), hotshell::kMaxQueuedBeacons);

    json doc = json::parse(ReadFile(root / "plain.json"));
    doc["reportUrl"] = server->BaseUrl() + "/r.gif";
    root.Write("plain.json", doc.dump());
    Pack({"config", "--in", Plain(), "--out", (root / "content/config.txt").string(), "--key", Secret()});
    EXPECT_EQ(Start(0).entered, "1.0.1");
    ASSERT_TRUE(server->WaitForAccessLog("GET /r.gif"));
    // What waited and this start's own entry; the queue is empty again.
    EXPECT_EQ(Count(Reports(), {{"event", "entered"}}), 7);
    EXPECT_TRUE(hotshell::ReadBeaconQueue(Data(0) + "/beacons.json").queries.empty());
}

}  // namespace
