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

#include "MainScripts/Update/ContentLayout.h"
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
                             "/table/vantrel.1.0.1.from/1.0.0.patch", "/table/vantrel.1.0.1.from/index.json"})
        EXPECT_TRUE(hotshell::IsContentPath(path)) << path;
    for (const char* path :
         {"/", "", "config.txt", "/codekey.secret", "/codekey.public", "/keys/codekey.secret", "/table/",
          "/table/codekey.secret", "/table/.bytes", "/.config.txt", "/-x.txt", "/../config.txt", "/table/../x.bytes",
          "/table/a/b.bytes", "/a/config.txt", "/config.txt/", "/config.txt.bak", "/table/x.bytes.tmp",
          "/table/x bytes.bytes", "/config.txt\n", "/table/vantrel.bytes.download",
          "/table/vantrel.1.0.1.from/", "/table/vantrel.1.0.1.from/.patch", "/table/vantrel.1.0.1.from/a/b.patch",
          "/table/vantrel.1.0.1.from/../1.0.0.patch", "/table/vantrel.1.0.1/1.0.0.patch",
          "/table/vantrel.1.0.1.from/codekey.secret", "/table/.from/1.0.0.patch", "/table/index.json",
          "/table/vantrel.1.0.1.from/index.json.bak", "/table/vantrel.1.0.1.from/a/index.json", "/index.json"})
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

class PackerServeTest : public testing::Test {
protected:
    // Starts `hotshell-pack serve` on the folder; 0 when it did not come up (then `pid` is its
    // exit, already collected). What it says goes to `Said()`.
    int StartServe(const fs::path& dir) {
        const std::string portFile = (root / "port").string();
        fs::remove(portFile);
        const std::vector<std::string> args = {HS_PACK_EXE, "serve", "--dir", dir.string(), "--port-file", portFile};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root / "serve.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&pid, HS_PACK_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return 0;
        for (int i = 0; i < 200; ++i) {
            std::error_code ec;
            if (fs::file_size(portFile, ec) > 0 && !ec) return std::stoi(testing_support::ReadFile(portFile));
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return 0;
    }
    std::string Said() const { return testing_support::ReadFile(root / "serve.log"); }
    void Stop() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    testing_support::TempDir root;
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

// Links in the served folder lead nowhere, whatever content name they carry: not to a key, a
// system file or another file of the folder, not through a linked folder on the way. The files
// themselves go out whole and in ranges (a cut-off download resumes).
TEST_F(PackerServeTest, ServesRegularFilesOnlyNeverThroughALink) {
    const fs::path content = root / "content";
    root.Write("content/config.txt", "doc");
    root.Write("content/table/vantrel.1.0.1.bytes", "module");
    root.Write("outside/notes.txt", "outside");
    root.Write("outside/table/vantrel.1.0.2.bytes", "outside");
    root.Write("outside/vantrel.1.0.1.from/1.0.0.patch", "outside");
    fs::create_symlink("/etc/passwd", content / "passwd.txt");
    fs::create_symlink("../outside/notes.txt", content / "notes.txt");
    fs::create_symlink("config.txt", content / "config-cn.txt");
    fs::create_symlink("../../outside/notes.txt", content / "table/vantrel.1.0.3.bytes");
    fs::create_symlink("../../outside/vantrel.1.0.1.from", content / "table/vantrel.1.0.1.from");
    fs::create_symlink("../outside/notes.txt", content / "notes.txt.sig");
    int port = StartServe(content);
    ASSERT_GT(port, 0) << Said();
    {
        httplib::Client client("127.0.0.1", port);
        for (const char* path : {"/passwd.txt", "/notes.txt", "/config-cn.txt", "/table/vantrel.1.0.3.bytes",
                                 "/table/vantrel.1.0.1.from/1.0.0.patch", "/notes.txt.sig"}) {
            auto res = client.Get(path);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 404) << path;
            EXPECT_EQ(res->body.find("outside"), std::string::npos) << path;
            EXPECT_EQ(res->body.find("root:"), std::string::npos) << path;
        }
        auto whole = client.Get("/table/vantrel.1.0.1.bytes");
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->status, 200);
        EXPECT_EQ(whole->body, "module");
        auto part = client.Get("/table/vantrel.1.0.1.bytes", {{"Range", "bytes=2-"}});
        ASSERT_TRUE(part);
        EXPECT_EQ(part->status, 206);
        EXPECT_EQ(part->body, "dule");
    }
    Stop();

    // A linked folder on the way, here the whole table.
    const fs::path other = root / "other";
    root.Write("other/config.txt", "doc");
    fs::create_symlink("../outside/table", other / "table");
    port = StartServe(other);
    ASSERT_GT(port, 0) << Said();
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/table/vantrel.1.0.2.bytes");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("outside"), std::string::npos);
}

// The check for the signing secret sees links too: one named like the key, one under a content
// name that leads to it or to a renamed copy of it, one to the folder that holds it.
TEST_F(PackerServeTest, AFolderWithALinkToASecretKeyIsNotServed) {
    std::string out;
    ASSERT_EQ(RunProgram(HS_PACK_EXE, {"keygen", "--out", (root / "keys").string()}, &out), 0) << out;
    fs::copy_file(root / "keys/codekey.secret", root / "keys/release-2024.key");
    struct Case {
        const char* name;
        const char* link;
        const char* to;
    } cases[] = {
        {"named like the key", "table/codekey.secret", "../../keys/codekey.secret"},
        {"under a content name", "config-cn.txt", "../keys/codekey.secret"},
        {"to a renamed copy", "table/vantrel.9.bytes.sig", "../../keys/release-2024.key"},
        {"to the folder that holds it", "keys", "../keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path content = root / "content";
        fs::remove_all(content);
        root.Write("content/config.txt", "doc");
        root.Write("content/table/vantrel.1.0.1.bytes", "module");
        fs::create_symlink(c.to, content / c.link);
        EXPECT_EQ(StartServe(content), 0) << "it served " << c.name;
        if (pid > 0) Stop();
        const std::string said = Said();
        EXPECT_NE(said.find("refusing to serve " + content.string() + ": it holds the signing secret " +
                            (content / c.link).string()),
                  std::string::npos)
            << said;
    }
    // The public key is no secret: a link to it does not stop the server.
    const fs::path content = root / "content";
    fs::remove_all(content);
    root.Write("content/config.txt", "doc");
    fs::create_symlink("../keys/codekey.public", content / "codekey.public");
    EXPECT_GT(StartServe(content), 0) << Said();
}

// A second server on a port the first listens on refuses to start: the two would split the
// requests between their folders.
TEST_F(PackerServeTest, ASecondServeOnThePortOfAFirstIsRefused) {
    root.Write("one/config.txt", "one");
    root.Write("two/config.txt", "two");
    const int port = StartServe(root / "one");
    ASSERT_GT(port, 0) << Said();
    // Bounded: a second server that did start would otherwise serve on until stopped.
    std::string out;
    EXPECT_EQ(RunProgram("/usr/bin/timeout",
                         {"10", HS_PACK_EXE, "serve", "--dir", (root / "two").string(), "--port", std::to_string(port)},
                         &out),
              1)
        << out;
    EXPECT_NE(out.find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"),
              std::string::npos)
        << out;
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 8; ++i) {
        auto res = client.Get("/config.txt");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "one");
    }
}

}  // namespace
