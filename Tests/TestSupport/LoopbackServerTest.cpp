#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "MainScripts/Update/Precompression.h"
#include "Tests/Support/LoopbackServer.h"
#include "Tests/Support/TempDir.h"

using testing_support::LoopbackServer;

TEST(LoopbackServer, AnswersRoutesHeadersAndMisses) {
    LoopbackServer server;
    server.ServeText("/a.txt", "hello");
    httplib::Client client("127.0.0.1", server.Port());
    auto ok = client.Get("/a.txt", httplib::Headers{{"X-Test", "1"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");
    // The client sent "X-Test", but the recorded headers are looked up in lower case.
    EXPECT_EQ(server.LastHeaders("/a.txt").at("x-test"), "1");
    auto missing = client.Get("/nope");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(server.RequestCount("/a.txt"), 1);
    // Misses are recorded too, in order of arrival.
    EXPECT_EQ(server.RequestedPaths(), (std::vector<std::string>{"/a.txt", "/nope"}));
}

TEST(LoopbackServer, CutsBodyShort) {
    LoopbackServer server;
    LoopbackServer::Reply r;
    r.body = std::string(200000, 'x');
    r.cutAfter = 1000;
    server.Serve("/cut", r);
    httplib::Client client("127.0.0.1", server.Port());
    std::string got;
    // The receiver collects what arrives before the cut, since a transfer that fails gives no
    // response to read a body from. Returning true asks for more, so the client itself never ends
    // the download early.
    auto res = client.Get("/cut", [&](const char* d, size_t n) { got.append(d, n); return true; });
    EXPECT_LT(got.size(), 200000u);
}

TEST(LoopbackServer, RefusedPort) {
    httplib::Client client("127.0.0.1", testing_support::UnusedPort());
    client.set_connection_timeout(2);
    // With nothing listening there is no response at all, so the result tests false; an HTTP error
    // status would still test true.
    EXPECT_FALSE(client.Get("/"));
}

namespace {

using Headers = httplib::Headers;

// Each digit depends on its position: a step of 7 within a block of ten, plus one more for each
// block. Index 0 gives 0, index 1 gives 7, and index 10 gives (70 + 1) % 10 = 1. The pattern
// repeats after 100, so a long slice that is off by a byte or by ten differs from the expected
// one, but a shift of exactly 100 would not show.
std::string Digits(std::size_t n) {
    std::string s(n, '0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + (i * 7 + i / 10) % 10);
    return s;
}

// A new client for each call means no connection or setting carries over from an earlier request.
httplib::Result Get(const LoopbackServer& server, const std::string& path, Headers headers = {}) {
    httplib::Client client("127.0.0.1", server.Port());
    client.set_decompress(false);  // the raw bytes on the wire
    return client.Get(path, headers);
}

std::string Gunzip(const std::string& in) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead
    // of its own format.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    // The whole output must fit in this 1 MiB buffer, because a single inflate call with Z_FINISH
    // has to reach the end of the stream. A larger text fails the check below.
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

std::string Unzstd(const std::string& in) {
    std::string out(1 << 20, '\0');
    const auto n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    EXPECT_FALSE(ZSTD_isError(n));
    // On failure `n` is an error code packed into a size and would ask for a huge string, so the
    // result becomes empty instead.
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

}  // namespace

TEST(LoopbackServer, AnswersOneRangeLikeAContentServer) {
    LoopbackServer server;
    const std::string body = Digits(1000);
    LoopbackServer::Reply r;
    r.body = body;
    server.Serve("/m", r);
    r.ranges = false;
    server.Serve("/plain", r);
    LoopbackServer::Reply missing;
    missing.status = 404;
    missing.body = "gone";
    server.Serve("/404", missing);

    struct Case {
        const char* path;
        const char* range;
        int status;
        std::string body;
        const char* contentRange;
    };
    const Case cases[] = {
        {"/m", "bytes=100-", 206, body.substr(100), "bytes 100-999/1000"},
        {"/m", "bytes=0-", 206, body, "bytes 0-999/1000"},
        {"/m", "bytes=999-", 206, body.substr(999), "bytes 999-999/1000"},
        {"/m", "bytes=10-19", 206, body.substr(10, 10), "bytes 10-19/1000"},
        {"/m", "bytes=990-5000", 206, body.substr(990), "bytes 990-999/1000"},
        {"/m", "bytes=1000-", 416, "", "bytes */1000"},
        {"/m", "bytes=5000-", 416, "", "bytes */1000"},
        // What this server does not serve as a range goes out whole, as the standard allows.
        {"/m", "bytes=0-1,5-6", 200, body, ""},
        {"/m", "bytes=-10", 200, body, ""},
        // A header the HTTP library cannot read at all it refuses itself, before any route.
        {"/m", "bytes=99999999999999999999-", 416, "", ""},
        {"/m", "items=1-", 416, "", ""},
        {"/plain", "bytes=100-", 200, body, ""},
        {"/404", "bytes=1-", 404, "gone", ""},
    };
    for (const Case& c : cases) {
        auto res = Get(server, c.path, {{"Range", c.range}});
        ASSERT_TRUE(res) << c.range;
        EXPECT_EQ(res->status, c.status) << c.path << " " << c.range;
        EXPECT_EQ(res->body, c.body) << c.path << " " << c.range;
        // get_header_value gives an empty string for an absent header, so the rows with "" expect
        // no Content-Range.
        EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << c.path << " " << c.range;
    }
    // Range support is announced on plain answers as well, and not on the route that has it turned
    // off.
    EXPECT_EQ(Get(server, "/m")->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_FALSE(Get(server, "/plain")->has_header("Accept-Ranges"));
}

TEST(LoopbackServer, IfRangeKeepsTheRangeOnlyForTheCurrentValidator) {
    LoopbackServer server;
    const std::string v1 = Digits(500), v2 = "new " + Digits(600);
    LoopbackServer::Reply r;
    r.body = v1;
    r.etag = "\"v1\"";
    r.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
    server.Serve("/m", r);
    auto first = Get(server, "/m");
    EXPECT_EQ(first->get_header_value("ETag"), "\"v1\"");
    EXPECT_EQ(first->get_header_value("Last-Modified"), r.lastModified);

    struct Case {
        const char* ifRange;
        int status;
    };
    // A match must be exact. The weak tag W/"v1" fails because If-Range needs a strong validator,
    // and the date one day earlier fails although it is a valid date. A mismatch is no error: the
    // range is dropped and the whole body comes with 200.
    for (const Case& c : {Case{"\"v1\"", 206}, Case{"\"v0\"", 200}, Case{"W/\"v1\"", 200},
                          Case{"Tue, 01 Dec 2026 10:00:00 GMT", 206}, Case{"Mon, 30 Nov 2026 10:00:00 GMT", 200},
                          Case{"garbage", 200}}) {
        auto res = Get(server, "/m", {{"Range", "bytes=100-"}, {"If-Range", c.ifRange}});
        EXPECT_EQ(res->status, c.status) << c.ifRange;
        EXPECT_EQ(res->body, c.status == 206 ? v1.substr(100) : v1) << c.ifRange;
    }

    // The file changed on the server: the old validator now gets the whole new body.
    r.body = v2;
    // The date in `r` stays as it was, so the tag alone marks the change.
    r.etag = "\"v2\"";
    server.Serve("/m", r);
    auto changed = Get(server, "/m", {{"Range", "bytes=100-"}, {"If-Range", "\"v1\""}});
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(changed->body, v2);
    EXPECT_EQ(changed->get_header_value("ETag"), "\"v2\"");
}

TEST(LoopbackServer, ACutDownloadResumesWhereItStopped) {
    LoopbackServer server;
    const std::string body = Digits(300000);
    // The cuts fall after the very first byte, on a power of two and at an odd position late in
    // the body.
    for (long cutAt : {1L, 65536L, 200001L}) {
        LoopbackServer::Reply r;
        r.body = body;
        r.etag = "\"m\"";
        r.cutAfter = cutAt;
        // Just one answer is cut, so the follow-up request on the same path can run to its end.
        r.cutAnswers = 1;
        server.Serve("/m", r);
        httplib::Client client("127.0.0.1", server.Port());
        std::string got;
        client.Get("/m", [&](const char* d, size_t n) { got.append(d, n); return true; });
        // The resume offset is taken from what arrived, so the cut must be exact. After a cut at
        // 65536 the next request asks for "bytes=65536-" and should get the remaining 234464
        // bytes.
        ASSERT_EQ(got.size(), static_cast<std::size_t>(cutAt));
        auto rest = client.Get("/m", {{"Range", "bytes=" + std::to_string(got.size()) + "-"}, {"If-Range", "\"m\""}});
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->status, 206);
        EXPECT_EQ(got + rest->body, body) << "cut at " << cutAt;
    }
}

TEST(LoopbackServer, FilesCarryNginxLikeValidatorsAndRanges) {
    testing_support::TempDir dir;
    const std::string body = Digits(5000);
    const auto file = dir.Write("m.bytes", body);
    LoopbackServer server;
    server.ServeFile("/m", file.string());
    auto whole = Get(server, "/m");
    const std::string etag = whole->get_header_value("ETag");
    EXPECT_EQ(whole->body, body);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_NE(whole->get_header_value("Last-Modified"), "");
    auto part = Get(server, "/m", {{"Range", "bytes=4000-"}, {"If-Range", etag}});
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, body.substr(4000));
    EXPECT_EQ(Get(server, "/m", {{"Range", "bytes=5000-"}})->status, 416);

    // The file changes on disk without another ServeFile call, so the tag has to follow the file's
    // present state. nginx builds its tag from modification time and length; the four added bytes
    // alter it even when both writes fall within one second.
    dir.Write("m.bytes", body + "more");
    auto stale = Get(server, "/m", {{"Range", "bytes=4000-"}, {"If-Range", etag}});
    EXPECT_EQ(stale->status, 200);
    EXPECT_EQ(stale->body, body + "more");

    LoopbackServer::Reply noRanges;
    noRanges.ranges = false;
    server.ServeFile("/plain", file.string(), noRanges);
    EXPECT_EQ(Get(server, "/plain", {{"Range", "bytes=10-"}})->status, 200);
}

TEST(LoopbackServer, EncodesBodiesOnlyForClientsThatAskAndOnlyWhenTold) {
    LoopbackServer server;
    const std::string text = "{\"versionList\":[" + Digits(20000) + "]}";
    server.ServeText("/plain.txt", text);
    LoopbackServer::Reply r;
    r.body = text;
    r.etag = "\"c\"";
    r.headers["Content-Type"] = "text/plain; charset=utf-8";
    // The order is the server's preference. Below, a client that names gzip before zstd still gets
    // zstd.
    r.encodings = {"zstd", "gzip"};
    server.Serve("/config.txt", r);

    // The library's own compression of text stays off.
    auto plain = Get(server, "/plain.txt", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    EXPECT_EQ(plain->body, text);
    EXPECT_EQ(server.LastHeaders("/plain.txt").at("accept-encoding"), "gzip, br");

    auto gz = Get(server, "/config.txt", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
    // The encoded form has different bytes and so needs a tag of its own; with a shared one,
    // If-Range could join gzip bytes to plain ones. Vary tells caches to keep the forms apart.
    EXPECT_EQ(gz->get_header_value("ETag"), "\"c-gzip\"");
    EXPECT_EQ(gz->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_LT(gz->body.size(), text.size());
    EXPECT_EQ(Gunzip(gz->body), text);

    auto zst = Get(server, "/config.txt", {{"Accept-Encoding", "deflate, gzip, br, zstd"}});
    EXPECT_EQ(zst->get_header_value("Content-Encoding"), "zstd");
    EXPECT_EQ(Unzstd(zst->body), text);
    // A weight of zero refuses an encoding, so the choice passes to the next one in the server's
    // list.
    EXPECT_EQ(Get(server, "/config.txt", {{"Accept-Encoding", "zstd;q=0, gzip"}})->get_header_value("Content-Encoding"),
              "gzip");
    // When no offered encoding is accepted, the answer is the plain body under its plain tag, not
    // an error.
    for (const char* none : {"", "identity", "br", "zstd;q=0, gzip;q=0.0"}) {
        auto res = Get(server, "/config.txt", {{"Accept-Encoding", none}});
        EXPECT_FALSE(res->has_header("Content-Encoding")) << none;
        EXPECT_EQ(res->body, text) << none;
        EXPECT_EQ(res->get_header_value("ETag"), "\"c\"");
    }
    // Ranges count encoded bytes.
    auto tail = Get(server, "/config.txt", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-"}});
    EXPECT_EQ(tail->status, 206);
    // Comparing with the earlier full answer works only if both requests are given the same
    // compressed bytes.
    EXPECT_EQ(tail->body, gz->body.substr(10));
}

TEST(LoopbackServer, ServesAFilesPrecompressedCopyLikeGzipStatic) {
    testing_support::TempDir dir;
    const std::string body = Digits(40000);
    const auto file = dir.Write("table/vantrel.1.0.1.bytes", body);
    LoopbackServer server;
    LoopbackServer::Reply options;
    options.encodings = {"gzip"};
    server.ServeFile("/m", file.string(), options);
    // No copy yet: the file itself.
    EXPECT_FALSE(Get(server, "/m", {{"Accept-Encoding", "gzip"}})->has_header("Content-Encoding"));
    std::string error;
    // The copies are written after the route was set up, so the server must look for them when a
    // request comes in.
    ASSERT_TRUE(hotshell::WritePrecompressedCopies(file.string(), &error)) << error;
    auto gz = Get(server, "/m", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(gz->body), body);
    // A client that does not ask for gzip still gets the original file.
    EXPECT_EQ(Get(server, "/m")->body, body);
}

TEST(LoopbackServer, ThrottlesTheBody) {
    LoopbackServer server;
    LoopbackServer::Reply r;
    r.body = Digits(40000);
    r.bytesPerSecond = 128 * 1024;
    server.Serve("/slow", r);
    const auto t0 = std::chrono::steady_clock::now();
    auto res = Get(server, "/slow");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, r.body);
    // The last piece is due when all before it went out at the rate.
    EXPECT_GE(seconds, (40000.0 - 128 * 1024 / 20.0) / (128 * 1024) * 0.9);
}

// A held body goes out up to the chunk its gate holds, and on once the gate opens; a server that
// stops while it holds ends the answer instead of waiting on.
TEST(LoopbackServer, SendsEachChunkOnlyWhenItsGateSaysSo) {
    auto allowed = std::make_shared<std::atomic<std::size_t>>(1000);
    LoopbackServer::Reply r;
    r.body = Digits(4000);
    r.chunkBytes = 1000;
    r.sendWhen = [allowed](std::size_t offset) { return offset < allowed->load(); };
    std::atomic<std::size_t> got{0};
    std::string body;
    auto fetch = [&](const LoopbackServer& server) {
        httplib::Client client("127.0.0.1", server.Port());
        client.set_read_timeout(30);
        return client.Get("/held", [&](const char* d, std::size_t n) {
            body.append(d, n);
            got = body.size();
            return true;
        });
    };
    auto waitFor = [&](std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return got.load();
    };
    auto server = std::make_unique<LoopbackServer>();
    server->Serve("/held", r);
    std::thread client([&] { fetch(*server); });
    EXPECT_EQ(waitFor(1000), 1000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got, 1000u) << "the second chunk went before its gate opened";
    *allowed = 3000;
    EXPECT_EQ(waitFor(3000), 3000u);
    // Stopped while it holds the last chunk: the client's answer ends short.
    server.reset();
    client.join();
    EXPECT_EQ(body, r.body.substr(0, 3000));
}

TEST(LoopbackServer, AServedFileThatIsGoneIsNotFound) {
    testing_support::TempDir dir;
    const auto file = dir.Write("m.bytes", "module");
    LoopbackServer server;
    server.ServeFile("/m", file.string());
    // The file is removed after the route is registered, so a 404 shows that the route does not
    // answer from contents read earlier.
    std::filesystem::remove(file);
    EXPECT_EQ(Get(server, "/m")->status, 404);
}
