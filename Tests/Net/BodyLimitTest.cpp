// A request's body limit: refused on the announced length, while an unannounced body arrives,
// and for a local file, before more than the limit is held.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Engine/Net/WebRequest.h"
#include "Tests/Support/EngineFixture.h"
#include "Tests/Support/LoopbackServer.h"
#include "Tests/Support/TcpFaults.h"
#include "Tests/Support/TempDir.h"

namespace {

using engine::WebRequest;
using engine::WebRequestResult;

using BodyLimitTest = testing_support::EngineTest;

// Sends four requests under the same 81-byte limit and expects one success. An oversized body must
// end as a data error, not a connection error, even though the transfer itself worked.
TEST_F(BodyLimitTest, BodiesOverTheLimitFailWhateverTheirForm) {
    testing_support::LoopbackServer server;
    server.ServeText("/announced", std::string(1 << 20, 'a'));
    // 81 bytes is the limit itself, so this case pins the boundary: the limit is inclusive, and a
    // comparison with >= would fail here.
    server.ServeText("/exact", std::string(81, 'e'));
    // No length announced: the body runs until the connection closes (here 4 MiB).
    testing_support::ScriptedHttpServer unannounced([](const std::string&) {
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(4 << 20, 'u');
    });
    testing_support::TempDir dir;
    // 100 bytes, 19 over the limit: small enough that it may arrive in one piece, so the size must
    // be checked even on a first read.
    const auto local = dir.Write("local.sig", std::string(100, 'l'));

    struct Case {
        const char* name;
        std::string url;
        bool fits;
    } cases[] = {
        {"announced length over the limit", server.BaseUrl() + "/announced", false},
        {"exactly the limit", server.BaseUrl() + "/exact", true},
        {"unannounced body over the limit", unannounced.BaseUrl() + "/x", false},
        {"local file over the limit", "file://" + local.string(), false},
    };
    std::vector<std::shared_ptr<WebRequest>> reqs;
    for (const auto& c : cases) {
        reqs.push_back(WebRequest::Get(c.url));
        reqs.back()->SetMaxBodyBytes(81);
        reqs.back()->Send();
    }
    // One deadline for the whole list. The requests are already running side by side, so waiting
    // for them in turn costs only as long as the slowest.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const auto& r : reqs)
        while (!r->isDone() && std::chrono::steady_clock::now() < end) {
            Frames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Stops the test if the deadline passed, because the result and body of a request still
        // running would say nothing about the limit.
        ASSERT_TRUE(reqs[i]->isDone());
        if (cases[i].fits) {
            EXPECT_EQ(reqs[i]->result(), WebRequestResult::Success) << reqs[i]->error();
            EXPECT_EQ(reqs[i]->data().size(), 81u);
        } else {
            EXPECT_EQ(reqs[i]->result(), WebRequestResult::DataProcessingError) << reqs[i]->error();
            // The text must name the limit, which tells this failure from other data errors such
            // as a file that cannot be written.
            EXPECT_NE(reqs[i]->error().find("is larger than 81 bytes"), std::string::npos) << reqs[i]->error();
            // What a failed request keeps is left open: nothing or a part passes, as long as it is
            // no more than 81 bytes.
            EXPECT_LE(reqs[i]->data().size(), 81u);
        }
    }
}

// The limit is 64 KiB, or 65536 bytes. The large body decodes to 1048576 bytes, 16 times that, and
// must fail; the small one decodes to 61440 and must pass whole, once for each encoding.
TEST_F(BodyLimitTest, AnEncodedAnswerIsHeldToTheLimitDecoded) {
    // 1 MiB of one letter compresses to a few KiB: the announced length passes, the body does not.
    testing_support::LoopbackServer server;
    for (const char* encoding : {"gzip", "zstd"}) {
        SCOPED_TRACE(encoding);
        testing_support::LoopbackServer::Reply reply;
        reply.body = std::string(1 << 20, 'z');
        reply.encodings = {encoding};
        server.Serve("/big", reply);
        // The same reply object is reused, so from here on reply.body is the 60 KiB text that the
        // checks below compare with.
        reply.body = std::string(60 << 10, 'z');
        server.Serve("/fits", reply);
        auto big = WebRequest::Get(server.BaseUrl() + "/big");
        auto fits = WebRequest::Get(server.BaseUrl() + "/fits");
        for (auto* r : {&big, &fits}) {
            (*r)->SetMaxBodyBytes(64 << 10);
            (*r)->AcceptCompressed();
            (*r)->DigestBody();
            (*r)->Send();
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((!big->isDone() || !fits->isDone()) && std::chrono::steady_clock::now() < end) {
            Frames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(big->result(), WebRequestResult::DataProcessingError) << big->error();
        EXPECT_LE(big->data().size(), std::size_t(64) << 10);
        // Must hold before the digest is dereferenced below, since an optional without a value may
        // not be read.
        ASSERT_EQ(fits->result(), WebRequestResult::Success) << fits->error();
        EXPECT_EQ(fits->text(), reply.body);
        // Counts decoded bytes, 61440 here, not the few that crossed the connection; the digest
        // below likewise covers the decoded body.
        EXPECT_EQ(fits->downloadedBytes(), reply.body.size());
        EXPECT_EQ(*fits->bodyDigest(), engine::Sha256::Of(fits->data().data(), fits->data().size()));
        EXPECT_EQ(fits->downloadProgress(), 1.0f);
    }
}

}  // namespace
