// `hotshell-pack serve` hands out the content files the shell fetches and nothing else, and will
// not serve a folder that holds the signing secret.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "MainScripts/Tools/ContentLayout.h"
#include "Tests/Support/PackedApp.h"
#include "Tests/Support/TempDir.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the server
// gets the tests' environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::RunProgram;

TEST(ContentLayoutTest, OnlyContentPathsAreServed) {
    for (const char* path : {"/config.txt", "/config.txt.sig", "/config-cn.txt", "/versionnum.cn.png",
                             "/table/vantrel.1.0.1.bytes", "/table/vantrel.1.0.1.bytes.sig", "/table/Game_Extra.bytes",
                             "/table/vantrel.1.0.1.from/1.0.0.patch"})
        EXPECT_TRUE(hotshell::IsContentPath(path)) << path;
    // Near misses of the accepted forms: keys, hidden or nameless files, paths that climb or nest
    // too deep, leftovers of a download and trailing characters. A patch is taken only directly
    // inside a folder ending in ".from", with a name before ".patch".
    for (const char* path :
         {"/", "", "config.txt", "/codekey.secret", "/codekey.public", "/keys/codekey.secret", "/table/",
          "/table/codekey.secret", "/table/.bytes", "/.config.txt", "/-x.txt", "/../config.txt", "/table/../x.bytes",
          "/table/a/b.bytes", "/a/config.txt", "/config.txt/", "/config.txt.bak", "/table/x.bytes.tmp",
          "/table/x bytes.bytes", "/config.txt\n", "/table/vantrel.bytes.download",
          "/table/vantrel.1.0.1.from/", "/table/vantrel.1.0.1.from/.patch", "/table/vantrel.1.0.1.from/a/b.patch",
          "/table/vantrel.1.0.1.from/../1.0.0.patch", "/table/vantrel.1.0.1/1.0.0.patch",
          "/table/vantrel.1.0.1.from/codekey.secret", "/table/.from/1.0.0.patch"})
        EXPECT_FALSE(hotshell::IsContentPath(path)) << path;
}

// The suffix belongs at the end of the path, before any "?" or "#". Added at the very end,
// "config.txt?v=2" would become "config.txt?v=2.sig", which still asks for config.txt.
TEST(ContentLayoutTest, TheSignatureLiesBesideTheFileNotAfterItsQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/config.txt", "http://h/config.txt.sig"},
        {"http://h/config.txt?v=2", "http://h/config.txt.sig?v=2"},
        {"http://h/config.txt?v=2&x=a.b#top", "http://h/config.txt.sig?v=2&x=a.b#top"},
        {"http://h/config.txt#top", "http://h/config.txt.sig#top"},
        {"file:///data/config.txt", "file:///data/config.txt.sig"},
    };
    for (const auto& [url, sig] : cases) EXPECT_EQ(hotshell::SignatureUrl(url), sig) << url;
}

// Holds at most one running server. StartServe stores its process id in `pid`, and TearDown stops
// it even when a failed ASSERT has left the test early.
class PackerServeTest : public testing::Test {
protected:
    // Starts `hotshell-pack serve` on the folder; 0 when it did not come up (then `pid` is its
    // exit, already collected).
    int StartServe(const fs::path& dir) {
        const std::string portFile = (root / "port").string();
        // A file left by an earlier start would be read as this server's port.
        fs::remove(portFile);
        const std::vector<std::string> args = {HS_PACK_EXE, "serve", "--dir", dir.string(), "--port-file", portFile};
        // The pointers refer to the strings in `args`, which therefore has to stay alive and
        // unchanged until the spawn; the list must end in a null pointer.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid, HS_PACK_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return 0;
        // Waits up to 200 * 25 ms, about 5 seconds, for the server to write its port.
        for (int i = 0; i < 200; ++i) {
            std::error_code ec;
            // On a missing file file_size sets `ec` and returns the largest value, which is above
            // 0, so both checks are needed. An empty file means the port is not written yet.
            if (fs::file_size(portFile, ec) > 0 && !ec) return std::stoi(testing_support::ReadFile(portFile));
            int status = 0;
            // WNOHANG returns at once, giving the id only when the child has ended. It is then
            // collected, and its id must not be signalled again, since the system may reuse it.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // The server is still running here without having reported a port; `pid` stays set so that
        // TearDown stops it.
        return 0;
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    testing_support::TempDir root;
    // Above 0 only while there is a child still to be stopped and collected.
    pid_t pid = -1;
};

TEST_F(PackerServeTest, ServesContentFilesOnlyAndRefusesAFolderWithTheSecret) {
    const fs::path content = root / "content";
    root.Write("content/config.txt", "doc");
    root.Write("content/config.txt.sig", "sig");
    root.Write("content/table/vantrel.1.0.1.bytes", "module");
    root.Write("content/codekey.public", "public");
    root.Write("content/notes/private.md", "private");
    root.Write("content/table/vantrel.bytes.download", "partial");
    const int port = StartServe(content);
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    for (const char* path : {"/config.txt", "/config.txt.sig", "/table/vantrel.1.0.1.bytes"}) {
        auto res = client.Get(path);
        // A result without a response must not be dereferenced, so the test stops here if the
        // connection failed.
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
    }
    // "%2e%2e" is ".." in encoded form. Both such paths would lead back to files that do exist in
    // the content folder, so a 404 shows that the path was refused, not that the file was absent.
    for (const char* path : {"/codekey.public", "/notes/private.md", "/table/vantrel.bytes.download", "/table/",
                             "/%2e%2e/content/config.txt", "/table/%2e%2e/codekey.public"}) {
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        // The public key file holds just the word "public", so its contents would show up in the
        // body.
        EXPECT_EQ(res->body.find("public"), std::string::npos) << path;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The server has been stopped and collected above; this keeps TearDown from doing it again.
    pid = -1;

    // A key pair made in (a folder below) the content folder: the server does not start.
    std::string out;
    // The secret goes one level down, in content/keys, so the check has to search below the served
    // folder as well.
    ASSERT_EQ(RunProgram(HS_PACK_EXE, {"keygen", "--out", (content / "keys").string()}, &out), 0) << out;
    out.clear();
    // Run to its end and not through StartServe, because the exit status and the printed reason,
    // which StartServe discards, are what is tested.
    EXPECT_EQ(RunProgram(HS_PACK_EXE, {"serve", "--dir", content.string(), "--port-file", (root / "port").string()}, &out), 1)
        << out;
    EXPECT_NE(out.find("refusing to serve"), std::string::npos) << out;
    EXPECT_NE(out.find("codekey.secret"), std::string::npos) << out;
}

}  // namespace
