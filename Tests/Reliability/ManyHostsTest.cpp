// A hundred devices updating at once: 100 host processes, each with its own data folder, bring a
// 16 MiB module up to date from one nginx on loopback, straight and through a proxy that resets,
// stalls and cuts off a share of the connections. Every one must enter verified code, within a
// bounded time, and leave a data folder whose version file names the module it holds.
//
// Each host is cheap: a module that quits once entered, so the processes mostly wait on I/O.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "Engine/IO/Files.h"
#include "MainScripts/Update/CodeSignature.h"
#include "Tests/Support/NginxServer.h"
#include "Tests/Support/PackedApp.h"
#include "Tests/Support/TcpFaults.h"
#include "Tests/Support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TestModule;

constexpr int kHosts = 100;
constexpr std::size_t kModuleBytes = 16u << 20;
constexpr auto kDeadline = std::chrono::seconds(120);

class ManyHostsTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "content");
        nginx = std::make_unique<testing_support::NginxServer>(root / "content");
        if (!nginx->Running()) GTEST_SKIP() << "nginx is not available here: " << nginx->Failure();
        Pack({"keygen", "--out", (root / "keys").string()});
        // The new code: the test module grown to 16 MiB by bytes after its end, which the loader
        // does not map; the download, the signature check and the copy all see the full size.
        std::string module = ReadFile(TestModule("quit_v1_0_1"));
        std::mt19937_64 rng(3);
        const std::size_t end = module.size();
        module.resize(kModuleBytes);
        for (std::size_t at = end; at < kModuleBytes; at += 8) {
            const std::uint64_t word = rng();
            std::memcpy(module.data() + at, &word, std::min<std::size_t>(8, kModuleBytes - at));
        }
        root.Write("big_v1_0_1.so", module);
        Pack({"content", "--out", (root / "content").string(), "--version", "1.0.1", "--key", Secret(), "--module",
              (root / "big_v1_0_1.so").string()});
    }

    std::string Secret() const { return (root / "keys/codekey.secret").string(); }
    void Pack(const std::vector<std::string>& args) {
        std::string out;
        ASSERT_EQ(RunProgram(HS_PACK_EXE, args, &out), 0) << "hotshell-pack " << args.front() << ": " << out;
    }

    // The app and the signed configuration, both reaching the content through `base`.
    void PackFor(const std::string& base) {
        const nlohmann::json entry = {{"appVersion", "1.0.0"}, {"dllVersion", "1.0.1"}, {"otherDllVersion", "1.0.0"},
                                      {"resUrl", base},        {"cdnVersion", "cdn1"},  {"resVersions", {{"ui", "1.0.3"}}}};
        const nlohmann::json doc = {{"titlesNum", 1}, {"modData", nlohmann::json::array({{{"versionList", {entry}}}})}};
        root.Write("config.json", doc.dump());
        Pack({"config", "--in", (root / "config.json").string(), "--out", (root / "content/config.txt").string(),
              "--key", Secret()});
        Pack({"app", "--out", (root / "app").string(), "--app-version", "1.0.0", "--config-url", base + "/config.txt",
              "--key", (root / "keys/codekey.public").string(), "--module", TestModule("quit_v1_0_0"), "--aot",
              HS_AOT_DIR});
    }

    struct Run {
        int status = -1;
        double seconds = 0;
    };

    // Starts every host at once and waits for all; a host still running at the deadline is
    // killed and counts as failed.
    std::vector<Run> RunHosts(const std::vector<std::string>& extra) {
        using Clock = std::chrono::steady_clock;
        std::vector<pid_t> pids(kHosts, -1);
        std::vector<Run> runs(kHosts);
        const auto start = Clock::now();
        for (int i = 0; i < kHosts; ++i) {
            const std::string data = (root / ("data" + std::to_string(i))).string();
            const std::string out = (root / ("host" + std::to_string(i) + ".log")).string();
            std::vector<std::string> args = {HS_HOST_EXE, "--app", (root / "app").string(), "--data", data,
                                             "--frames", "20000"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
            if (posix_spawn(&pids[i], HS_HOST_EXE, &actions, nullptr, argv.data(), environ) != 0) pids[i] = -1;
            posix_spawn_file_actions_destroy(&actions);
        }
        for (int left = kHosts; left > 0;) {
            left = 0;
            for (int i = 0; i < kHosts; ++i) {
                if (pids[i] <= 0) continue;
                int status = 0;
                if (::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                    runs[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    runs[i].seconds = std::chrono::duration<double>(Clock::now() - start).count();
                    pids[i] = -1;
                } else if (Clock::now() - start > kDeadline) {
                    ::kill(pids[i], SIGKILL);
                } else {
                    ++left;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return runs;
    }

    // Every host entered the new code, and its folder holds just that: the version file naming
    // the kept module, which verifies, and no partial download.
    void ExpectAllEnteredAndIntact(const std::vector<Run>& runs) {
        const auto key = hotshell::ParsePublicKey(ReadFile(root / "keys/codekey.public"));
        ASSERT_TRUE(key);
        double slowest = 0;
        int failed = 0;
        for (int i = 0; i < kHosts; ++i) {
            SCOPED_TRACE("host " + std::to_string(i));
            const fs::path data = root / ("data" + std::to_string(i));
            const std::string out = ReadFile(root / ("host" + std::to_string(i) + ".log"));
            slowest = std::max(slowest, runs[i].seconds);
            const bool entered = runs[i].status == 0 && out.find("INFO entered module 1.0.1") != std::string::npos;
            failed += !entered;
            EXPECT_TRUE(entered) << "status " << runs[i].status << "\n" << out;
            if (!entered) continue;
            EXPECT_EQ(ReadFile(data / "desc.jpg"), "1.0.1");
            const auto bytes = engine::files::ReadAllBytes((data / "table/vantrel.bytes").string()).value_or(
                std::vector<std::uint8_t>{});
            const auto trailer = hotshell::ReadTrailer(bytes.data(), bytes.size());
            ASSERT_TRUE(trailer);
            EXPECT_EQ(trailer->version, "1.0.1");
            EXPECT_EQ(trailer->moduleSize, kModuleBytes);
            EXPECT_TRUE(hotshell::VerifySignature(bytes.data(), trailer->moduleSize, trailer->version,
                                                  trailer->signature, *key));
            EXPECT_FALSE(fs::exists(fs::symlink_status(data / "table/vantrel.bytes.download")));
        }
        std::printf("%d of %d hosts entered verified code; the last after %.1f s\n", kHosts - failed, kHosts, slowest);
    }

    testing_support::TempDir root;
    std::unique_ptr<testing_support::NginxServer> nginx;
};

TEST_F(ManyHostsTest, AHundredHostsUpdateAtOnceFromOneNginx) {
    PackFor(nginx->BaseUrl());
    ExpectAllEnteredAndIntact(RunHosts({"--retry", "never"}));
    EXPECT_TRUE(nginx->WaitForAccessLog("GET /table/vantrel.1.0.1.bytes 200 ")) << nginx->ErrorLog();
}

TEST_F(ManyHostsTest, AHundredHostsUpdateThroughResetsStallsAndCutOffs) {
    testing_support::FaultProxy proxy(nginx->Port(), {.resetShare = 0.1, .stallShare = 0.1, .cutShare = 0.1,
                                                      .stallMs = 1500, .seed = 11});
    PackFor(proxy.BaseUrl());
    ExpectAllEnteredAndIntact(RunHosts({"--retry", "auto"}));
    std::printf("proxy: %d connections, %d reset, %d stalled, %d cut off\n", proxy.Connections(), proxy.Resets(),
                proxy.Stalls(), proxy.Cuts());
    // The faults did happen, on a fair share of what the hosts asked for.
    EXPECT_GT(proxy.Resets(), 0);
    EXPECT_GT(proxy.Stalls(), 0);
    EXPECT_GT(proxy.Cuts(), 0);
}

}  // namespace
