// Faults of the boot road through the real host, as a new user meets them: a child process
// against content on a loopback server, judged by its output, its exit status and the data folder.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Apps/hotshell/HostBoot.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"

namespace fs = std::filesystem;
using namespace e2e_test;
using testing_support::LoopbackServer;
using testing_support::RunProgram;
using testing_support::TestModule;

namespace {

class BootFaultsTest : public EndToEndTest {
protected:
    BootFaultsTest() {
        packed.PackApp("1.0.0", TestModule("v1_0_0"));
        packed.PackContent("1.0.1", TestModule("v1_0_1"));
    }
    int Host(std::string& out, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--app", packed.AppDir(), "--data", packed.DataDir()};
        // Each option once: the command line refuses a repeated one.
        if (std::find(extra.begin(), extra.end(), "--frames") == extra.end()) extra.insert(extra.end(), {"--frames", "120"});
        if (std::find(extra.begin(), extra.end(), "--retry") == extra.end()) extra.insert(extra.end(), {"--retry", "never"});
        args.insert(args.end(), extra.begin(), extra.end());
        out.clear();
        return RunProgram(HS_HOST_EXE, args, &out);
    }
    std::string Data(const std::string& name) const { return packed.DataDir() + "/" + name; }
};

// A download that fails once and then works: the restart after the back-off enters the game,
// the panel goes, and nothing (not the host's auto retry, not a click) runs the boot again.
TEST_F(BootFaultsTest, RecoveredDownloadEntersOnceAndHidesThePanel) {
    // The host run ends once the code is entered, however long the back-off and the restart took
    // on a loaded machine; the frame limit only bounds it.
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    LoopbackServer::Reply once;
    once.body = testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
    once.cutAfter = 0;
    once.cutAnswers = 1;
    server.Serve(packed.ModulePath("1.0.1"), once);
    std::string out;
    EXPECT_EQ(Host(out, {"--retry", "auto", "--frames", "1800"}), kExitEntered) << out;
    EXPECT_EQ(CountLines(out, "INFO entered module 1.0.1"), 1) << out;
    EXPECT_EQ(CountLines(out, "!! 更新资源失败！！！！"), 1) << out;
    EXPECT_EQ(CountLines(out, "   why: the module download: GET "), 1) << out;
    EXPECT_EQ(CountLines(out, "-> 重试 (retry)"), 0) << out;  // the boot's own restart, no second one
    EXPECT_NE(out.find("hotshell: entered the game\n"), std::string::npos) << out;

    // In process: a click on the stale panel after the entry does nothing.
    Restart();
    packed.PackContent("1.0.1", TestModule("v1_0_1"));
    fs::remove_all(packed.DataDir());
    fs::create_directories(packed.DataDir());
    server.Remove(packed.ModulePath("1.0.1"));
    BootSettled();
    ASSERT_TRUE(PanelShown()) << testing::PrintToString(log.Lines());
    server.ServeFile(packed.ModulePath("1.0.1"), packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
    ASSERT_TRUE(RunUntil([] { return CDLLHotFixManager::EntryCalled(); }));
    EXPECT_FALSE(PanelShown());
    UIFixSceneView::Instance->updateBtn->Click();
    Frames(5);
    const auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO entered module 1.0.1"), 1);
    EXPECT_EQ(CDLLHotFixManager::Outcome().state, BootOutcome::State::Entered);
}

// A code version the kept module's trailer cannot carry is refused before any download, with the
// panel and the back-off; the download and the load check accept the same versions.
TEST_F(BootFaultsTest, UnusableServerCodeVersionIsRefusedBeforeDownloading) {
    for (const std::string& version : {std::string(257, '1'), std::string("1.0.1\n"), std::string("../1")}) {
        SCOPED_TRACE(version.size());
        packed.ServeConfig("1.0.0", version);
        const auto before = server.RequestedPaths().size();
        std::string out;
        EXPECT_EQ(Host(out), kExitNotEntered) << out;
        EXPECT_EQ(CountLines(out, "ERROR 获取配置失败！！"), 1) << out;
        EXPECT_NE(out.find("!! 更新资源失败！！！\n"), std::string::npos) << out;
        EXPECT_NE(out.find("   why: the configuration's \"dllVersion\" cannot be used: "), std::string::npos) << out;
        const auto paths = server.RequestedPaths();
        for (auto i = before; i < paths.size(); ++i) EXPECT_EQ(paths[i].find("/table/"), std::string::npos) << paths[i];
    }
}

// What a power cut can leave: the version file names a kept module that is not there. It is
// fetched again, not a dead end.
TEST_F(BootFaultsTest, VersionFileNamingAMissingModuleFetchesItAgain) {
    packed.ServeConfig("1.0.0", "1.0.1");
    fs::create_directories(Data("table"));
    std::ofstream(Data("desc.jpg")) << "1.0.1";
    std::string out;
    EXPECT_EQ(Host(out), kExitEntered) << out;
    EXPECT_EQ(CountLines(out, "INFO entered module 1.0.1"), 1) << out;
    EXPECT_EQ(out.find("没有对应数据"), std::string::npos) << out;
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1);
    EXPECT_EQ(testing_support::ReadFile(Data("desc.jpg")), "1.0.1");
}

// A configuration address with a query string: its signature is fetched from beside the document.
TEST_F(BootFaultsTest, ConfigurationAddressWithAQuery) {
    packed.ServeConfig("1.0.0", "1.0.0");
    for (const char* name : {"/aarversion.json", "/appversion.json"}) {
        const std::string path = packed.AppDir() + name;
        auto doc = nlohmann::json::parse(testing_support::ReadFile(path));
        if (doc.contains("configurl")) doc["configurl"] = packed.ConfigUrl() + "?channel=beta";
        std::ofstream(path, std::ios::trunc) << doc.dump();
    }
    std::string out;
    EXPECT_EQ(Host(out), kExitEntered) << out;
    EXPECT_EQ(server.RequestCount("/config.txt.sig"), 1);
}

// Temporaries of an interrupted run go at the next boot.
TEST_F(BootFaultsTest, LeftoverTemporariesAreRemoved) {
    packed.ServeConfig("1.0.0", "1.0.0");
    fs::create_directories(Data("table"));
    const std::vector<std::string> leftovers = {"desc.jpg.tmp-123-1", "config.seq.tmp-9-2", "launch.json.tmp-5-5",
                                                "table/vantrel.bytes.download", "table/vantrel.bytes.tmp-77-3",
                                                "table/vantrel.lastgood.bytes.tmp-1-1"};
    for (const auto& name : leftovers) std::ofstream(Data(name)) << "left over";
    std::ofstream(Data("table/notes.txt")) << "not ours";
    std::string out;
    EXPECT_EQ(Host(out), kExitEntered) << out;
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(Data(name))) << name;
    EXPECT_TRUE(fs::exists(Data("table/notes.txt")));
}

// One host per data folder: a second one waits a moment, then says so and exits with its status.
TEST_F(BootFaultsTest, ASecondHostOnTheSameDataFolderExitsWithItsStatus) {
    packed.ServeConfig("1.0.0", "1.0.0");
    fs::create_directories(packed.DataDir());
    const int fd = ::open(Data(hostboot::kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as the first host holds it
    std::string out;
    EXPECT_EQ(Host(out), kExitFolderInUse) << out;
    EXPECT_NE(out.find("is in use by another hotshell"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(Data("desc.jpg")));  // it touched nothing
    ::close(fd);  // the first host is gone: the folder is free again
    EXPECT_EQ(Host(out), kExitEntered) << out;

    // A link planted as the lock file is not followed: it goes, and a lock file takes its place.
    fs::remove(Data(hostboot::kLockFileName));
    fs::create_symlink(packed.root.path() / "elsewhere", Data(hostboot::kLockFileName));
    EXPECT_EQ(Host(out), kExitEntered) << out;
    EXPECT_FALSE(fs::exists(packed.root.path() / "elsewhere"));
    EXPECT_FALSE(fs::is_symlink(Data(hostboot::kLockFileName)));
}

// A lock file that cannot be made is no other host: the boot ends (3) with the system's reason,
// and the folder is left as it was. The tests run as root, for whom a folder without write bits is
// still writable, so the faults are ones root meets too: a folder standing where the lock file
// belongs, and the data folder on a read-only bind of itself (in a mount namespace of the host's
// own, where the system lets the tests make one).
TEST_F(BootFaultsTest, ALockFileThatCannotBeMadeEndsTheBootWithTheReason) {
    packed.ServeConfig("1.0.0", "1.0.0");
    const bool mountNamespaces = RunProgram("/usr/bin/unshare", {"-m", "true"}) == 0;
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool readOnlyBind;
        const char* reason;
    };
    const Case cases[] = {
        {"a folder where the lock file belongs", [&] { fs::create_directories(Data(hostboot::kLockFileName)); },
         false, "Is a directory"},
        {"a read-only data folder", [] {}, true, "Read-only file system"},
    };
    bool leftOut = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.readOnlyBind && !mountNamespaces) {
            leftOut = true;
            continue;
        }
        fs::remove_all(packed.DataDir());
        fs::create_directories(packed.DataDir());
        c.prepare();
        std::string out;
        int status = 0;
        if (c.readOnlyBind) {
            const std::string d = "'" + packed.DataDir() + "'";
            status = RunProgram("/usr/bin/unshare",
                                {"-m", "/bin/sh", "-c",
                                 "mount --bind " + d + " " + d + " && mount -o remount,ro,bind " + d + " && exec '" +
                                     HS_HOST_EXE + "' --app '" + packed.AppDir() + "' --data " + d +
                                     " --retry never --frames 120"},
                                &out);
        } else {
            status = Host(out);
        }
        EXPECT_EQ(status, kExitNotEntered) << out;
        EXPECT_NE(out.find("hotshell: cannot open the lock file " + Data(hostboot::kLockFileName) + ": " + c.reason),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("in use by another hotshell"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(Data("desc.jpg")));  // it touched nothing
    }
    if (leftOut) GTEST_SKIP() << "no mount namespace here (unshare -m): the read-only data folder was left out";
}

// A file-size limit makes the download's write fail; the host is not killed by the signal.
TEST_F(BootFaultsTest, AFileSizeLimitFailsTheDownloadInsteadOfKillingTheHost) {
    packed.ServeConfig("1.0.0", "1.0.1");
    fs::create_directories(packed.DataDir());
    std::string args;
    for (const std::string& a : {std::string(HS_HOST_EXE), std::string("--app"), packed.AppDir(), std::string("--data"),
                                 packed.DataDir(), std::string("--retry"), std::string("never")})
        args += " '" + a + "'";
    // 8 blocks of 512 bytes: the version file fits, the module does not. The shell starts with
    // the signal's default action, as a terminal gives it.
    std::string out;
    const int status = RunProgram("/bin/sh", {"-c", "trap - XFSZ; ulimit -f 8; exec" + args}, &out);
    EXPECT_EQ(status, kExitNotEntered) << out;
    EXPECT_EQ(CountLines(out, "ERROR 更新失败："), 1) << out;
    EXPECT_NE(out.find("!! 更新资源失败！！！！"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(Data("table/vantrel.bytes.download")));
}

}  // namespace
