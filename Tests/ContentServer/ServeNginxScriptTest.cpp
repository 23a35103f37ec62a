// scripts/serve-nginx.sh, the team's own nginx for a content folder: it hands out content files only,
// with the cache rules the publish gives an object store, and refuses a folder that holds the
// signing secret by the packer's own check.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/NginxServer.h"
#include "Tests/Support/PackedApp.h"
#include "Tests/Support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::TempDir;

constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr const char* kShort = "public, max-age=60, must-revalidate";

int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

class ServeNginxScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing_support::NginxServer::FindProgram().empty()) GTEST_SKIP() << "nginx is not installed here";
        ::setenv("HOTSHELL_PACK", HS_PACK_EXE, 1);
        root.Write("content/config.txt", "document");
        root.Write("content/config.txt.sig", "signature");
        root.Write("content/keys.json", "{}");
        root.Write("content/table/vantrel.1.0.1.bytes", std::string(70000, 'm'));
        root.Write("content/table/vantrel.1.0.1.bytes.sig", "module signature");
        root.Write("content/table/vantrel.1.0.1.from/1.0.0.patch", "patch");
        root.Write("content/table/vantrel.1.0.1.from/index.json", "{}");
        root.Write("content/codekey.public", "public key");
        root.Write("content/notes.md", "notes");
        root.Write("outside.bytes", "outside");
        fs::create_symlink(root / "outside.bytes", root / "content/table/vantrel.9.bytes");
    }
    void TearDown() override { testing_support::StopChild(pid, SIGTERM); }

    // Starts the script; false when it did not answer (its output then in `out`).
    bool Start() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = FreeLoopbackPort();
            std::string why;
            pid = testing_support::SpawnChild({"/bin/bash", HS_SERVE_NGINX_SCRIPT, (root / "content").string(),
                                               std::to_string(port)},
                                              (root / "script.out").string(), &why);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (pid > 0 && std::chrono::steady_clock::now() < deadline && testing_support::ChildRunning(pid)) {
                httplib::Client c("127.0.0.1", port);
                if (c.Head("/config.txt")) return true;
                std::this_thread::sleep_for(20ms);
            }
            testing_support::StopChild(pid, SIGTERM);
            pid = -1;
        }
        return false;
    }
    // Runs the script to its end; gives its exit status and output.
    int RunToEnd(std::string* out) {
        return testing_support::RunProgram("/bin/bash", {HS_SERVE_NGINX_SCRIPT, (root / "content").string(),
                                                         std::to_string(FreeLoopbackPort())},
                                           out);
    }

    TempDir root;
    pid_t pid = -1;
    int port = 0;
};

TEST_F(ServeNginxScriptTest, ContentFilesGoOutWithTheirCacheRulesAndNothingElse) {
    ASSERT_TRUE(Start()) << ReadFile(root / "script.out");
    httplib::Client c("127.0.0.1", port);
    const struct {
        const char* path;
        int status;
        const char* cacheControl;
    } kCases[] = {
        {"/table/vantrel.1.0.1.bytes", 200, kImmutable},
        {"/table/vantrel.1.0.1.bytes.sig", 200, kImmutable},
        {"/table/vantrel.1.0.1.from/1.0.0.patch", 200, kImmutable},
        {"/table/vantrel.1.0.1.from/index.json", 200, kShort},
        {"/config.txt", 200, kShort},
        {"/config.txt.sig", 200, kShort},
        {"/keys.json", 200, kShort},
        {"/codekey.public", 404, ""},
        {"/notes.md", 404, ""},
        {"/table/vantrel.9.bytes", 403, ""},  // a link, to a file outside the folder: nginx forbids it
        {"/table/", 404, ""},
        {"/", 404, ""},
    };
    for (const auto& k : kCases) {
        const auto res = c.Get(k.path);
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, k.status) << k.path;
        if (k.status == 200) {
            EXPECT_EQ(res->get_header_value("Cache-Control"), k.cacheControl) << k.path;
            EXPECT_EQ(res->body, ReadFile(root / ("content" + std::string(k.path)))) << k.path;
        }
    }
}

// The module's coded copies go out in its place, chosen by the client's Accept-Encoding: zstd
// (nginx has no module of its own for that), gzip by gzip_static, else the file; never as files of
// their own, and never a link.
TEST_F(ServeNginxScriptTest, AModuleGoesOutAsTheCopyTheClientTakes) {
    const std::string module = "content/table/vantrel.1.0.1.bytes";
    root.Write(module + ".zst", "zstd copy");
    root.Write(module + ".gz", "gzip copy");
    ASSERT_TRUE(Start()) << ReadFile(root / "script.out");
    const bool gzipStatic = testing_support::NginxServer(root.path()).GzipStatic();
    httplib::Client c("127.0.0.1", port);
    c.set_decompress(false);
    const struct {
        const char* accept;
        const char* coding;  // the answer's Content-Encoding, and so which bytes it holds
    } kCases[] = {
        {"zstd, br;q=0.9, gzip;q=0.8", "zstd"},
        {"gzip, ZSTD", "zstd"},
        {"zstd;q=0, gzip", gzipStatic ? "gzip" : ""},
        {"gzip;q=0.8", gzipStatic ? "gzip" : ""},
        {"identity", ""},
        {"", ""},
        {"xzstd, zstdx", ""},
    };
    for (const auto& k : kCases) {
        const auto res = c.Get("/table/vantrel.1.0.1.bytes", {{"Accept-Encoding", k.accept}});
        ASSERT_TRUE(res) << k.accept;
        EXPECT_EQ(res->status, 200) << k.accept;
        EXPECT_EQ(res->get_header_value("Content-Encoding"), k.coding) << k.accept;
        EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << k.accept;
        EXPECT_EQ(res->get_header_value("Cache-Control"), kImmutable) << k.accept;
        const std::string suffix = std::string(k.coding) == "zstd" ? ".zst" : std::string(k.coding) == "gzip" ? ".gz" : "";
        EXPECT_EQ(res->body, ReadFile(root / (module + suffix))) << k.accept;
    }
    for (const char* path : {"/table/vantrel.1.0.1.bytes.zst", "/table/vantrel.1.0.1.bytes.gz"})
        EXPECT_EQ(c.Get(path, {{"Accept-Encoding", "zstd"}})->status, 404) << path;
    // A copy that is a link is never followed: the client gets the module itself.
    fs::remove(root / (module + ".zst"));
    fs::create_symlink(root / "content/notes.md", root / (module + ".zst"));
    const auto res = c.Get("/table/vantrel.1.0.1.bytes", {{"Accept-Encoding", "zstd"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(res->body, ReadFile(root / module));
}

// Launch reports: /report is answered with 204, and HOTSHELL_ACCESS_LOG keeps every request, its
// query too, in nginx's combined format for `hotshell-pack health`.
TEST_F(ServeNginxScriptTest, LaunchReportsAreAnsweredAndLoggedInTheCombinedFormat) {
    const std::string log = (root / "combined.log").string();
    ::setenv("HOTSHELL_ACCESS_LOG", log.c_str(), 1);
    const bool started = Start();
    ::unsetenv("HOTSHELL_ACCESS_LOG");
    ASSERT_TRUE(started) << ReadFile(root / "script.out");
    httplib::Client c("127.0.0.1", port);
    const auto res = c.Get("/report?event=entered&version=1.0.1&channel=production");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = fs::exists(log) && ReadFile(log).find("\"GET /report?event=entered&version=1.0.1&channel=production HTTP/1.1\" 204") !=
                                      std::string::npos;
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen) << (fs::exists(log) ? ReadFile(log) : "no log");
}

TEST_F(ServeNginxScriptTest, AFolderHoldingTheSecretKeyIsRefused) {
    const std::string secret(128, 'a');
    root.Write("keys/codekey.secret", secret + "\n");
    const struct {
        const char* what;
        std::function<void()> plant;
    } kCases[] = {
        {"the key file", [&] { root.Write("content/table/codekey.secret", secret + "\n"); }},
        {"a link to its folder", [&] { fs::create_symlink(root / "keys", root / "content/keys"); }},
        {"a link to it by another name",
         [&] { fs::create_symlink(root / "keys/codekey.secret", root / "content/table/vantrel.2.bytes"); }},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        k.plant();
        std::string out;
        EXPECT_EQ(RunToEnd(&out), 1) << out;
        EXPECT_NE(out.find("serve-nginx: refusing to serve"), std::string::npos) << out;
        EXPECT_EQ(out.find(secret), std::string::npos) << out;
        fs::remove(root / "content/table/codekey.secret");
        fs::remove(root / "content/keys");
        fs::remove(root / "content/table/vantrel.2.bytes");
    }
}

}  // namespace
