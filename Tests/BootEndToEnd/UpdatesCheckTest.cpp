// hotshell::Updates in this process, after a boot entered code 1.0.0: what a check takes from the
// configuration and what it refuses, and a download cancelled and started again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "MainScripts/EventModule/CEventHandlerMgr.h"
#include "MainScripts/EventModule/Constant/EMHotUpdateID.h"
#include "MainScripts/Tools/Encryption.h"
#include "MainScripts/Update/ConfigSignature.h"
#include "MainScripts/Update/Updates.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using hotshell::Updates;
using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::TestModule;

class UpdatesCheckTest : public e2e_test::EndToEndTest {
protected:
    void SetUp() override {
        packed.PackApp("1.0.0", TestModule("v1_0_0"));
        packed.PackContent("1.0.1", TestModule("v1_0_1"));
        packed.ServeConfig("1.0.0", "1.0.0");
        Boot();
        ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
        RunUntil([] { return !CDLLHotFixManager::IsBootRunning(); });
    }

    static engine::Routine Checking(std::optional<Updates::CheckResult>* out) { *out = co_await Updates::Check(); }
    Updates::CheckResult RunCheck() {
        std::optional<Updates::CheckResult> result;
        auto check = engine::StartDetachedRoutine(Checking(&result));
        RunUntil([&] { return result.has_value(); });
        if (!result) ADD_FAILURE() << "the check did not end";
        return result.value_or(Updates::CheckResult{});
    }
    std::uint64_t AcceptedSequence() const {
        const auto record = hotshell::ParseSequenceRecord(ReadFile(packed.DataDir() + "/config.seq"));
        return record ? record->sequence : 0;
    }
    std::string Staged() const { return packed.DataDir() + "/table/vantrel.staged.bytes"; }
};

TEST_F(UpdatesCheckTest, ACheckTakesTheSignedConfigurationWithoutTouchingTheBootsEntry) {
    struct Recorder {
        std::vector<std::int32_t> ids;
        void On(std::int32_t id, EventData*) { ids.push_back(id); }
    } recorder;
    CEventHandlerMgr bus(CEventHandlerMgr::DispatchType::ClientEvent);
    for (auto id : {EMHotUpdateID::UpdateFound, EMHotUpdateID::UpdateReady, EMHotUpdateID::UpdateFailed})
        bus.RegisterEvent(id, CBaseEvent::Callback::Bind<&Recorder::On>(&recorder));

    packed.ServeConfig("1.0.0", "1.0.1");
    const auto found = RunCheck();
    EXPECT_TRUE(found.failure.empty()) << found.failure;
    EXPECT_TRUE(found.available);
    EXPECT_EQ(found.version, "1.0.1");
    EXPECT_EQ(found.moduleBytes, fs::file_size(packed.ContentDir() + "/table/vantrel.1.0.1.bytes"));
    EXPECT_FALSE(found.patch);  // none published
    EXPECT_EQ(Updates::State(), Updates::Phase::Found);
    // The game still reads the entry the boot took; the floor rose to the document checked.
    EXPECT_EQ(CServerConfig_Summary::Instance().ServerDllVersion, "1.0.0");
    EXPECT_EQ(AcceptedSequence(), packed.nextSequence - 1);

    ASSERT_TRUE(Updates::Download());
    EXPECT_FALSE(Updates::Download());  // one at a time
    RunUntil([] { return Updates::State() != Updates::Phase::Downloading; });
    EXPECT_EQ(Updates::State(), Updates::Phase::Ready);
    EXPECT_EQ(hotshell::ReadFileTrailer(Staged())->version, "1.0.1");
    EXPECT_FALSE(fs::exists(packed.DataDir() + "/table/vantrel.bytes"));  // the running code stays
    // Checked again: staged already, nothing more to fetch.
    const auto again = RunCheck();
    EXPECT_TRUE(again.ready);
    EXPECT_FALSE(Updates::Download());
    EXPECT_EQ(recorder.ids, (std::vector<std::int32_t>{EMHotUpdateID::UpdateFound, EMHotUpdateID::UpdateReady,
                                                 EMHotUpdateID::UpdateReady}));
    bus.UnregisterAllEvent();
}

TEST_F(UpdatesCheckTest, ACheckRefusesWhatTheBootWouldRefuseAndOffersNothingItNeedNotFetch) {
    // The document the boot took, for a replay once a newer one was accepted.
    const std::string first = Encryption::Black(packed.Document("1.0.0", "1.0.0").dump());
    packed.ServeConfig("1.0.0", "1.0.0");  // accepted by a first check: the floor rises past the boot's
    ASSERT_TRUE(RunCheck().failure.empty());
    struct Case {
        const char* name;
        std::function<void()> serve;
        const char* failure;  // empty: no failure
        bool available;
    } cases[] = {
        {"the running version", [&] { packed.ServeConfig("1.0.0", "1.0.0"); }, "", false},
        {"a replayed older document",
         [&] {
             packed.nextSequence = 1;
             packed.ServeConfigText(first);
             packed.nextSequence = 100;
         },
         "older than", false},
        {"a document its signature does not cover",
         [&] {
             const std::string doc = Encryption::Black(packed.Document("1.0.0", "1.0.1").dump());
             server.ServeText("/config.txt", doc);
         },
         "signature does not match", false},
        {"a configuration server that fails", [&] { server.ServeText("/config.txt", "down", 503); }, "请求配置文件失败",
         false},
        {"an unusable code version", [&] { packed.ServeConfig("1.0.0", "../1.0.1"); }, "cannot be used", false},
        // The next start would not take it, so nothing is offered: a rollout halted at 0% keeps
        // this device on the version it runs, and a withdrawn version is never taken.
        {"a halted rollout",
         [&] {
             auto doc = packed.Document("1.0.0", "1.0.1");
             doc["modData"][0]["versionList"][0]["rollout"] = {{"version", "1.0.1"}, {"share", 0}, {"salt", "s"}, {"from", "1.0.0"}};
             packed.ServeConfig(doc);
         },
         "", false},
        {"a withdrawn version",
         [&] {
             auto doc = packed.Document("1.0.0", "1.0.1");
             doc["withdrawn"] = {"1.0.1"};
             packed.ServeConfig(doc);
         },
         "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.serve();
        const auto result = RunCheck();
        if (*c.failure) {
            EXPECT_NE(result.failure.find(c.failure), std::string::npos) << result.failure;
            EXPECT_EQ(Updates::State(), Updates::Phase::Failed);
        } else {
            EXPECT_TRUE(result.failure.empty()) << result.failure;
            EXPECT_EQ(Updates::State(), Updates::Phase::UpToDate);
        }
        EXPECT_EQ(result.available, c.available);
        EXPECT_FALSE(Updates::Download());
        EXPECT_EQ(CServerConfig_Summary::Instance().ServerDllVersion, "1.0.0");
    }
    EXPECT_FALSE(fs::exists(Staged()));
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 0);
}

TEST_F(UpdatesCheckTest, ACancelledDownloadKeepsItsPartAndTheNextOneContinuesIt) {
    const std::string body = ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
    LoopbackServer::Reply reply;
    reply.body = body;
    reply.etag = "\"m1\"";
    reply.bytesPerSecond = static_cast<long>(body.size() / 2);
    server.Serve(packed.ModulePath("1.0.1"), reply);
    packed.ServeConfig("1.0.0", "1.0.1");
    ASSERT_TRUE(RunCheck().available);
    ASSERT_TRUE(Updates::Download());
    RunUntil([&] { return Updates::DownloadedBytes() * 4 >= body.size(); });
    Updates::Cancel();
    EXPECT_EQ(Updates::State(), Updates::Phase::Found);
    Frames(2);
    const auto held = fs::file_size(Staged() + ".partial");
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, body.size());

    reply.bytesPerSecond = 0;
    server.Serve(packed.ModulePath("1.0.1"), reply);
    ASSERT_TRUE(Updates::Download());
    RunUntil([] { return Updates::State() != Updates::Phase::Downloading; });
    EXPECT_EQ(Updates::State(), Updates::Phase::Ready);
    const auto headers = server.LastHeaders(packed.ModulePath("1.0.1"));
    ASSERT_TRUE(headers.count("range"));
    EXPECT_GT(std::stoull(headers.at("range").substr(6)), 0u);
    EXPECT_FALSE(fs::exists(Staged() + ".partial"));
}

// Periodic checks are off unless started, never closer than five minutes apart whatever is asked,
// and each pause lies within 10% of the interval.
TEST_F(UpdatesCheckTest, PeriodicChecksComeNoOftenerThanFiveMinutes) {
    Updates::StartPeriodicChecks();  // the app info names no interval: off
    EXPECT_FALSE(Updates::PeriodicChecks());
    packed.ServeConfig("1.0.0", "1.0.1");
    const int before = server.RequestCount("/config.txt");
    Updates::StartPeriodicChecks(10);
    ASSERT_TRUE(Updates::PeriodicChecks());
    Frames(269, 1.0f);  // under 300 s less 10%
    EXPECT_EQ(server.RequestCount("/config.txt"), before);
    EXPECT_EQ(Updates::State(), Updates::Phase::Idle);
    Frames(62, 1.0f);  // past 300 s and 10%
    RunUntil([] { return Updates::State() != Updates::Phase::Idle && Updates::State() != Updates::Phase::Checking; });
    EXPECT_EQ(Updates::State(), Updates::Phase::Found);
    EXPECT_EQ(server.RequestCount("/config.txt"), before + 1);
    Updates::StopPeriodicChecks();
    EXPECT_FALSE(Updates::PeriodicChecks());
}

}  // namespace

