// Launch reports from boots in this process: queued in the data folder before anything else
// happens to them, sent only once the game is entered.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "MainScripts/Update/Beacons.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"

using namespace e2e_test;
using testing_support::TestModule;

namespace {

class LaunchReportTest : public EndToEndTest {
protected:
    void SetUp() override {
        packed.PackApp("1.0.0", TestModule("v1_0_0"));
        packed.PackContent("1.0.1", TestModule("v1_0_1"));
        auto doc = packed.Document("1.0.0", "1.0.1");
        doc["reportUrl"] = server.BaseUrl() + "/r";
        server.ServeText("/r", "");
        packed.ServeConfig(doc);
    }
    std::deque<std::string> Queued() const { return hotshell::ReadBeaconQueue(packed.DataDir() + "/beacons.json").queries; }
};

TEST_F(LaunchReportTest, AKeptModuleThatNoLongerVerifiesIsReportedAndEveryReportGoesOnce) {
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    ASSERT_TRUE(RunUntil([&] { return server.RequestCount("/r") == 1 && Queued().empty(); }, 10));
    const std::string kept = packed.DataDir() + "/table/vantrel.bytes";
    std::string bytes = testing_support::ReadFile(kept);
    bytes[bytes.size() / 3] ^= 0x20;
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << bytes;

    // The process ends before its launch was good, a frame after the entry: a crash after entry.
    Restart();
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    const std::string tail = "&channel=production&app=1.0.0&seq=" + std::to_string(packed.nextSequence - 1);
    const std::string rest = "&app=1.0.0&seq=" + std::to_string(packed.nextSequence - 1);
    const std::deque<std::string> want = {
        "event=failed&version=1.0.1&channel=production&reason=crash_entry" + rest,
        "event=failed&version=1.0.1&channel=production&reason=verify_failure" + rest,
        "event=entered&version=1.0.1&previous=1.0.1" + tail,
    };
    EXPECT_EQ(Queued(), want);
    ASSERT_TRUE(RunUntil([&] { return server.RequestCount("/r") == 4 && Queued().empty(); }, 10));
    Frames(10);
    EXPECT_EQ(server.RequestCount("/r"), 4) << "a report went twice";
}

// A configuration refused for a release field it gets wrong: the boot stops with the field's key
// path, and the refusal is reported, at the next entry, to the address of the one taken before.
TEST_F(LaunchReportTest, ARefusedConfigurationIsReportedAtTheNextEntry) {
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    ASSERT_TRUE(RunUntil([&] { return server.RequestCount("/r") == 1 && Queued().empty(); }, 10));

    auto doc = packed.Document("1.0.0", "1.0.1");
    doc["reportUrl"] = server.BaseUrl() + "/r";
    doc["modData"][0]["versionList"][0]["rollout"] = {{"version", "1.0.2"}, {"share", 250}, {"salt", "s"}};
    packed.ServeConfig(doc);
    Restart();
    Boot();
    EXPECT_FALSE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("ERROR Server config refused: modData[0].versionList[0].rollout.share must be a percent from "
                             "0 to 100 with at most two decimals"));
    const auto queued = Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.back(), "event=refused&version=1.0.1&channel=production&reason=config_refused&app=1.0.0");
    EXPECT_EQ(server.RequestCount("/r"), 1) << "a report went out without an entry";

    doc["modData"][0]["versionList"][0].erase("rollout");
    packed.ServeConfig(doc);
    Restart();
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    // The refusal, the first start's launch that never became good (found by this start's guard)
    // and this entry.
    ASSERT_TRUE(RunUntil([&] { return server.RequestCount("/r") == 1 + 3 && Queued().empty(); }, 10));
}

// The app's packaged channel picks the entry limited to it.
TEST_F(LaunchReportTest, ThePackagedChannelPicksItsOwnEntry) {
    packed.SetAppInfo("channel", "qa");
    auto qa = packed.Document("1.0.0", "1.0.1")["modData"][0]["versionList"][0];
    qa["channels"] = {"qa"};
    auto doc = packed.Document("1.0.0", "1.0.0");
    doc["modData"][0]["versionList"].insert(doc["modData"][0]["versionList"].begin(), qa);
    packed.ServeConfig(doc);
    Boot();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
}

}  // namespace
