// A file body continued from the part already held: a 206 answer appends, a 200 answer (the file
// changed, or no range support) starts over, a 416 answer leaves the part as it was; the digest
// always covers the whole file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Engine/Net/WebRequest.h"
#include "Tests/Support/EngineFixture.h"
#include "Tests/Support/LoopbackServer.h"
#include "Tests/Support/TempDir.h"

namespace {

using engine::WebRequest;
using engine::WebRequestResult;
using testing_support::LoopbackServer;

class ResumeTest : public testing_support::EngineTest {
protected:
    // Sends the request and runs frames until it is done (at most 30 s); whether it is.
    bool Finish(WebRequest& req) {
        req.Send();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!req.isDone() && std::chrono::steady_clock::now() < end) {
            Frames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return req.isDone();
    }
};

TEST_F(ResumeTest, TheRestIsAppendedOnlyWhenTheServerContinuesTheSameFile) {
    std::string body(300 << 10, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
    LoopbackServer server;
    LoopbackServer::Reply reply;
    reply.body = body;
    reply.etag = "\"v1\"";
    server.Serve("/ranged", reply);
    reply.ranges = false;
    server.Serve("/whole", reply);
    testing_support::TempDir dir;

    struct Case {
        const char* name;
        std::string path, validator;
        std::size_t held;
        std::string heldBytes;  // what the file holds before (default: the body's first `held` bytes)
        long code;
    } cases[] = {
        {"one byte held", "/ranged", "\"v1\"", 1, "", 206},
        {"half held", "/ranged", "\"v1\"", body.size() / 2, "", 206},
        {"all but one byte held", "/ranged", "\"v1\"", body.size() - 1, "", 206},
        {"validator changed", "/ranged", "\"v0\"", body.size() / 2, std::string(body.size() / 2, 'x'), 200},
        {"no range support", "/whole", "\"v1\"", body.size() / 2, std::string(body.size() / 2, 'x'), 200},
        {"more held than there is", "/ranged", "\"v1\"", body.size() + 5, body + "xxxxx", 416},
        {"a validator that would end its header", "/ranged", "\"v1\"\r\nX-Injected: 1", body.size() / 2,
         std::string(body.size() / 2, 'x'), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.Write("partial", c.heldBytes.empty() ? body.substr(0, c.held) : c.heldBytes);
        auto req = WebRequest::GetToFile(server.BaseUrl() + c.path, file.string());
        req->SetResumeFrom(c.held, c.validator);
        req->AcceptCompressed();  // ignored: a range counts the bytes as served
        req->DigestBody();
        std::vector<engine::WebAnswer> answers;
        req->OnAnswer([&](const engine::WebAnswer& a) { answers.push_back(a); });
        ASSERT_TRUE(Finish(*req));
        EXPECT_EQ(req->responseCode(), c.code);
        const auto headers = server.LastHeaders(c.path);
        if (c.validator.find('\n') != std::string::npos) {
            EXPECT_EQ(headers.count("x-injected"), 0u);
            EXPECT_EQ(headers.count("range"), 0u);  // not resumed at all
        } else {
            EXPECT_EQ(headers.at("range"), "bytes=" + std::to_string(c.held) + "-");
            EXPECT_EQ(headers.at("if-range"), c.validator);
            EXPECT_EQ(headers.count("accept-encoding") ? headers.at("accept-encoding") : "", "");
        }
        // The answer is heard of once, with what it continues; not at all when its body is dropped.
        ASSERT_EQ(answers.size(), c.code == 416 ? 0u : 1u);
        if (c.code != 416) {
            const std::size_t offset = c.code == 206 ? c.held : 0;
            EXPECT_EQ(answers[0].code, c.code);
            EXPECT_EQ(answers[0].offset, offset);
            EXPECT_EQ(answers[0].length, static_cast<std::int64_t>(body.size() - offset));
            EXPECT_EQ(answers[0].validator, "\"v1\"");
            EXPECT_FALSE(answers[0].encoded);
        }
        if (c.code == 416) {
            EXPECT_EQ(req->result(), WebRequestResult::ProtocolError);
            EXPECT_EQ(testing_support::ReadFile(file), c.heldBytes);  // untouched
            continue;
        }
        ASSERT_EQ(req->result(), WebRequestResult::Success) << req->error();
        EXPECT_TRUE(testing_support::ReadFile(file) == body);
        EXPECT_EQ(*req->bodyDigest(), engine::Sha256::Of(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        EXPECT_EQ(req->downloadedBytes(), body.size());
        EXPECT_EQ(req->validator(), "\"v1\"");
    }
}

// A whole answer with no body at all still replaces the part held: the file ends up empty, and its
// digest is that of nothing, not of the stale part.
TEST_F(ResumeTest, AnEmptyWholeAnswerEmptiesTheHeldFile) {
    LoopbackServer server;
    LoopbackServer::Reply reply;
    reply.etag = "\"v2\"";
    reply.ranges = false;
    server.Serve("/empty", reply);
    testing_support::TempDir dir;
    const auto file = dir.Write("partial", std::string(1000, 'x'));
    auto req = WebRequest::GetToFile(server.BaseUrl() + "/empty", file.string());
    req->SetResumeFrom(1000, "\"v1\"");
    req->DigestBody();
    req->Send();
    ASSERT_TRUE(RunUntil([&] { return req->isDone(); }));
    ASSERT_EQ(req->result(), WebRequestResult::Success) << req->error();
    EXPECT_EQ(req->responseCode(), 200);
    EXPECT_EQ(testing_support::ReadFile(file), "");
    ASSERT_TRUE(req->bodyDigest().has_value());
    EXPECT_EQ(*req->bodyDigest(), engine::Sha256::Of("", 0));
}

// A link that stops delivering fails the request after the stall limit, long before its whole
// time limit, and a file body keeps what arrived; a slow link that still moves is no stall.
TEST_F(ResumeTest, AStalledTransferFailsAtTheStallLimitAndKeepsWhatArrived) {
    const std::string body(160 << 10, 'b');
    struct Case {
        const char* name;
        std::function<void(LoopbackServer::Reply&)> shape;
        std::size_t arrived;  // bytes in the file at the end; all of them: success
    } cases[] = {
        {"no answer at all", [](auto& r) { r.stallMs = 30000; }, 0},
        {"headers, then nothing", [](auto& r) { r.pauseAfter = 0, r.pauseMs = 30000; }, 0},
        {"stalled mid-body", [](auto& r) { r.pauseAfter = 100 << 10, r.pauseMs = 30000; }, 100 << 10},
        {"slow but moving", [](auto& r) { r.bytesPerSecond = 200 << 10, r.pauseAfter = 40 << 10, r.pauseMs = 400; },
         160 << 10},
    };
    testing_support::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;  // its own, so a stalled answer ends with it
        LoopbackServer::Reply reply;
        reply.body = body;
        c.shape(reply);
        server.Serve("/m", reply);
        const std::string file = (dir.path() / "m").string();
        auto req = WebRequest::GetToFile(server.BaseUrl() + "/m", file);
        req->SetTimeout(60);
        req->SetStallLimit(1);
        ASSERT_TRUE(Finish(*req));
        EXPECT_EQ(std::filesystem::file_size(file), c.arrived);
        if (c.arrived == body.size()) {
            EXPECT_EQ(req->result(), WebRequestResult::Success) << req->error();
            continue;
        }
        EXPECT_EQ(req->result(), WebRequestResult::ConnectionError);
        EXPECT_NE(req->error().find("stalled: nothing arrived for 1 second"), std::string::npos) << req->error();
        EXPECT_EQ(req->downloadedBytes(), c.arrived);
    }
}

// A body trickled never stalls, but it runs out of its time budget: a second here, and one more
// for every 64 KiB that arrived. One that keeps to the rate gets all the time it needs.
TEST_F(ResumeTest, ATrickledTransferFailsAtItsTimeBudgetOnTopOfTheStallLimit) {
    struct Case {
        const char* name;
        std::function<void(LoopbackServer::Reply&)> shape;
        bool completes;
    } cases[] = {
        {"a byte every 300 ms", [](auto& r) { r.chunkBytes = 1, r.chunkDelayMs = 300; }, false},
        {"twice the rate, for longer than the budget's seconds", [](auto& r) { r.bytesPerSecond = 128 << 10; }, true},
        {"half the rate", [](auto& r) { r.bytesPerSecond = 32 << 10; }, false},
    };
    testing_support::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;  // its own, so a trickled answer ends with it
        LoopbackServer::Reply reply;
        reply.body = std::string(128 << 10, 't');
        c.shape(reply);
        server.Serve("/m", reply);
        auto req = WebRequest::GetToFile(server.BaseUrl() + "/m", (dir.path() / "m").string());
        req->SetTimeout(60);
        req->SetStallLimit(1);
        req->SetTimeBudget(1, 64 << 10);
        ASSERT_TRUE(Finish(*req));
        if (c.completes) {
            EXPECT_EQ(req->result(), WebRequestResult::Success) << req->error();
            continue;
        }
        EXPECT_EQ(req->result(), WebRequestResult::ConnectionError);
        EXPECT_NE(req->error().find("is too slow: " + std::to_string(req->downloadedBytes()) + " bytes in "),
                  std::string::npos)
            << req->error();
        // Well before the whole body could have come at its pace.
        EXPECT_LT(req->downloadedBytes(), reply.body.size());
    }
}

}  // namespace
