// nginx as the content server: what a game team puts behind its configuration address. The
// requests here go through the test HTTP client and check what the server gives any client; the
// boots against it are in NginxBootTest.cpp.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "Tests/Support/NginxServer.h"
#include "Tests/Support/TempDir.h"

using testing_support::NginxServer;
using testing_support::TempDir;

namespace {

// Every byte value, so a text-mode or truncating path would show; larger than one send buffer.
std::string ModuleBytes() {
    std::string bytes(300 * 1024 + 7, '\0');
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

// 2024-01-02 03:04:05 UTC.
constexpr std::time_t kModuleTime = 1704164645;

void SetModifiedTime(const std::filesystem::path& p, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class ContentServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        content.Write("config.json", "{\"versionList\":[]}");
        auto module = content.Write("table/vantrel.3.bytes", moduleBytes);
        SetModifiedTime(module, kModuleTime);
        server = std::make_unique<NginxServer>(content.path());
        if (!server->Running()) GTEST_SKIP() << "nginx is not available here: " << server->Failure();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
        client->set_read_timeout(30, 0);
    }

    const std::string moduleBytes = ModuleBytes();
    TempDir content;
    std::unique_ptr<NginxServer> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(ContentServerTest, DownloadIsByteIdenticalWithNginxCachingHeaders) {
    auto res = client->Get("/table/vantrel.3.bytes");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == moduleBytes) << "body of " << res->body.size() << " bytes differs";
    EXPECT_EQ(res->get_header_value("Server").rfind("nginx", 0), 0u);
    // nginx's own validators: mtime and size in hex, and the file's time.
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%lx-%zx\"", static_cast<unsigned long>(kModuleTime), moduleBytes.size());
    EXPECT_EQ(res->get_header_value("ETag"), etag);
    EXPECT_EQ(res->get_header_value("Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");

    // And it honours them: an unchanged file is not sent again.
    const httplib::Headers revalidations[] = {
        {{"If-None-Match", etag}},
        {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}},
    };
    for (const auto& headers : revalidations) {
        auto again = client->Get("/table/vantrel.3.bytes", headers);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 304) << headers.begin()->first;
        EXPECT_TRUE(again->body.empty());
    }
}

TEST_F(ContentServerTest, CacheControlRequestHeaderShowsInTheAccessLog) {
    struct Case {
        const char* path;
        const char* cacheControl;  // null: no header
        const char* logLine;
    } cases[] = {
        {"/config.json", "no-cache", "GET /config.json 200 18 \"no-cache\"\n"},
        {"/config.json", nullptr, "GET /config.json 200 18 \"-\"\n"},
    };
    for (const auto& c : cases) {
        httplib::Headers headers;
        if (c.cacheControl) headers.emplace("Cache-Control", c.cacheControl);
        auto res = client->Get(c.path, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(server->WaitForAccessLog(c.logLine)) << c.logLine << "access log:\n" << server->AccessLog();
    }
}

TEST_F(ContentServerTest, MissingVersionIsNotFound) {
    auto res = client->Get("/table/vantrel.4.bytes");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_TRUE(server->WaitForAccessLog("GET /table/vantrel.4.bytes 404 ")) << server->AccessLog();
}

TEST_F(ContentServerTest, ServerStopsWithItsObject) {
    const int port = server->Port();
    server.reset();
    httplib::Client late("127.0.0.1", port);
    late.set_connection_timeout(1, 0);
    EXPECT_FALSE(late.Get("/config.json"));
}

}  // namespace
