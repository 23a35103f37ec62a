// The safe-launch rules, as a small model of what a player's device goes through, against the
// guard over a real data folder: random runs of starts that crash, hang, confirm, run out their
// window, quit or fail to load, while the server moves between versions (or flips between two at
// every start) and new apps install.
#include <iostream>
#include <random>

#include "Engine/Core/Application.h"
#include "MainScripts/Manager/ConfirmLaunch.h"
#include "Tests/SafeLaunch/GuardFixture.h"
#include "Tests/SafeLaunch/LaunchModel.h"

using namespace launch_test;

namespace {

enum class End { Crash, Hang, Confirm, Window, Quit, ShortRunThenCrash, LoadFails };

}  // namespace

class LaunchRulesTest : public GuardTest {};

TEST_F(LaunchRulesTest, RandomLivesOfADeviceFollowTheRules) {
    const std::string apps[] = {"1.0.0", "1.0.0", "1.0.0", "2.0.0"};
    const std::string servers[] = {"1.0.0", "1.0.1", "1.0.2", "1.0.3", "2.0.0", "2.0.1"};
    int recoveries = 0, loadFallbacks = 0, refusals = 0, downloads = 0, fromHeld = 0;
    for (unsigned seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        fs::remove_all(folder.path());
        fs::create_directories(folder.path() / "table");
        maxFailures = 1 + static_cast<int>(rng() % 3);
        app = "1.0.0";
        LaunchModel model(app, maxFailures);
        std::string server = "1.0.1";
        std::optional<std::string> flip;
        for (int step = 0; step < 50; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // Now and then a server that flips between two versions at every start.
            if (step % 20 == 0) flip = rng() % 2 ? std::optional(servers[rng() % std::size(servers)]) : std::nullopt;
            if (flip) std::swap(server, *flip);
            else if (rng() % 4 == 0) server = servers[rng() % std::size(servers)];
            if (rng() % 15 == 0) app = apps[rng() % std::size(apps)];

            log.Clear();
            const bool held = model.Good(server) && model.lastGood == server && model.local != server;
            const bool wantDownload = model.Start(server, app);
            fromHeld += held && !model.bad.count(server);
            const Boot boot = Start(server);
            ASSERT_EQ(boot.entered, model.entered);
            ASSERT_EQ(boot.downloaded, wantDownload) << "server " << server;
            EXPECT_EQ(boot.start.recovered, model.recoveredFrom.has_value());
            if (model.recoveredFrom) {
                ++recoveries;
                EXPECT_EQ(boot.start.failedVersion, *model.recoveredFrom);
                const std::string line = "ERROR Code version " + *model.recoveredFrom + " failed to start " +
                                         std::to_string(boot.start.failures) + (boot.start.failures == 1 ? " time" : " times") +
                                         "; entering the " + (model.recoveredTo == app ? "packaged" : "last good") +
                                         " code " + model.recoveredTo + " instead";
                EXPECT_TRUE(log.Contains(line)) << line;
            }
            if (model.bad.count(server)) {
                ++refusals;
                EXPECT_EQ(guard->RecoveredFrom(), server);
            }
            ExpectRunnable(*guard);
            for (const auto& v : servers) {
                ASSERT_EQ(guard->IsBad(v), model.bad.count(v) > 0) << v;
                ASSERT_EQ(guard->HadGoodLaunch(v), model.good.count(v) > 0) << v;
                ASSERT_EQ(guard->FailedLaunches(v), model.Failures(v)) << v;
                // No downloaded version ever fails more often than its allowance.
                if (v != app) {
                    ASSERT_LE(guard->FailedLaunches(v), maxFailures) << v;
                }
            }
            if (boot.downloaded) ++downloads;

            const End end = static_cast<End>(rng() % 7);
            switch (end) {
                case End::Crash:
                case End::Hang:
                    break;  // the process dies with the launch unconfirmed
                case End::ShortRunThenCrash:
                    for (int f = 0; f < 60 * 9; ++f) guard->AdvanceFrame(1.0 / 60.0, false);
                    break;
                case End::Confirm:
                    guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
                    model.Healthy();
                    break;
                case End::Window:
                    for (int f = 0; f < 60 * 11; ++f) guard->AdvanceFrame(1.0 / 60.0, false);
                    model.Healthy();
                    break;
                case End::Quit:
                    guard->AdvanceFrame(1.0 / 60.0, true);
                    model.Healthy();
                    break;
                case End::LoadFails: {
                    const auto instead = guard->LoadFailed(boot.entered, "入口类型不存在：CHotFixManager");
                    const bool fellBack = model.LoadFails();
                    ASSERT_EQ(instead.has_value(), fellBack);
                    if (!instead) break;
                    ++loadFallbacks;
                    ASSERT_EQ(*instead, model.entered);
                    ExpectRunnable(*guard);
                    ASSERT_TRUE(guard->BeforeLaunch(*instead));
                    break;
                }
            }
        }
    }
    // The runs must have gone through the interesting paths, not only plain updates.
    EXPECT_GT(recoveries, 10);
    EXPECT_GT(loadFallbacks, 10);
    EXPECT_GT(refusals, 30);
    EXPECT_GT(fromHeld, 10);
    std::cout << "[ rules ] recoveries " << recoveries << ", load fall-backs " << loadFallbacks << ", refusals "
              << refusals << ", downloads " << downloads << ", from a held copy " << fromHeld << "\n";
}

// The story, start by start: a broken 1.0.2 over a good 1.0.1, then the fix 1.0.3.
TEST_F(LaunchRulesTest, ABrokenUpdateIsGivenUpAndTheFixIsTaken) {
    Start("1.0.1");
    guard->Confirm(CLaunchGuard::ConfirmedBy::Game);

    for (int crash = 1; crash <= 2; ++crash) {
        const Boot b = Start("1.0.2");
        EXPECT_EQ(b.entered, "1.0.2");
        EXPECT_EQ(b.downloaded, crash == 1);
        EXPECT_TRUE(guard->LaunchPending());
    }
    log.Clear();
    Boot b = Start("1.0.2");
    EXPECT_TRUE(b.start.recovered);
    EXPECT_EQ(b.entered, "1.0.1");
    EXPECT_FALSE(b.downloaded);
    EXPECT_TRUE(log.Contains("ERROR Code version 1.0.2 failed to start 2 times; entering the last good code 1.0.1 instead"));
    EXPECT_EQ(ReadDisk().named, "1.0.1");
    EXPECT_FALSE(guard->LaunchPending()) << "1.0.1 had a good launch; nothing to watch";

    // While the server names 1.0.2 it is neither downloaded nor entered, every start.
    log.Clear();
    b = Start("1.0.2");
    EXPECT_EQ(b.entered, "1.0.1");
    EXPECT_FALSE(b.downloaded);
    EXPECT_EQ(guard->RecoveredFrom(), "1.0.2");
    EXPECT_TRUE(log.Contains(
        "ERROR The server names code version 1.0.2, which failed to start 2 times; entering the last good code 1.0.1 instead"));

    b = Start("1.0.3");
    EXPECT_EQ(b.entered, "1.0.3");
    EXPECT_TRUE(b.downloaded);
    EXPECT_FALSE(guard->RecoveredFrom());
    EXPECT_EQ(ReadDisk().lastGood, "1.0.1");
}

TEST_F(LaunchRulesTest, ConfirmationWindowCountsFrameTimeAfterEntryAndQuitCountsAsGood) {
    maxFailures = 1;
    Start("1.0.1");
    guard->WatchFrames();
    Frames(60 * 9);  // nine seconds of frames: not yet
    EXPECT_TRUE(guard->LaunchPending());
    Frames(61);
    EXPECT_FALSE(guard->LaunchPending());
    EXPECT_TRUE(log.Contains("INFO Code version 1.0.1 started well (ran its window)"));
    EXPECT_TRUE(guard->HadGoodLaunch("1.0.1"));

    Start("1.0.2");
    guard->WatchFrames();
    Frames(3);
    engine::Application::Quit(0);
    Frames(1);
    EXPECT_FALSE(guard->LaunchPending());
    EXPECT_TRUE(log.Contains("INFO Code version 1.0.2 started well (the game quit)"));
    engine::World::Get().Reset();

    // hotshell::ConfirmLaunch reaches the active guard; without one it does nothing.
    hotshell::ConfirmLaunch();
    Start("1.0.3");
    CLaunchGuard::SetActive(guard.get());
    hotshell::ConfirmLaunch();
    hotshell::ConfirmLaunch();
    EXPECT_TRUE(guard->HadGoodLaunch("1.0.3"));
    guard.reset();
    EXPECT_EQ(CLaunchGuard::Active(), nullptr);
    hotshell::ConfirmLaunch();
}
