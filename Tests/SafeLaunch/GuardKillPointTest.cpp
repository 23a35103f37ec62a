// Kills a process with SIGKILL at every point of the guard's bookkeeping: right after each call
// that changes the data folder (write, flush, rename, link, delete), in a forked child, and
// then starts again over what it left. The calls are counted by wrappers in this test program,
// which the shell's libraries reach for those functions; they pass straight through unless a
// child has armed them.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <set>

#include "Tests/SafeLaunch/GuardFixture.h"
#include "Tests/SafeLaunch/LaunchModel.h"

namespace {
int gKillAfter = -1;  // armed in a child: the number of changes to let through
int gChanges = 0;

void Changed() {
    if (gKillAfter >= 0 && ++gChanges >= gKillAfter) ::raise(SIGKILL);
}

template <class Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
ssize_t write(int fd, const void* buf, size_t n) {
    static const auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t r = real(fd, buf, n);
    if (fd > 2) Changed();
    return r;
}
int fsync(int fd) {
    static const auto real = Real<int (*)(int)>("fsync");
    const int r = real(fd);
    Changed();
    return r;
}
int rename(const char* from, const char* to) noexcept {
    static const auto real = Real<int (*)(const char*, const char*)>("rename");
    const int r = real(from, to);
    Changed();
    return r;
}
int link(const char* from, const char* to) noexcept {
    static const auto real = Real<int (*)(const char*, const char*)>("link");
    const int r = real(from, to);
    Changed();
    return r;
}
int unlink(const char* path) noexcept {
    static const auto real = Real<int (*)(const char*)>("unlink");
    const int r = real(path);
    Changed();
    return r;
}
}

using namespace launch_test;

namespace {

struct Scenario {
    const char* name;
    std::function<void()> setUp;   // in the test process
    std::function<void()> run;     // in the child that is killed
    std::string server;            // what the server names at the next start
    std::set<std::string> enters;  // what that start may enter
    // The kept module may be left replaced before the code-version file (by a download, or by a
    // switch to a held copy): the boot finishes that write.
    bool downloadMayBeCutOff = false;
    std::string appAfter = "1.0.0";    // the app installed at the next start
    std::optional<bool> downloads{};   // whether that start downloads, where it is certain
};

class GuardKillPointTest : public GuardTest {
protected:
    void GoodThenTwoFailures() {
        Start("1.0.1");
        guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
        Start("1.0.2");
        Start("1.0.2");
    }

    // Runs `run` in a child killed after `changes` changes; false when it finished first.
    bool RunKilled(const std::function<void()>& run, int changes) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            gChanges = 0;
            gKillAfter = changes;
            run();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
};

}  // namespace

TEST_F(GuardKillPointTest, EveryKillLeavesAFolderTheNextStartRunsFrom) {
    const Scenario scenarios[] = {
        {"giving up 1.0.2 for the last good 1.0.1", [&] { GoodThenTwoFailures(); }, [&] { NewProcess().Begin(); },
         "1.0.2", {"1.0.1"}},
        {"giving up 1.0.2 for the packaged code",
         [&] {
             Start("1.0.2");
             Start("1.0.2");
         },
         [&] { NewProcess().Begin(); }, "1.0.2", {"1.0.0"}},
        {"a download over a kept module that ran well",
         [&] {
             Start("1.0.1");
             guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
         },
         [&] {
             NewProcess().Begin();
             Download("1.0.2");
         },
         "1.0.2", {"1.0.2"}, true},
        {"recording a launch and its confirmation",
         [&] {
             Start("1.0.1");
             guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
         },
         [&] {
             Start("1.0.2");
             guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
             Start("1.0.3");
         },
         "1.0.3", {"1.0.3"}, true},
        {"a module that fails to load in the run",
         [&] {
             Start("1.0.1");
             guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
             Start("1.0.2");
         },
         [&] {
             guard->LoadFailed("1.0.2", "入口方法不存在：CHotFixManager.OpenNewChapter");
             guard->BeforeLaunch("1.0.1");
         },
         "1.0.2", {"1.0.1", "1.0.2"}},
        {"a new app dropping the old app's code",
         [&] {
             Start("1.0.1");
             guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
             Start("1.0.2");
             guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
         },
         [&] {
             app = "2.0.0";
             NewProcess().Begin();
         },
         "2.0.0", {"2.0.0"}, false, "2.0.0"},
        {"switching back to a good version held as the last-good copy",
         [&] {
             Start("1.0.1");
             guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
             Start("1.0.2");
             guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
         },
         [&] {
             NewProcess().Begin();
             guard->PlanUpdate("1.0.1", "1.0.2");
         },
         "1.0.1", {"1.0.1"}, true, "1.0.0", false},
        {"switching back to a good version over one that crashed",
         [&] {
             Start("1.0.1");
             guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
             Start("1.0.2");
         },
         [&] {
             NewProcess().Begin();
             guard->PlanUpdate("1.0.1", "1.0.2");
         },
         "1.0.1", {"1.0.1"}, true, "1.0.0", false},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        const std::string savedApp = app;
        int points = 0;
        for (int changes = 1; changes < 200; ++changes) {
            SCOPED_TRACE("killed after change " + std::to_string(changes));
            app = savedApp;
            guard.reset();
            fs::remove_all(folder.path());
            fs::create_directories(folder.path() / "table");
            s.setUp();
            if (!RunKilled(s.run, changes)) break;
            ++points;

            app = s.appAfter;
            log.Clear();
            CLaunchGuard& g = NewProcess();
            g.Begin();
            for (const auto& text : log.Texts(engine::LogLevel::Warning))
                EXPECT_EQ(text.find("damaged"), std::string::npos) << text;
            const Disk disk = ReadDisk();
            const bool cutOff = disk.kept && disk.named && *disk.kept != *disk.named && *disk.named != app;
            if (!(s.downloadMayBeCutOff && cutOff)) ExpectRunnable(g);
            // A kept module that ran well is never lost to the download that replaces it.
            if (disk.kept == "1.0.2" && !g.HadGoodLaunch("1.0.2") && g.HadGoodLaunch("1.0.1")) {
                EXPECT_EQ(disk.lastGood, "1.0.1");
            }

            const Boot b = Start(s.server);
            EXPECT_TRUE(s.enters.count(b.entered)) << "entered " << b.entered;
            if (s.downloads) {
                EXPECT_EQ(b.downloaded, *s.downloads);
            }
            ExpectRunnable(*guard);
        }
        EXPECT_GT(points, 2) << "the run made too few changes to stop at";
        std::cout << "[ kill points ] " << s.name << ": " << points << "\n";
        app = savedApp;
    }
}

// The rules of LaunchRulesTest under kills: a device whose server flips between versions, where
// now and then a start is killed at a random one of its changes. Every start that follows a
// whole one is checked against the model exactly; one that follows a kill against what the kill
// may have left (nothing known is forgotten, no count goes back, no version fails past its
// allowance), and the model carries on from what the guard then says.
TEST_F(GuardKillPointTest, RandomLivesWithKillsKeepTheRules) {
    enum class End { Crash, Confirm, LoadFails };
    const std::string servers[] = {"1.0.0", "1.0.1", "1.0.2", "1.0.3", "1.0.4", "1.0.5", "1.0.6", "1.0.7"};
    const auto finish = [&](End end, const Boot& boot) -> std::optional<std::string> {
        if (end == End::Confirm) guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
        if (end != End::LoadFails) return std::nullopt;
        auto instead = guard->LoadFailed(boot.entered, "入口类型不存在：CHotFixManager");
        if (instead) {
            EXPECT_TRUE(guard->BeforeLaunch(*instead));
        }
        return instead;
    };
    // What the guard and the folder say, as the model's state.
    const auto observed = [&](const Boot& boot) {
        LaunchModel m(app, maxFailures);
        for (const auto& v : servers) {
            if (guard->IsBad(v)) m.bad.insert(v);
            if (guard->HadGoodLaunch(v)) m.good.insert(v);
            if (const int n = guard->FailedLaunches(v)) m.failures[v] = n;
        }
        const Disk d = ReadDisk();
        m.kept = d.kept;
        m.lastGood = d.lastGood;
        m.local = d.named.value_or(app);
        m.entered = boot.entered;
        if (guard->LaunchPending()) m.launching = boot.entered;
        return m;
    };
    int kills = 0, checkedAfterKill = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        guard.reset();
        fs::remove_all(folder.path());
        fs::create_directories(folder.path() / "table");
        maxFailures = 1 + static_cast<int>(rng() % 3);
        LaunchModel model(app, maxFailures);
        std::optional<LaunchModel> beforeKills;  // the model before the first of the kills since
        bool loadFailedInKills = false;
        std::string server = "1.0.1", other = "1.0.2";
        for (int step = 0; step < 40; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            if (rng() % 3 == 0) other = servers[rng() % std::size(servers)];
            std::swap(server, other);
            const End end = static_cast<End>(rng() % 3);
            if (rng() % 3 == 0) {
                if (!beforeKills) beforeKills = model;
                loadFailedInKills |= end == End::LoadFails;
                // A child that finishes before its kill ends as a crash does.
                kills += RunKilled([&] { finish(end, Start(server)); }, 1 + static_cast<int>(rng() % 8));
                guard.reset();
                continue;
            }

            const Boot boot = Start(server);
            if (beforeKills) {
                ++checkedAfterKill;
                for (const auto& v : servers) {
                    SCOPED_TRACE(v);
                    if (beforeKills->bad.count(v)) {
                        EXPECT_TRUE(guard->IsBad(v)) << "forgotten after a kill";
                    }
                    if (beforeKills->good.count(v) && !guard->IsBad(v)) {
                        EXPECT_TRUE(guard->HadGoodLaunch(v));
                    }
                    if (!guard->HadGoodLaunch(v)) {
                        EXPECT_GE(guard->FailedLaunches(v), beforeKills->Failures(v));
                    }
                    if (guard->IsBad(v) && !beforeKills->bad.count(v)) {
                        EXPECT_TRUE(guard->FailedLaunches(v) >= maxFailures || loadFailedInKills);
                    }
                }
                model = observed(boot);
                beforeKills.reset();
                loadFailedInKills = false;
            } else {
                const bool wantDownload = model.Start(server, app);
                ASSERT_EQ(boot.entered, model.entered) << "server " << server;
                ASSERT_EQ(boot.downloaded, wantDownload) << "server " << server;
                for (const auto& v : servers) {
                    ASSERT_EQ(guard->IsBad(v), model.bad.count(v) > 0) << v;
                    ASSERT_EQ(guard->FailedLaunches(v), model.Failures(v)) << v;
                }
            }
            ExpectRunnable(*guard);
            for (const auto& v : servers) {
                if (v != app) {
                    EXPECT_LE(guard->FailedLaunches(v), maxFailures) << v << " failed past its allowance";
                }
            }

            const auto instead = finish(end, boot);
            if (end == End::Confirm) model.Healthy();
            if (end == End::LoadFails) {
                ASSERT_EQ(instead.has_value(), model.LoadFails());
                if (instead) {
                    ASSERT_EQ(*instead, model.entered);
                }
            }
        }
    }
    EXPECT_GT(kills, 50);
    EXPECT_GT(checkedAfterKill, 30);
    std::cout << "[ kill points ] random lives: " << kills << " kills, " << checkedAfterKill << " starts after one\n";
}
