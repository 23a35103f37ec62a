#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Time.h"
#include "Engine/Net/WebRequestInternal.h"
#include "Engine/UI/Texture.h"
#include "Tests/Support/EngineFixture.h"
#include "Tests/Support/LoopbackServer.h"
#include "Tests/Support/TempDir.h"

using namespace engine;
using testing_support::LoopbackServer;

namespace {

// Has no behaviour of its own; it exists because coroutines are started on a component.
struct Host : Component {};

// The seed makes the bytes repeatable: equal n and seed give equal content, so a failure can be
// reproduced. Tests that must tell bodies apart pass different seeds.
std::string RandomBytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A reply with the given body; the other fields are set by the caller.
LoopbackServer::Reply Body(std::string body) {
    LoopbackServer::Reply r;
    r.body = std::move(body);
    return r;
}
LoopbackServer::Reply Redirect(std::string location) {
    LoopbackServer::Reply r;
    r.status = 302;
    r.headers["Location"] = std::move(location);
    return r;
}
// The delay stretches the transfer over many frames, so a test can look at it, or cancel it, while
// it is under way.
LoopbackServer::Reply Slow(std::string body, int chunkDelayMs) {
    auto r = Body(std::move(body));
    r.chunkDelayMs = chunkDelayMs;
    return r;
}

// Encodes tightly packed RGBA pixels, top row first, as a PNG in memory. rgba must hold w * h * 4
// bytes, 16 for a 2 x 2 picture; the row stride of 0 passed to libpng means exactly that packing.
std::string Png(int w, int h, const std::vector<std::uint8_t>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng writes nothing and only stores the needed size, which sizes the
    // string for the second call.
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::string out(size, '\0');
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) << image.message;
    // The second call sets size to the bytes really written, so any excess is trimmed and no zero
    // bytes trail the picture.
    out.resize(size);
    return out;
}

// The request is taken by value, so the suspended routine keeps it alive. The two counters are
// references and must outlive the routine.
Routine AwaitAndCount(std::shared_ptr<WebRequest> req, int& resumes, std::int64_t& frame) {
    co_await *req;
    ++resumes;
    frame = Time::frameCount();
}

// The local pointer is the only strong reference the test has to the request; the caller gets a
// weak one, which shows whether the routine's locals still exist. The url is taken by value so
// that it lives in the routine and can be moved from.
Routine OwnsRequest(std::string url, std::weak_ptr<WebRequest>& seen, bool& resumed) {
    auto req = WebRequest::Get(std::move(url));
    seen = req;
    co_await *req;
    resumed = true;
}

}  // namespace

class WebRequestTest : public testing_support::EngineTest {
protected:
    // Every test must leave the worker holding nothing.
    ~WebRequestTest() override {
        // Runs after the test body's own requests have gone out of scope but before the server and
        // the folder are destroyed, so a transfer still winding down has both to work with. A
        // leaked transfer fails the test that caused it, not a later one.
        EXPECT_TRUE(Until([] { return ActiveWebTransfers() == 0; })) << ActiveWebTransfers() << " transfers left";
    }

    // Frames until pred() holds; transfers run on a real thread, so the cap is wall time.
    static bool Until(const std::function<bool()>& pred, double seconds = 30) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!pred()) {
            // The time is looked at only after pred() has failed, so pred() runs at least once and
            // a condition met during the last frame still counts. On a timeout the caller gets
            // false and has to assert on it.
            if (std::chrono::steady_clock::now() > end) return false;
            Frames(1);
            // Gives the worker thread real time to move data; without the pause the loop would
            // spin through thousands of empty frames.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // One 30 second cap covers the whole list, and an empty list counts as done at once.
    static bool AllDone(const std::vector<std::shared_ptr<WebRequest>>& reqs) {
        return Until([&] {
            return std::all_of(reqs.begin(), reqs.end(), [](auto& r) { return r->isDone(); });
        });
    }

    std::string Url(const std::string& path) const { return server.BaseUrl() + path; }

    // The server and the folder are new for each test, so request counts and file names cannot
    // leak from one to the next.
    LoopbackServer server;
    testing_support::TempDir dir;
};

TEST_F(WebRequestTest, MemoryBodyArrivesOnALaterFrameWithItsHeader) {
    // Text beyond ASCII takes several bytes per character, so the size checks below hold only if
    // bytes are counted and the body passes through unchanged.
    const std::string body = "版本 1.2 — ok";
    server.ServeText("/hello", body);
    auto req = WebRequest::Get(Url("/hello"));
    // Sent in mixed case and looked up in lower case below, since the server's record is keyed by
    // lower-case names.
    req->SetRequestHeader("Cache-Control", "no-cache");
    req->SetTimeout(10);
    req->Send();
    // A second Send must not start another transfer; the request count of 1 below proves it.
    req->Send();
    EXPECT_FALSE(req->isDone());  // never finishes inside Send
    EXPECT_EQ(req->result(), WebRequestResult::InProgress);

    ASSERT_TRUE(Until([&] { return req->isDone(); }));
    EXPECT_EQ(req->result(), WebRequestResult::Success) << req->error();
    EXPECT_STREQ(WebRequestResultName(req->result()), "Success");
    EXPECT_EQ(req->error(), "");
    EXPECT_EQ(req->responseCode(), 200);
    EXPECT_EQ(req->text(), body);
    EXPECT_EQ(req->data().size(), body.size());
    EXPECT_EQ(req->downloadedBytes(), body.size());
    EXPECT_FLOAT_EQ(req->downloadProgress(), 1.0f);
    EXPECT_EQ(server.RequestCount("/hello"), 1);
    EXPECT_EQ(server.LastHeaders("/hello")["cache-control"], "no-cache");

    req->Dispose();
    EXPECT_TRUE(req->data().empty());
    EXPECT_EQ(req->result(), WebRequestResult::Success);  // disposing a finished request keeps its outcome
}

TEST_F(WebRequestTest, FollowsRedirects) {
    server.ServeText("/new", "moved here");
    // The target is a bare path, so the client has to resolve it against the address it asked
    // first.
    server.Serve("/old", Redirect("/new"));
    auto req = WebRequest::Get(Url("/old"));
    req->Send();
    ASSERT_TRUE(Until([&] { return req->isDone(); }));
    EXPECT_EQ(req->result(), WebRequestResult::Success) << req->error();
    EXPECT_EQ(req->text(), "moved here");
}

// The response code is that of the last answer received, even when the connection failed
// afterwards: 200 for the body cut short, 302 for the refused redirect, and 0 where no answer came
// at all.
TEST_F(WebRequestTest, FailuresHaveTheirKindCodeAndText) {
    server.ServeText("/missing", "gone", 404);
    auto stall = Body("late");
    // 20 seconds against a time limit of 1 second for this case, so the limit is what ends the
    // request.
    stall.stallMs = 20000;
    server.Serve("/stall", stall);
    auto cut = Body(RandomBytes(300000));
    // The body has 300000 bytes but the server stops after 1000, so a transfer that began with a
    // good status must still count as failed.
    cut.cutAfter = 1000;
    server.Serve("/cut", cut);
    // A server must not be able to point the client at a file on its own machine, so this redirect
    // has to fail instead of returning the file.
    server.Serve("/tolocal", Redirect("file:///etc/hostname"));
    const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort()) + "/x";
    struct Case {
        const char* name;
        std::string url;
        int timeout;
        WebRequestResult result;
        long code;
        std::string errorHas;
        std::string body;  // kept even on failure
    } cases[] = {
        {"404", Url("/missing"), 0, WebRequestResult::ProtocolError, 404, "HTTP/1.1 404 Not Found", "gone"},
        {"refused", refused, 0, WebRequestResult::ConnectionError, 0, "", ""},
        {"time limit", Url("/stall"), 1, WebRequestResult::ConnectionError, 0, "timed out", ""},
        {"cut short", Url("/cut"), 0, WebRequestResult::ConnectionError, 200, "", ""},
        {"redirect to a local file", Url("/tolocal"), 0, WebRequestResult::ConnectionError, 302, "", ""},
        {"other scheme", "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/x", 0,
         WebRequestResult::ConnectionError, 0, "", ""},
        {"missing local file", (dir / "no such.bytes").string(), 0, WebRequestResult::ConnectionError, 0,
         "Couldn't open file " + (dir / "no such.bytes").string(), ""},
        {"local folder", "file://" + dir.path().string(), 0, WebRequestResult::ConnectionError, 0,
         "Couldn't open file " + dir.path().string(), ""},
    };
    std::vector<std::shared_ptr<WebRequest>> reqs;
    for (auto& c : cases) {  // all at once: the worker runs them side by side
        reqs.push_back(WebRequest::Get(c.url));
        reqs.back()->SetTimeout(c.timeout);
        reqs.back()->Send();
    }
    ASSERT_TRUE(AllDone(reqs));
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto& r = *reqs[i];
        EXPECT_EQ(r.result(), cases[i].result) << WebRequestResultName(r.result()) << ": " << r.error();
        EXPECT_EQ(r.responseCode(), cases[i].code);
        EXPECT_FALSE(r.error().empty());
        // An empty errorHas is found at position 0 and so passes for whatever text there is; for
        // those cases the check above, that some text exists, is the real one.
        EXPECT_NE(r.error().find(cases[i].errorHas), std::string::npos) << r.error();
        // An empty body in the table means not checked, not expected to be empty: the cut-off case
        // may keep a part.
        if (!cases[i].body.empty()) {
            EXPECT_EQ(r.text(), cases[i].body);
        }
        // An error page is not the resource: it never fills a progress bar.
        if (cases[i].code >= 400) {
            EXPECT_EQ(r.downloadProgress(), 0.0f);
        }
    }
}

TEST_F(WebRequestTest, ReadsLocalFilesByFileUrlAndPlainPath) {
    const std::string content = RandomBytes(200000);
    const std::string path = dir.Write("pack/table/odd name %20#1.bytes", content).string();
    for (const std::string& url : {"file://" + path, path, "file://localhost" + path}) {
        SCOPED_TRACE(url);
        auto req = WebRequest::Get(url);
        req->Send();
        EXPECT_FALSE(req->isDone());
        ASSERT_TRUE(Until([&] { return req->isDone(); }));
        EXPECT_EQ(req->result(), WebRequestResult::Success) << req->error();
        // A local file has no HTTP status, but success is reported as 200, so callers can treat
        // both sources alike.
        EXPECT_EQ(req->responseCode(), 200);
        EXPECT_EQ(req->text(), content);
        EXPECT_FLOAT_EQ(req->downloadProgress(), 1.0f);
    }
}

TEST_F(WebRequestTest, BodyDigestIsTakenAsTheBodyArrivesForEveryKindOfSource) {
    const std::string big = RandomBytes(6 << 20, 11);  // many pieces, more than the hasher queues
    const std::string small = RandomBytes(5000, 12);
    server.Serve("/big", Body(big));
    server.Serve("/small", Body(small));
    auto cut = Body(big);
    // Ends the body after 1 of its 6 MiB. A digest of that part would look valid, so none may be
    // offered.
    cut.cutAfter = 1 << 20;
    server.Serve("/cut", cut);
    const std::string local = dir.Write("local.bytes", big).string();
    const auto target = (dir / "out.bytes").string();

    struct Case {
        const char* name;
        std::shared_ptr<WebRequest> req;
        const std::string* body;  // null: no digest expected
    } cases[] = {
        {"to a file", WebRequest::GetToFile(Url("/big"), target), &big},
        {"to memory", WebRequest::Get(Url("/small")), &small},
        {"local file", WebRequest::Get("file://" + local), &big},
        {"cut short", WebRequest::Get(Url("/cut")), nullptr},
        {"not asked for", WebRequest::Get(Url("/small")), nullptr},
    };
    std::vector<std::shared_ptr<WebRequest>> reqs;
    for (auto& c : cases) {
        // The case is picked by its name, so renaming it in the table would quietly make it ask
        // for a digest.
        if (std::string(c.name) != "not asked for") c.req->DigestBody();
        c.req->Send();
        // The case that skipped the call above shows this: it asks only here, after Send, and must
        // end up without a digest.
        c.req->DigestBody();  // too late: changes nothing
        reqs.push_back(c.req);
    }
    ASSERT_TRUE(AllDone(reqs));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.body) {
            EXPECT_FALSE(c.req->bodyDigest().has_value());
            continue;
        }
        EXPECT_EQ(c.req->result(), WebRequestResult::Success) << c.req->error();
        ASSERT_TRUE(c.req->bodyDigest().has_value());
        EXPECT_EQ(*c.req->bodyDigest(), Sha256::Of(c.body->data(), c.body->size()));
    }
    EXPECT_EQ(testing_support::ReadFile(target), big);
    // Handing the body over leaves nothing behind.
    auto& localRead = *cases[2].req;
    // Index 2 is the local file in the table above and has to follow if the cases are reordered.
    // TakeData must hand over all 6291456 bytes and leave the request's own buffer empty.
    EXPECT_EQ(localRead.TakeData().size(), big.size());
    EXPECT_TRUE(localRead.data().empty());
}

TEST_F(WebRequestTest, FileBodyIsStreamedToDiskWithProgressBetweenFrames) {
    const std::string body = RandomBytes(4 << 20);
    server.Serve("/module.bytes", Slow(body, 5));
    const auto target = dir / "module.bytes";
    // The old file has 5 MiB and the new body 4 MiB. Without truncation a 1 MiB tail would survive
    // and the final comparison would fail; the partial size check below would also never see a
    // file shorter than the body.
    dir.Write("module.bytes", std::string(5 << 20, 'o'));  // an older, longer file is truncated

    auto req = WebRequest::GetToFile(Url("/module.bytes"), target.string());
    req->Send();
    bool sawPartialProgress = false, sawPartialFile = false, wentBack = false;
    float last = 0;
    ASSERT_TRUE(Until([&] {
        // Leaves before sampling, so the final progress of 1 is not mixed with what was seen
        // during the transfer.
        if (req->isDone()) return true;
        const float p = req->downloadProgress();
        // The flags gather with |=, so a single step backwards between two frames is remembered to
        // the end.
        wentBack |= p < last;
        last = p;
        sawPartialProgress |= p > 0 && p < 1;
        // The overload with an error code does not throw, which matters if a frame looks before
        // the file can be read.
        std::error_code ec;
        const auto onDisk = std::filesystem::file_size(target, ec);
        sawPartialFile |= !ec && onDisk > 0 && onDisk < body.size();
        return false;
    }));
    EXPECT_EQ(req->result(), WebRequestResult::Success) << req->error();
    EXPECT_TRUE(sawPartialProgress);
    EXPECT_TRUE(sawPartialFile);  // written as it arrived, not at the end
    EXPECT_FALSE(wentBack);
    EXPECT_FLOAT_EQ(req->downloadProgress(), 1.0f);
    EXPECT_EQ(req->downloadedBytes(), body.size());
    // A body that goes to a file is not also kept in memory.
    EXPECT_TRUE(req->data().empty());
    EXPECT_EQ(testing_support::ReadFile(target), body);
}

// The server delivers the body properly in both cases, so the failure must be blamed on storing
// it, not on the connection. /dev/full is a Linux device that opens normally but fails each write
// with a no-space error, which tests the write path apart from the open.
TEST_F(WebRequestTest, UnwritableFileBodyIsADataProcessingError) {
    server.ServeText("/m", RandomBytes(100000));
    struct Case {
        const char* name;
        std::string path;
        std::string errorHas;
    } cases[] = {
        {"folder missing", (dir / "absent/m.bytes").string(), "absent/m.bytes"},
        {"disk full", "/dev/full", "No space left on device"},
    };
    std::vector<std::shared_ptr<WebRequest>> reqs;
    for (auto& c : cases) {
        reqs.push_back(WebRequest::GetToFile(Url("/m"), c.path));
        reqs.back()->Send();
    }
    ASSERT_TRUE(AllDone(reqs));
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(reqs[i]->result(), WebRequestResult::DataProcessingError) << reqs[i]->error();
        EXPECT_NE(reqs[i]->error().find(cases[i].errorHas), std::string::npos) << reqs[i]->error();
    }
    // A missing parent folder is reported, not created on the way.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST_F(WebRequestTest, DecodesPngTexturesTopRowFirst) {
    // 2 x 2: red, green on top; blue, half-transparent white below.
    const std::vector<std::uint8_t> pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    // PNG is lossless, so the decoded pixels can be compared exactly. The half-transparent white
    // also shows that colour is not multiplied by alpha: it must return as 255, 255, 255, 128.
    const std::string png = Png(2, 2, pixels);
    server.Serve("/good.png", Body(png));
    server.Serve("/text.png", Body("this is not a picture"));
    // Half a file still starts with a valid PNG signature, so it gets past a check of the format
    // and must fail while decoding, without leaving a partly filled texture.
    server.Serve("/short.png", Body(png.substr(0, png.size() / 2)));

    auto good = WebRequest::GetTexture(Url("/good.png"));
    std::vector<std::shared_ptr<WebRequest>> bad = {WebRequest::GetTexture(Url("/text.png")),
                                                    WebRequest::GetTexture(Url("/short.png"))};
    good->Send();
    for (auto& r : bad) r->Send();
    EXPECT_EQ(good->texture(), nullptr);
    ASSERT_TRUE(AllDone(bad) && Until([&] { return good->isDone(); }));

    EXPECT_EQ(good->result(), WebRequestResult::Success) << good->error();
    ASSERT_NE(good->texture(), nullptr);
    EXPECT_EQ(good->texture()->width(), 2);
    EXPECT_EQ(good->texture()->height(), 2);
    EXPECT_EQ(good->texture()->pixels(), pixels);
    for (auto& r : bad) {
        SCOPED_TRACE(r->url());
        // The download itself worked; it is the decoding that failed, so this is not a connection
        // or protocol error.
        EXPECT_EQ(r->result(), WebRequestResult::DataProcessingError);
        EXPECT_FALSE(r->error().empty());
        EXPECT_EQ(r->texture(), nullptr);
    }
}

TEST_F(WebRequestTest, RoutineResumesInTheFrameTheRequestFinished) {
    server.ServeText("/a", "a");
    auto host = GameObject::Create("host")->AddComponent<Host>();
    auto req = WebRequest::Get(Url("/a"));
    req->Send();
    int resumes = 0;
    // Starts at a value no frame has, so a routine that never resumed cannot match the frame count
    // by chance.
    std::int64_t resumedAt = -1;
    host->StartCoroutine(AwaitAndCount(req, resumes, resumedAt));
    ASSERT_TRUE(Until([&] { return req->isDone(); }));
    EXPECT_EQ(resumes, 1);
    // Until runs no further frame once its condition holds, so the current count is still the
    // frame in which the request finished. A routine resumed a frame late would not have run yet.
    EXPECT_EQ(resumedAt, Time::frameCount());
    // A few more frames show that the finished request does not resume the routine again.
    Frames(3);
    EXPECT_EQ(resumes, 1);
}

TEST_F(WebRequestTest, DisposeOrReleaseDuringATransferCancelsIt) {
    server.Serve("/slow", Slow(RandomBytes(2 << 20), 50));
    auto host = GameObject::Create("host")->AddComponent<Host>();
    auto disposed = WebRequest::Get(Url("/slow"));
    // Two ways of giving up are tested: an explicit Dispose on a request that the test and a
    // routine still hold, and release of the last reference to one that nobody else holds.
    auto dropped = WebRequest::GetToFile(Url("/slow"), (dir / "slow.bytes").string());
    disposed->Send();
    dropped->Send();
    int resumes = 0;
    std::int64_t frame = 0;
    host->StartCoroutine(AwaitAndCount(disposed, resumes, frame));
    // Waits until both have received data, so that what follows interrupts running transfers and
    // not merely queued ones.
    ASSERT_TRUE(Until([&] { return disposed->downloadedBytes() > 0 && dropped->downloadedBytes() > 0; }));
    EXPECT_EQ(ActiveWebTransfers(), 2u);

    disposed->Dispose();
    // A repeated Dispose must do no harm and must not wake the waiting routine twice.
    disposed->Dispose();
    dropped.reset();
    // The outcome is settled inside Dispose, before another frame runs.
    EXPECT_TRUE(disposed->isDone());
    EXPECT_EQ(disposed->result(), WebRequestResult::ConnectionError);
    EXPECT_EQ(disposed->error(), "Request aborted");
    EXPECT_TRUE(disposed->data().empty());
    // Long before the body would end. The waiting routine resumes in a frame's routine phase,
    // which may come after the worker has already let go of both transfers.
    ASSERT_TRUE(Until([&] { return ActiveWebTransfers() == 0 && resumes == 1; }, 10));
    Frames(5);
    EXPECT_EQ(resumes, 1);
}

// Twelve reads go out together; numbers 2, 5, 8 and 11 are released and the other eight kept.
TEST_F(WebRequestTest, ManyLocalReadsAtOnceEachGetTheirOwnFileAndReleasedOnesGoAway) {
    std::vector<std::string> contents;
    std::vector<std::shared_ptr<WebRequest>> kept, released;
    for (int i = 0; i < 12; ++i) {
        // Lengths run from 300000 to 311000 and each file has its own seed, so a body delivered to
        // the wrong request differs in both size and content.
        contents.push_back(RandomBytes(300000 + 1000 * i, 100 + i));
        const auto path = dir.Write(std::to_string(i) + ".bytes", contents.back()).string();
        auto req = WebRequest::Get(i % 2 ? "file://" + path : path);
        req->Send();
        (i % 3 == 2 ? released : kept).push_back(req);
    }
    released.clear();  // some before a reader took them up, perhaps some while being read
    ASSERT_TRUE(AllDone(kept));
    // i walks all the files and k only the kept requests, so k falls behind at each released one:
    // file 3 is kept[2], and file 4 is kept[3].
    for (std::size_t k = 0, i = 0; i < contents.size(); ++i) {
        if (i % 3 == 2) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[k]->result(), WebRequestResult::Success) << kept[k]->error();
        EXPECT_EQ(kept[k]->text(), contents[i]);
        ++k;
    }
    EXPECT_TRUE(Until([] { return ActiveWebTransfers() == 0; }));
}

TEST_F(WebRequestTest, StoppedRoutineIsNotResumedAndReleasesItsRequest) {
    auto stall = Body("late");
    stall.stallMs = 300;
    server.Serve("/stall", stall);
    auto host = GameObject::Create("host")->AddComponent<Host>();
    std::weak_ptr<WebRequest> seen;
    bool resumed = false;
    auto routine = host->StartCoroutine(OwnsRequest(Url("/stall"), seen, resumed));
    // Already set here, because StartCoroutine runs the routine up to its first wait before
    // returning.
    ASSERT_FALSE(seen.expired());
    Frames(2);
    routine.Stop();
    // Expires at once, with no frame in between: the transfer must not hold a strong reference to
    // the request, or it would survive its owner.
    EXPECT_TRUE(seen.expired());  // the routine's locals went with it
    ASSERT_TRUE(Until([] { return ActiveWebTransfers() == 0; }));
    // Past the moment the server answers.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Used as a pause that keeps frames running, so its result is ignored. 500 ms is longer than
    // the server's 300 ms stall, so a late answer would have had its chance to resume the stopped
    // routine.
    Until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_FALSE(resumed);
}

// A request sent after others begins on the worker the moment they end as asked, with no frame
// run in between (a chain of requests then costs no frame's wait per step), and never begins,
// nor touches its file, when one ends otherwise.
TEST_F(WebRequestTest, ARequestSentAfterOthersBeginsWithoutAFrameOnlyWhenEachEndsAsAsked) {
    server.ServeText("/sig", "abcd");
    server.ServeText("/patch", "no patch here", 404);
    server.ServeText("/next", "the module");
    const std::string localSig = dir.Write("sig.bytes", "abcd").string();
    struct Gate {
        std::string path;  // on the server, or "local" for a file read on the local readers
        bool success;
        std::optional<std::uint64_t> bodyBytes;
    };
    struct Case {
        const char* name;
        std::vector<Gate> gates;
        bool awaitFirst;  // the gates' requests are taken up by the main thread before it sends
        bool begins;
    };
    const std::vector<Case> cases = {
        {"success of the right size, no patch", {{"/sig", true, 4}, {"/patch", false, {}}}, false, true},
        {"the same, seen by the main thread already", {{"/sig", true, 4}, {"/patch", false, {}}}, true, true},
        {"a local file read first", {{"local", true, 4}}, false, true},
        {"a signature of another size", {{"/sig", true, 5}}, false, false},
        {"the same, seen by the main thread already", {{"/sig", true, 5}}, true, false},
        {"a missing signature", {{"/patch", true, {}}}, false, false},
        {"a patch that came", {{"/sig", true, 4}, {"/sig", false, {}}}, false, false},
        {"a local file that is missing", {{"missing", true, {}}}, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<WebRequest>> before;
        for (const Gate& g : c.gates)
            before.push_back(WebRequest::Get(g.path == "local"     ? localSig
                                             : g.path == "missing" ? (dir / "missing.bytes").string()
                                                                   : Url(g.path)));
        if (c.awaitFirst) {
            for (auto& r : before) r->Send();
            ASSERT_TRUE(AllDone(before));
        }
        const int served = server.RequestCount("/next");
        const std::string target = (dir / ("next" + std::to_string(i))).string();
        auto next = WebRequest::GetToFile(Url("/next"), target, true);
        if (before.size() == 1) {
            SendAfter(*next, {{before[0].get(), c.gates[0].success, c.gates[0].bodyBytes}});
        } else {
            SendAfter(*next, {{before[0].get(), c.gates[0].success, c.gates[0].bodyBytes},
                              {before[1].get(), c.gates[1].success, c.gates[1].bodyBytes}});
        }
        if (c.begins) {
            // No frame runs: the worker alone starts it.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (server.RequestCount("/next") == served && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(server.RequestCount("/next"), served + 1);
            ASSERT_TRUE(Until([&] { return next->isDone(); }));
            EXPECT_EQ(next->result(), WebRequestResult::Success) << next->error();
            EXPECT_EQ(testing_support::ReadFile(target), "the module");
        } else {
            ASSERT_TRUE(Until([&] { return next->isDone(); }));
            EXPECT_EQ(next->result(), WebRequestResult::ConnectionError);
            EXPECT_EQ(next->error().rfind("Request not started", 0), 0u) << next->error();
            EXPECT_EQ(server.RequestCount("/next"), served);
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        ASSERT_TRUE(AllDone(before));
    }
}

// One released while it waits never begins, and the worker lets go of it at once.
TEST_F(WebRequestTest, ARequestReleasedWhileItWaitsNeverBegins) {
    server.Serve("/slow", Slow(RandomBytes(1 << 20), 20));
    server.ServeText("/next", "the module");
    auto first = WebRequest::Get(Url("/slow"));
    auto next = WebRequest::GetToFile(Url("/next"), (dir / "next").string(), true);
    SendAfter(*next, {{first.get(), true, {}}});
    EXPECT_EQ(ActiveWebTransfers(), 2u);
    ASSERT_TRUE(Until([&] { return first->downloadedBytes() > 0; }));
    next.reset();
    ASSERT_TRUE(Until([] { return ActiveWebTransfers() == 1; }));
    ASSERT_TRUE(Until([&] { return first->isDone(); }));
    EXPECT_EQ(first->result(), WebRequestResult::Success) << first->error();
    Frames(3);
    EXPECT_EQ(server.RequestCount("/next"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "next"));
}
