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
#include <set>

#include "Tests/SafeLaunch/GuardFixture.h"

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
    bool downloadMayBeCutOff = false;
    std::string appAfter = "1.0.0";  // the app installed at the next start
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
            ExpectRunnable(*guard);
        }
        EXPECT_GT(points, 2) << "the run made too few changes to stop at";
        std::cout << "[ kill points ] " << s.name << ": " << points << "\n";
        app = savedApp;
    }
}
