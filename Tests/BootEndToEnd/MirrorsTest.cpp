// A configuration entry that lists several content servers ("resUrls"): a server that refuses the
// connection, stalls or answers 5xx gives way to the next, the one that answered is kept, and a
// download cut off continues only where its part came from (or where the same validator holds).
#include <gtest/gtest.h>

#include <filesystem>

#include "MainScripts/Manager/BootTunablesInternal.h"
#include "MainScripts/Update/MirrorList.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::TestModule;

class MirrorsTest : public e2e_test::EndToEndTest {
protected:
    // The app at 1.0.0 and code 1.0.1 packed into the content folder (served by `server`).
    void SetUp() override {
        packed.PackApp("1.0.0", TestModule("v1_0_0"));
        packed.PackContent("1.0.1", TestModule("v1_0_1"));
    }
    // A configuration whose entry lists `bases` in order.
    void ServeWithServers(const std::vector<std::string>& bases) {
        nlohmann::json doc = packed.Document("1.0.0", "1.0.1");
        auto& entry = doc["modData"][0]["versionList"][0];
        entry["resUrl"] = bases.front();
        entry["resUrls"] = bases;
        packed.ServeConfig(doc);
    }
    // Serves the content's file `file` ("table/...") on `other` under "/content" as well.
    void Mirror(LoopbackServer& other, const std::string& file, LoopbackServer::Reply reply = {}) {
        reply.body = ReadFile(packed.ContentDir() + "/" + file);
        other.Serve("/content/" + file, reply);
    }
    static std::string Dead() { return "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort()) + "/content"; }

    const std::string kModule = "table/vantrel.1.0.1.bytes";
    const std::string kSignature = "table/vantrel.1.0.1.bytes.sig";
};

TEST_F(MirrorsTest, TheFirstDeadTheSecondStalledTheThirdGoodEntersFromTheThird) {
    LoopbackServer slow;
    LoopbackServer::Reply stall;
    stall.stallMs = 60000;  // accepts, then says nothing
    Mirror(slow, kSignature, stall);
    Mirror(slow, kModule, stall);
    const std::string dead = Dead(), stalled = slow.BaseUrl() + "/content";
    ServeWithServers({dead, stalled, packed.ContentUrl()});
    BootTunables::StallSeconds = 1;

    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled()) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    // The signature first at each, until one answers; the module only where it did.
    EXPECT_TRUE(log.Contains("INFO The content server failed for " + stalled + "/" + kSignature +
                             " (the transfer of " + stalled + "/" + kSignature +
                             " stalled: nothing arrived for 1 second); trying " + packed.ContentUrl()))
        << testing::PrintToString(log.Lines());
    EXPECT_EQ(slow.RequestCount("/content/" + kSignature), 1);
    EXPECT_EQ(slow.RequestCount("/content/" + kModule), 0);
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1);
    // The server that answered stays in use: the module addresses name it from now on.
    const auto& config = CServerConfig_Summary::Instance();
    EXPECT_EQ(config.Mirrors()->CurrentIndex(), 2u);
    EXPECT_EQ(config.GetDllURL("vantrel"), packed.ContentUrl() + "/" + kModule);
}

// A download cut off at the first server moves to the second with its part: the second continues
// it only under the same validator, else it sends the whole file; either way the code verifies.
TEST_F(MirrorsTest, ACutDownloadGoesOnAtTheNextServerOnlyUnderTheSameValidator) {
    for (const char* secondTag : {"\"same\"", "\"other\""}) {
        SCOPED_TRACE(secondTag);
        Restart();
        fs::remove_all(packed.DataDir());
        fs::create_directories(packed.DataDir());
        LoopbackServer first, second;
        ServeWithServers({first.BaseUrl() + "/content", second.BaseUrl() + "/content"});
        const std::size_t size = ReadFile(packed.ContentDir() + "/" + kModule).size();
        LoopbackServer::Reply cut;
        cut.etag = "\"same\"";
        cut.cutAfter = static_cast<long>(size / 2);
        Mirror(first, kSignature);
        Mirror(first, kModule, cut);
        LoopbackServer::Reply whole;
        whole.etag = secondTag;
        Mirror(second, kSignature);
        Mirror(second, kModule, whole);

        Boot();
        ASSERT_TRUE(CDLLHotFixManager::EntryCalled()) << testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
        EXPECT_EQ(second.RequestCount("/content/" + kSignature), 0) << "the signature came from the first";
        const auto headers = second.LastHeaders("/content/" + kModule);
        EXPECT_EQ(headers.count("range") ? headers.at("range") : "", "bytes=" + std::to_string(size / 2) + "-");
        EXPECT_EQ(headers.count("if-range") ? headers.at("if-range") : "", "\"same\"");
        EXPECT_EQ(CServerConfig_Summary::Instance().Mirrors()->CurrentIndex(), 1u);
        scene.reset();
    }
}

// A part kept from the second server is continued there, not at the first (whose validator would
// not fit it), even once the first is back in use.
TEST_F(MirrorsTest, AResumedDownloadStaysOnTheServerThatHoldsItsPart) {
    LoopbackServer second;
    ServeWithServers({packed.ContentUrl(), second.BaseUrl() + "/content"});
    const std::size_t size = ReadFile(packed.ContentDir() + "/" + kModule).size();
    // The first is overloaded; the second cuts the module off half-way.
    server.ServeText(packed.ModulePath("1.0.1") + ".sig", "busy", 503);
    server.ServeText(packed.ModulePath("1.0.1"), "busy", 503);
    LoopbackServer::Reply cut;
    cut.etag = "\"second\"";
    cut.cutAfter = static_cast<long>(size / 2);
    Mirror(second, kSignature);
    Mirror(second, kModule, cut);
    BootSettled();
    ASSERT_FALSE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO Kept " + std::to_string(size / 2) + " bytes of the download to resume"))
        << testing::PrintToString(log.Lines());
    // Every server failed: the next attempt starts at the first again.
    EXPECT_EQ(CServerConfig_Summary::Instance().Mirrors()->CurrentIndex(), 0u);

    // Both answer now; the retry takes the signature from the first and the rest of the module
    // from the second.
    packed.ServeContent();
    LoopbackServer::Reply rest;
    rest.etag = "\"second\"";
    Mirror(second, kModule, rest);
    const int firstModuleGets = server.RequestCount(packed.ModulePath("1.0.1"));
    ClickRetry();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled()) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Contains("INFO Continuing the download from " + second.BaseUrl() + "/content/" + kModule +
                             ", which sent its first part"));
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), firstModuleGets);
    const auto headers = second.LastHeaders("/content/" + kModule);
    EXPECT_EQ(headers.count("range") ? headers.at("range") : "", "bytes=" + std::to_string(size / 2) + "-");
}

}  // namespace

namespace {

// Every server overloaded: each is tried once, and the last one's Retry-After sets when the
// download starts again by itself (not the own back-off of a second).
TEST_F(MirrorsTest, EveryServerBusyWaitsWhatTheLastOneAsks) {
    LoopbackServer second;
    ServeWithServers({packed.ContentUrl(), second.BaseUrl() + "/content"});
    server.ServeText(packed.ModulePath("1.0.1") + ".sig", "slow down", 429);
    LoopbackServer::Reply busy;
    busy.status = 503;
    busy.body = "busy";
    busy.headers["Retry-After"] = "30";
    second.Serve("/content/" + kSignature, busy);

    BootSettled();
    ASSERT_FALSE(CDLLHotFixManager::EntryCalled());
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1") + ".sig"), 1);
    EXPECT_EQ(second.RequestCount("/content/" + kSignature), 1);
    const BootOutcome outcome = CDLLHotFixManager::Outcome();
    EXPECT_EQ(outcome.state, BootOutcome::State::WaitingForRetry);
    EXPECT_TRUE(outcome.restartDue);
    const double wait = outcome.retryAt - engine::World::Get().RealtimeSinceStartup();
    EXPECT_GE(wait, 30.0 - 0.1);
    EXPECT_LE(wait, 36.0);
}

}  // namespace
