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

}  // namespace
