// hotshell --report: what the host writes about how the boot ended, through the real host for
// each way a boot ends, and how the file is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "Apps/hotshell/ExitStatus.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"

namespace fs = std::filesystem;
using namespace e2e_test;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TestModule;

namespace {

class HostReportTest : public EndToEndTest {
protected:
    std::string Report() const { return packed.root.path().string() + "/report.json"; }
    // One start with --report; the games quit once entered, a start that never ends is cut off.
    int Start(std::string& out, const std::vector<std::string>& extra = {}) {
        out.clear();
        std::vector<std::string> args = {"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                         "--frames", "300"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing_support::RunProgramKilledAt(HS_HOST_EXE, args, out, "");
    }
    nlohmann::json Read() const { return nlohmann::json::parse(ReadFile(Report())); }
};

struct ReportCase {
    const char* name;
    std::function<void(testing_support::PackedApp&)> setUp;
    int starts;  // the last one writes the report
    int status;
    bool entered;
    nlohmann::json codeVersion, recoveredFrom, fetchedBy;
    bool reason, cause;  // what went wrong is given: the line, and the explanation
};

// The modules quit once entered, so that each start ends as soon as the boot has.
TEST_F(HostReportTest, SaysHowEachKindOfBootEnded) {
    constexpr long kCutAfter = 30000;  // of the module's 90 kB: the first start keeps that much
    const std::vector<ReportCase> cases = {
        {"entered with a download",
         [](auto& p) {
             p.PackApp("1.0.0", TestModule("quit_v1_0_0"));
             p.PackContent("1.0.1", TestModule("quit_v1_0_1"));
             p.ServeConfig("1.0.0", "1.0.1");
         },
         1, kExitEntered, true, "1.0.1", nullptr, "whole", false, false},
        {"entered by a patch",
         [](auto& p) {
             p.PackApp("1.0.0", TestModule("quit_v1_0_0"));
             p.PackContentWithPatches("1.0.1", TestModule("quit_v1_0_1"), {{TestModule("quit_v1_0_0"), "1.0.0"}});
             p.ServeConfig("1.0.0", "1.0.1");
         },
         1, kExitEntered, true, "1.0.1", nullptr, "patch", false, false},
        {"entered without a download",
         [](auto& p) {
             p.PackApp("1.0.0", TestModule("quit_v1_0_0"));
             p.ServeConfig("1.0.0", "1.0.0");
         },
         1, kExitEntered, true, "1.0.0", nullptr, nullptr, false, false},
        {"ended at a panel",
         [&](auto& p) {
             p.PackApp("1.0.0", TestModule("quit_v1_0_0"));
             server.Remove("/config.txt");
         },
         1, kExitNotEntered, false, nullptr, nullptr, nullptr, true, true},
        {"recovered from a crashing update",
         [](auto& p) {
             p.PackApp("1.0.0", TestModule("quit_v1_0_0"));
             p.PackContent("1.0.1", TestModule("crash_v1_0_1"));
             p.ServeConfig("1.0.0", "1.0.1");
         },
         3, kExitRecovered, true, "1.0.0", "1.0.1", nullptr, true, false},
        {"entered by resuming a cut-off download",
         [&](auto& p) {
             p.PackApp("1.0.0", TestModule("quit_v1_0_0"));
             p.PackContent("1.0.1", TestModule("quit_v1_0_1"));
             p.ServeConfig("1.0.0", "1.0.1");
             // No patch left from an earlier case: the module itself is fetched.
             fs::remove_all(p.ContentDir() + "/table/vantrel.1.0.1.from");
             server.Remove(p.PatchPath("1.0.0", "1.0.1"));
             testing_support::LoopbackServer::Reply reply;
             reply.body = ReadFile(p.ContentDir() + "/table/vantrel.1.0.1.bytes");
             reply.etag = "\"m1\"";
             reply.cutAfter = kCutAfter;
             reply.cutAnswers = 1;
             server.Serve(p.ModulePath("1.0.1"), reply);
         },
         2, kExitEntered, true, "1.0.1", nullptr, "resume", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(packed.DataDir());
        fs::remove(Report());
        c.setUp(packed);
        std::string out;
        for (int start = 1; start < c.starts; ++start) Start(out);  // no report asked for
        ASSERT_FALSE(fs::exists(Report()));
        ASSERT_EQ(Start(out, {"--report", Report()}), c.status) << out;
        const nlohmann::json r = Read();
        EXPECT_EQ(r["entered"], c.entered) << r;
        EXPECT_EQ(r["exitStatus"], c.status) << r;
        EXPECT_EQ(r["codeVersion"], c.codeVersion) << r;
        EXPECT_EQ(r["recoveredFrom"], c.recoveredFrom) << r;
        EXPECT_EQ(r["reason"].is_string(), c.reason) << r;
        EXPECT_EQ(r["cause"].is_string(), c.cause) << r;
        if (!c.recoveredFrom.is_null()) {
            EXPECT_EQ(r["reason"], "Code version 1.0.1 failed to start 2 times; entering the packaged code 1.0.0 instead")
                << r;
        }
        if (!c.entered) {
            EXPECT_EQ(r["panel"], "更新资源失败！！") << r;
        }
        // The times follow the boot's own order; a boot that fetched nothing has no download figures.
        const auto& s = r["seconds"];
        EXPECT_EQ(s["entry"].is_number(), c.entered) << r;
        EXPECT_EQ(s["configuration"].is_number(), c.entered) << r;
        if (c.entered) {
            EXPECT_LE(s["configuration"].get<double>(), s["entry"].get<double>()) << r;
        }
        // The host sees a download frame by frame: a resumed remainder that comes and goes between
        // two frames is not seen at all, and the report says null rather than guess.
        const bool unseenResume = c.fetchedBy == "resume" && r["download"]["by"].is_null() && s["download"].is_null();
        if (!unseenResume) {
            EXPECT_EQ(r["download"]["by"], c.fetchedBy) << r;
            // A patch arrives with the signature, before any frame shows it: its time is not known.
            EXPECT_EQ(s["download"].is_number(), c.fetchedBy == "whole" || c.fetchedBy == "resume") << r;
        }
        // A resumed request counts the kept part with what arrived: this run's bytes are not known.
        EXPECT_EQ(r["download"]["bytes"].is_null(), c.fetchedBy.is_null() || c.fetchedBy == "resume") << r;
        if (c.fetchedBy == "whole") {
            EXPECT_EQ(r["download"]["bytes"], fs::file_size(packed.ContentDir() + "/table/vantrel.1.0.1.bytes")) << r;
        } else if (c.fetchedBy == "patch") {
            EXPECT_EQ(r["download"]["bytes"],
                      fs::file_size(packed.ContentDir() + "/table/vantrel.1.0.1.from/1.0.0.patch"))
                << r;
        }
        if (s["download"].is_number()) {
            EXPECT_LE(s["download"].get<double>(), s["entry"].get<double>()) << r;
        }
        server.Remove("/config.txt");  // the next case serves its own
    }
}

TEST_F(HostReportTest, TheFileIsReplacedWholeAndNeverWrittenThroughALink) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.ServeConfig("1.0.0", "1.0.0");
    const std::string target = packed.root.Write("elsewhere.txt", "not the report's").string();
    fs::create_symlink(target, Report());
    std::string out;
    ASSERT_EQ(Start(out, {"--report", Report()}), kExitEntered) << out;
    EXPECT_EQ(ReadFile(target), "not the report's");
    EXPECT_FALSE(fs::is_symlink(Report()));
    EXPECT_EQ(Read()["entered"], true);
    // Nothing is left beside it.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(packed.root.path())) entries += e.path().filename().string().rfind("report.json", 0) == 0;
    EXPECT_EQ(entries, 1);

    // A folder where the file should go, or no folder for it: a bad command line, before booting.
    for (const std::string& bad : {packed.root.path().string(), packed.root.path().string() + "/no/such/report.json"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Start(out, {"--report", bad}), 2) << out;
        EXPECT_NE(out.find("hotshell: cannot write the report '" + bad + "'"), std::string::npos) << out;
    }
}

}  // namespace
