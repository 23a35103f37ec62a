// Updates during play, through the real host: a version published after the game was entered is
// found, downloaded in the background and staged; the next start enters it without fetching a
// byte while the configuration still names it, refuses it when it was tampered with (and fetches
// it again), leaves it when the version was withdrawn, and goes on from where a killed download
// stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Hostile/HostRun.h"
#include "Tests/Support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using hostile_test::RunHost;
using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::TestModule;

class UpdatesDuringPlayTest : public e2e_test::EndToEndTest {
protected:
    // The app at 1.0.0, whose game looks for an update once entered; 1.0.1 on the content server,
    // which the configuration names only once the game asks "/published".
    void SetUp() override {
        packed.PackApp("1.0.0", TestModule("updating"));
        packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
        packed.ServeConfig("1.0.0", "1.0.0");
    }

    // One run of the host; the configuration names 1.0.1 from the moment the entered game first
    // asks, and "/published" answers `mode` from then on.
    int RunPublishingAfterEntry(std::string& out, const std::string& mode = "run",
                                std::vector<std::string> extra = {}) {
        std::atomic<bool> done{false};
        const int asked = server.RequestCount("/published");
        std::thread publisher([&] {
            while (!done && server.RequestCount("/published") == asked)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (done) return;
            packed.ServeConfig("1.0.0", "1.0.1");
            server.ServeText("/published", mode);
        });
        const int status = RunHost(packed, out, std::move(extra));
        done = true;
        publisher.join();
        return status;
    }

    std::string Data(const std::string& name) const { return packed.DataDir() + "/table/" + name; }
    std::string Report() const { return packed.root.path().string() + "/report.json"; }
};

TEST_F(UpdatesDuringPlayTest, AVersionPublishedAfterEntryIsStagedAndTheNextStartDecides) {
    struct Case {
        const char* name;
        bool tamper;        // a byte of the staged module changed before the next start
        bool withdraw;      // the configuration names 1.0.0 again before the next start
        const char* enters;
        bool fetches;       // the next start downloads the module
    } cases[] = {
        {"still named", false, false, "1.0.1", false},
        {"tampered", true, false, "1.0.1", true},
        {"withdrawn", false, true, "1.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(packed.DataDir());
        server.Remove("/published");
        packed.ServeConfig("1.0.0", "1.0.0");

        std::string out;
        ASSERT_EQ(RunPublishingAfterEntry(out), 0) << out;
        EXPECT_NE(out.find("INFO entered module 1.0.0"), std::string::npos) << out;
        EXPECT_NE(out.find("INFO update check: available 1.0.1"), std::string::npos) << out;
        EXPECT_NE(out.find("INFO update ready 1.0.1 while frames ran"), std::string::npos) << out;
        // Staged beside the code that ran, which stays as it was (the packaged module here).
        ASSERT_TRUE(fs::exists(Data("vantrel.staged.bytes")));
        EXPECT_FALSE(fs::exists(Data("vantrel.bytes")));
        EXPECT_EQ(ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.0");

        if (c.tamper) {
            std::fstream f(Data("vantrel.staged.bytes"), std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(100);
            const char was = static_cast<char>(f.get());
            f.seekp(100);
            f.put(static_cast<char>(was ^ 0x20));
        }
        if (c.withdraw) packed.ServeConfig("1.0.0", "1.0.0");
        // A game of 1.0.0 entered again finds nothing newer and quits.
        server.ServeText("/published", "run");
        const int before = server.RequestCount(packed.ModulePath("1.0.1"));
        ASSERT_EQ(RunHost(packed, out, {"--report", Report()}), 0) << out;
        EXPECT_EQ(e2e_test::CountLines(out, std::string("INFO entered module ") + c.enters), 1) << out;
        EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")) - before, c.fetches ? 1 : 0) << out;
        if (c.withdraw) {
            EXPECT_NE(out.find("INFO update check: nothing"), std::string::npos) << out;
        }
        const auto report = nlohmann::json::parse(ReadFile(Report()));
        if (!c.fetches) {
            EXPECT_TRUE(report["download"]["bytes"].is_null()) << report.dump();
        }
        EXPECT_EQ(e2e_test::CountLines(out, "was downloaded during the last run: entering it without a download"),
                  c.tamper || c.withdraw ? 0 : 1)
            << out;
        EXPECT_EQ(e2e_test::CountLines(out, "does not verify as code version 1.0.1; it is not entered"), c.tamper ? 1 : 0)
            << out;
        EXPECT_FALSE(fs::exists(Data("vantrel.staged.bytes")));
        EXPECT_EQ(ReadFile(packed.DataDir() + "/desc.jpg"), c.enters);
    }
}

TEST_F(UpdatesDuringPlayTest, ADownloadKilledHalfWayGoesOnAtTheNextStart) {
    // Slow enough that the game sees it half-way: some 2 s for the module.
    const std::string body = ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
    LoopbackServer::Reply reply;
    reply.body = body;
    reply.etag = "\"m1\"";
    reply.bytesPerSecond = static_cast<long>(body.size() / 2);
    server.Serve(packed.ModulePath("1.0.1"), reply);

    std::string out;
    ASSERT_EQ(RunPublishingAfterEntry(out, "die"), 0) << out;
    ASSERT_NE(out.find("INFO update test: ending the process half-way"), std::string::npos) << out;
    const auto held = fs::file_size(Data("vantrel.staged.bytes.partial"));
    EXPECT_GE(held * 2, body.size());
    EXPECT_LT(held, body.size());
    EXPECT_FALSE(fs::exists(Data("vantrel.staged.bytes")));

    server.Remove("/published");
    reply.bytesPerSecond = 0;
    server.Serve(packed.ModulePath("1.0.1"), reply);
    ASSERT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_NE(out.find("INFO The download begun during the last run goes on from where it stopped"), std::string::npos)
        << out;
    const auto headers = server.LastHeaders(packed.ModulePath("1.0.1"));
    ASSERT_TRUE(headers.count("range")) << out;
    const auto from = std::stoull(headers.at("range").substr(6));
    EXPECT_GE(from * 2, body.size());
    EXPECT_LE(from, held);
    EXPECT_EQ(e2e_test::CountLines(out, "INFO entered module 1.0.1"), 1) << out;
    EXPECT_FALSE(fs::exists(Data("vantrel.staged.bytes.partial")));
    EXPECT_FALSE(fs::exists(Data("vantrel.bytes.partial")));
}

// A game that can restart asks the host to: the host starts again and enters the update at once.
TEST_F(UpdatesDuringPlayTest, AGameThatAsksForARestartRunsTheUpdateInTheSameHostRun) {
    std::string out;
    ASSERT_EQ(RunPublishingAfterEntry(out, "restart"), 0) << out;
    const auto staged = out.find("INFO update ready 1.0.1 while frames ran");
    const auto entered = out.find("INFO Code version 1.0.1 was downloaded during the last run: entering it without a download");
    ASSERT_NE(staged, std::string::npos) << out;
    ASSERT_NE(entered, std::string::npos) << out;
    EXPECT_LT(staged, entered);
    EXPECT_EQ(e2e_test::CountLines(out, "INFO entered module 1.0.1"), 1) << out;
    // The check's HEAD and the background download: the start after the restart fetches nothing.
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 2) << out;
    EXPECT_EQ(ReadFile(packed.DataDir() + "/desc.jpg"), "1.0.1");
}

// With a patch from the running code on the server, the update during play is built from it (on
// a worker, as the log says nothing else of) and staged the same way.
TEST_F(UpdatesDuringPlayTest, APatchFromTheRunningCodeIsBuiltAndStaged) {
    packed.PackContentWithPatches("1.0.1", TestModule("quit_v1_0_1"), {{TestModule("updating"), "1.0.0"}});
    std::string out;
    ASSERT_EQ(RunPublishingAfterEntry(out), 0) << out;
    EXPECT_NE(out.find("INFO update check: available 1.0.1 by patch"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO Built code version 1.0.1 from 1.0.0 with a patch of "), std::string::npos) << out;
    EXPECT_NE(out.find("INFO update ready 1.0.1 while frames ran"), std::string::npos) << out;
    // Only the check's HEAD reached the whole module.
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1) << out;

    server.ServeText("/published", "run");
    ASSERT_EQ(RunHost(packed, out), 0) << out;
    EXPECT_EQ(e2e_test::CountLines(out, "INFO entered module 1.0.1"), 1) << out;
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 1) << out;
    EXPECT_EQ(server.RequestCount(packed.PatchPath("1.0.0", "1.0.1")), 2) << out;  // the check's HEAD, the download
}

}  // namespace

