// The launch outcomes the guard tells the launch-health reports: each start's entry, a first
// good launch, a launch that died (before or after its entry had run a frame), a load failure,
// and the rollback that follows.
#include "Tests/SafeLaunch/GuardFixture.h"

using namespace launch_test;

namespace {

class LaunchEventsTest : public GuardTest {
protected:
    LaunchEventsTest() {
        CLaunchGuard::OnLaunchEvent = [this](const CLaunchGuard::LaunchEvent& e) {
            told.push_back(e.event + " " + e.version + (e.previous.empty() ? "" : " from " + e.previous) +
                           (e.reason.empty() ? "" : " " + e.reason));
        };
    }
    ~LaunchEventsTest() override { CLaunchGuard::OnLaunchEvent = nullptr; }
    // The start up to its entry call, as the driver makes it.
    void Enter(const std::string& server) {
        Start(server);
        guard->WatchFrames();
    }
    std::vector<std::string> Told() { return std::exchange(told, {}); }

    std::vector<std::string> told;
};

TEST_F(LaunchEventsTest, EachOutcomeIsToldOnceWithItsStage) {
    using V = std::vector<std::string>;
    Enter("1.0.1");
    EXPECT_EQ(Told(), V{"entered 1.0.1"});
    guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
    EXPECT_EQ(Told(), V{"confirmed 1.0.1"});
    Enter("1.0.1");
    EXPECT_EQ(Told(), V{"entered 1.0.1"}) << "a version that ran well is confirmed once";

    // 1.0.2 dies in its entry call, then after a frame of it ran; the second start gives it up.
    Enter("1.0.2");
    Told();
    Enter("1.0.2");
    EXPECT_EQ(Told(), (V{"failed 1.0.2 crash_load", "entered 1.0.2"}));
    guard->AdvanceFrame(0.016, false);
    NewProcess();
    guard->Begin();
    EXPECT_EQ(Told(), (V{"failed 1.0.2 crash_entry", "rolledback 1.0.1 from 1.0.2 crash_entry"}));
    ExpectRunnable(*guard);

    // A module that does not load: given up at once, the last good code instead.
    Enter("1.0.3");
    Told();
    EXPECT_EQ(guard->LoadFailed("1.0.3", "no entry point"), "1.0.1");
    EXPECT_EQ(Told(), (V{"failed 1.0.3 load_failure", "rolledback 1.0.1 from 1.0.3 load_failure"}));
}

}  // namespace
