// A module download cut off keeps what arrived, and the next boot asks only for the rest; a kept
// part that is not the start of the file the configuration names is discarded, and one that turns
// out torn costs one whole download, not a loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "MainScripts/Manager/BootTunablesInternal.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Hostile/HostRun.h"
#include "Tests/Support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using hostile_test::RunHost;
using testing_support::LoopbackServer;
using testing_support::TestModule;

using ResumeDownloadTest = e2e_test::EndToEndTest;

TEST_F(ResumeDownloadTest, ACutOffDownloadContinuesWhereItStopped) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    const std::string module = packed.ModulePath("1.0.1");
    const std::string body = testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
    const std::string data = packed.DataDir() + "/table/vantrel.bytes";
    ASSERT_GT(body.size(), 1000u);

    struct Case {
        const char* name;
        double cutAt;
        std::string recordedVersion;  // empty: as recorded
        bool torn = false;            // a byte of the kept part changed on disk
    } cases[] = {
        {"cut early", 0.1, ""},
        {"cut half way", 0.5, ""},
        {"cut late", 0.9, ""},
        {"kept part of another version", 0.5, "0.9.9"},
        {"kept part torn", 0.5, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(packed.DataDir());
        LoopbackServer::Reply reply;
        reply.body = body;
        reply.etag = "\"m1\"";
        reply.cutAfter = static_cast<long>(body.size() * c.cutAt);
        reply.cutAnswers = 1;
        server.Serve(module, reply);

        std::string out;
        EXPECT_EQ(RunHost(packed, out), 3) << out;
        EXPECT_NE(out.find("INFO Kept " + std::to_string(reply.cutAfter) + " bytes of the download to resume"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(fs::exists(data));  // a partial never passes for the module
        EXPECT_EQ(fs::file_size(data + ".partial"), static_cast<std::uintmax_t>(reply.cutAfter));
        if (!c.recordedVersion.empty()) {
            auto record = nlohmann::json::parse(testing_support::ReadFile(data + ".partial.json"));
            record["version"] = c.recordedVersion;
            std::ofstream(data + ".partial.json") << record.dump();
        }
        if (c.torn) {
            std::fstream part(data + ".partial", std::ios::in | std::ios::out | std::ios::binary);
            part.seekp(reply.cutAfter / 2);
            part.put(static_cast<char>(body[reply.cutAfter / 2] ^ 0x20));
        }
        const int requestsBefore = server.RequestCount(module);

        EXPECT_EQ(RunHost(packed, out), 0) << out;
        EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
        const auto headers = server.LastHeaders(module);
        // Torn: resumed, found not to verify, and then downloaded whole in the same pass.
        EXPECT_EQ(server.RequestCount(module) - requestsBefore, c.torn ? 2 : 1);
        EXPECT_EQ(e2e_test::CountLines(out, "The resumed download does not verify; downloading it whole"), c.torn ? 1 : 0) << out;
        if (c.recordedVersion.empty() && !c.torn) {
            EXPECT_EQ(headers.count("range") ? headers.at("range") : "", "bytes=" + std::to_string(reply.cutAfter) + "-");
            EXPECT_EQ(headers.count("if-range") ? headers.at("if-range") : "", "\"m1\"");
        } else {
            EXPECT_EQ(headers.count("range"), 0u);
        }
        EXPECT_FALSE(fs::exists(data + ".partial"));
        EXPECT_FALSE(fs::exists(data + ".partial.json"));
    }
}

// A server that answers an error to every range request (and the whole file to a plain GET) costs
// a kept part one failed attempt: the next one asks for the whole file, whether it is the retry in
// the same run or a new start.
TEST_F(ResumeDownloadTest, AServerThatRefusesRangesGetsTheWholeFileNextTime) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    const std::string module = packed.ModulePath("1.0.1");
    const std::string data = packed.DataDir() + "/table/vantrel.bytes";
    LoopbackServer::Reply reply;
    reply.body = testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
    reply.etag = "\"m1\"";
    const std::string range = "bytes=" + std::to_string(reply.body.size() / 2) + "-";
    for (const bool sameRun : {true, false}) {
        SCOPED_TRACE(sameRun ? "the retry in the same run" : "a new start");
        fs::remove_all(packed.DataDir());
        reply.cutAfter = static_cast<long>(reply.body.size() / 2);
        reply.cutAnswers = 1;
        reply.rangeStatus = 0;
        server.Serve(module, reply);
        std::string out;
        ASSERT_EQ(RunHost(packed, out), 3) << out;
        ASSERT_EQ(fs::file_size(data + ".partial"), reply.body.size() / 2);

        reply.cutAfter = -1;
        reply.rangeStatus = 500;
        server.Serve(module, reply);
        const int before = server.RequestCount(module);
        const std::string refused = "INFO The server refused to continue the download; the next attempt downloads it whole";
        if (sameRun) {
            // The host retries by itself after the back-off (1 s); 5 s of frames leave room for
            // a few more if every retry resent the range.
            EXPECT_EQ(RunHost(packed, out, {"--retry", "auto", "--frames", "300"}), 0) << out;
            EXPECT_EQ(e2e_test::CountLines(out, refused), 1) << out;
        } else {
            EXPECT_EQ(RunHost(packed, out), 3) << out;
            EXPECT_EQ(server.LastHeaders(module).at("range"), range);
            EXPECT_EQ(server.RequestCount(module) - before, 1);
            EXPECT_EQ(e2e_test::CountLines(out, refused), 1) << out;
            EXPECT_EQ(RunHost(packed, out), 0) << out;
        }
        EXPECT_EQ(e2e_test::CountLines(out, "INFO entered module 1.0.1"), 1) << out;
        // One request with the range, refused; then one for the whole file.
        EXPECT_EQ(server.RequestCount(module) - before, 2);
        EXPECT_EQ(server.LastHeaders(module).count("range"), 0u);
        EXPECT_FALSE(fs::exists(data + ".partial"));
        EXPECT_FALSE(fs::exists(data + ".partial.json"));
    }
}

// Links planted at the partial file or its record are removed, never followed: what they name
// stays as it was, and the module is downloaded whole.
TEST_F(ResumeDownloadTest, LinksAtThePartialFileOrItsRecordAreNeverFollowed) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    const std::string module = packed.ModulePath("1.0.1");
    const std::string data = packed.DataDir() + "/table/vantrel.bytes";
    LoopbackServer::Reply reply;
    reply.body = testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
    reply.etag = "\"m1\"";
    for (const std::string linked : {".partial", ".partial.json"}) {
        SCOPED_TRACE(linked);
        fs::remove_all(packed.DataDir());
        reply.cutAfter = static_cast<long>(reply.body.size() / 2);
        reply.cutAnswers = 1;
        server.Serve(module, reply);
        std::string out;
        ASSERT_EQ(RunHost(packed, out), 3) << out;
        // The link names a copy of what it replaces, so following it would look like the real thing.
        const fs::path outside = packed.root / ("outside" + linked);
        fs::remove(outside);
        fs::copy_file(data + linked, outside);
        const std::string before = testing_support::ReadFile(outside);
        fs::remove(data + linked);
        fs::create_symlink(outside, data + linked);

        ASSERT_EQ(RunHost(packed, out), 0) << out;
        EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
        EXPECT_EQ(server.LastHeaders(module).count("range"), 0u);
        EXPECT_EQ(testing_support::ReadFile(outside), before);
        EXPECT_FALSE(fs::is_symlink(data + linked));
    }
}

// A transfer that stops delivering gives up at the stall limit, not the whole-request limit, and
// keeps its part: the retry asks only for the rest.
TEST_F(ResumeDownloadTest, AStalledDownloadGivesUpSoonAndTheRetryResumesIt) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    const std::string module = packed.ModulePath("1.0.1");
    LoopbackServer::Reply reply;
    reply.body = testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
    reply.etag = "\"m1\"";
    reply.pauseAfter = static_cast<long>(reply.body.size() / 2);
    reply.pauseMs = 60000;
    server.Serve(module, reply);
    BootTunables::StallSeconds = 1;

    BootSettled();
    ASSERT_FALSE(CDLLHotFixManager::EntryCalled());
    ASSERT_TRUE(UIFixSceneView::Instance->networkErrorTips->activeSelf());
    EXPECT_TRUE(log.Contains("INFO Kept " + std::to_string(reply.pauseAfter) + " bytes of the download to resume"));
    const std::string data = packed.DataDir() + "/table/vantrel.bytes";
    EXPECT_EQ(fs::file_size(data + ".partial"), static_cast<std::uintmax_t>(reply.pauseAfter));

    reply.pauseAfter = -1;
    server.Serve(module, reply);
    ClickRetry();
    ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
    EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
    const auto headers = server.LastHeaders(module);
    EXPECT_EQ(headers.count("range") ? headers.at("range") : "", "bytes=" + std::to_string(reply.body.size() / 2) + "-");
}

}  // namespace
