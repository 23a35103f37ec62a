#include "Engine/Net/WebRequest.h"
#include "Engine/Net/WebRequestInternal.h"

// The main thread's side of the HTTP client: a request's state, what shell code reads, and the
// delivery of what the workers post. The threads and their parts live in Engine/Net/Http/.
#include <sys/stat.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "Engine/Core/Application.h"
#include "Engine/Core/World.h"
#include "Engine/Net/Http/CurlWorker.h"
#include "Engine/Net/Http/Location.h"
#include "Engine/Net/Http/Transfer.h"
#include "Engine/UI/Texture.h"

namespace engine {

using net_detail::CurlWorker;
using net_detail::Outcome;
using net_detail::Transfer;
using net_detail::gActiveTransfers;
using net_detail::kAborted;

// The main thread's side of a request. Every field shell code reads changes only here, on the
// main thread: the worker's results arrive through World::Post.
struct WebRequest::Impl {
    std::string url;
    BodyTarget target = BodyTarget::Memory;
    std::string path;
    bool createNew = false;
    std::uint64_t maxBody = 0;
    bool remoteOnly = false;
    bool compressed = false;
    std::uint64_t resumeFrom = 0;
    std::string resumeValidator;
    std::string validator;
    std::string retryAfter;
    bool encoded = false;
    std::map<std::string, std::string> headers;
    int timeout = 0;
    int stallSeconds = 0;
    double budgetSeconds = 0;
    std::uint64_t budgetBytesPerSecond = 0;
    bool digest = false;
    std::uint64_t maxBytesPerSecond = 0;
    bool headOnly = false;
    std::function<void(const WebAnswer&)> onAnswer;

    bool sent = false;
    bool done = false;
    WebRequestResult result = WebRequestResult::InProgress;
    std::string error;
    long code = 0;
    float progress = 0;
    std::uint64_t bytes = 0;
    std::vector<std::uint8_t> data;
    std::optional<Sha256Digest> bodyDigest;
    std::shared_ptr<Texture2D> texture;
    std::int64_t announced = -1;
    std::chrono::steady_clock::time_point sentAt;

    std::vector<Wakeup> waiters;
    std::shared_ptr<Transfer> transfer;  // set while the worker runs it
    std::vector<Transfer::Gate> gates;   // for SendAfter: what its transfer waits for
    bool gateRefused = false;
    bool readsSoon = false;     // an ungated local read: its answer comes within moments
    bool expectedSoon = false;  // a routine awaits it, counted in World::ExpectAnswerSoon

    void Finish(WebRequestResult r, std::string why) {
        result = r;
        error = std::move(why);
        done = true;
        if (std::exchange(expectedSoon, false)) World::Get().ExpectAnswerSoon(-1);
        transfer.reset();
        auto woken = std::move(waiters);
        waiters.clear();
        for (auto& w : woken) w.Fire();
    }

};

namespace {
// Main thread only, as every request's state.
constexpr std::uint64_t kRateSampleBytes = 256 << 10;
std::uint64_t sFastestBytesPerSecond = 0;
}  // namespace

void net_detail::DeliverProgress(const std::shared_ptr<Transfer>& t) {
    t->progressPending = false;  // first, so a later chunk posts again
    auto impl = t->owner.lock();
    if (!impl || impl->transfer != t || impl->done) return;
    const std::uint64_t held = t->offset;  // a resumed body's part from before
    impl->bytes = held + t->received;
    // An error page arriving is no progress of the resource (a missing file's page would fill
    // the bar before the next request starts it over).
    if (t->errorAnswer) return;
    const std::int64_t expected = t->expected;  // as announced: the bytes on the wire
    const std::uint64_t wire = t->compressed ? t->wireBytes.load() : std::uint64_t(t->received);
    impl->progress = expected > 0 ? std::min(1.0f, static_cast<float>(double(held + wire) / double(held + expected))) : 0.0f;
}

void net_detail::DeliverAnswer(const std::shared_ptr<Transfer>& t, const WebAnswer& answer) {
    auto impl = t->owner.lock();
    if (!impl || impl->transfer != t || impl->done || !impl->onAnswer) return;
    impl->code = answer.code;
    impl->validator = answer.validator;
    impl->encoded = answer.encoded;
    auto onAnswer = impl->onAnswer;  // its own copy: the callback may dispose of the request
    onAnswer(answer);
}

void net_detail::DeliverOutcome(const std::shared_ptr<Transfer>& t, Outcome& out) {
    auto impl = t->owner.lock();
    if (!impl || impl->transfer != t || impl->done) return;  // disposed meanwhile
    impl->code = out.code;
    impl->bytes = out.offset + out.bytes;
    impl->validator = std::move(out.validator);
    impl->retryAfter = std::move(out.retryAfter);
    impl->encoded = out.encoded;
    if (out.result == WebRequestResult::Success) {
        impl->progress = 1.0f;
    } else if (out.expected > 0 && !t->errorAnswer) {
        impl->progress = std::min(1.0f, static_cast<float>(double(impl->bytes) / double(out.offset + out.expected)));
    }
    if (out.image.width > 0) {
        impl->texture = std::make_shared<Texture2D>(out.image.width, out.image.height, std::move(out.image.rgba));
    }
    impl->data = std::move(out.body);
    impl->bodyDigest = out.digest;
    impl->announced = out.expected;
    if (out.result == WebRequestResult::Success && !t->isFile && out.bytes >= kRateSampleBytes) {  // the link, not the disk
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - impl->sentAt).count();
        if (seconds > 0)
            sFastestBytesPerSecond = std::max(sFastestBytesPerSecond, static_cast<std::uint64_t>(double(out.bytes) / seconds));
    }
    impl->Finish(out.result, std::move(out.error));
}

namespace {
// Whether a local path lies inside the persistent data folder, where links are never followed.
bool InDataFolder(const std::string& path) {
    const std::string& data = Application::persistentDataPath();
    if (data.empty()) return false;
    const std::string folder = data.back() == '/' ? data : data + "/";
    return path.rfind(folder, 0) == 0;
}
}  // namespace

const char* WebRequestResultName(WebRequestResult r) noexcept {
    switch (r) {
        case WebRequestResult::InProgress: return "InProgress";
        case WebRequestResult::Success: return "Success";
        case WebRequestResult::ConnectionError: return "ConnectionError";
        case WebRequestResult::ProtocolError: return "ProtocolError";
        case WebRequestResult::DataProcessingError: return "DataProcessingError";
    }
    return "Unknown";
}

bool IsLocalLocation(const std::string& url) {
    std::string scheme;
    return !net_detail::StartsWithScheme(url, &scheme) || scheme == "file";
}

std::optional<std::int64_t> ParseHttpDate(const std::string& text) {
    // curl knows every form HTTP allows (IMF-fixdate, RFC 850, asctime); -1 is its "not a date".
    if (text.empty() || text.size() > 64) return std::nullopt;
    const time_t t = curl_getdate(text.c_str(), nullptr);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::size_t ActiveWebTransfers() noexcept { return gActiveTransfers; }

WebRequest::WebRequest(std::string url, BodyTarget target, std::string path) : mImpl(std::make_shared<Impl>()) {
    mImpl->url = std::move(url);
    mImpl->target = target;
    mImpl->path = std::move(path);
}

WebRequest::~WebRequest() { Dispose(); }

std::shared_ptr<WebRequest> WebRequest::Get(std::string url) {
    return std::shared_ptr<WebRequest>(new WebRequest(std::move(url), BodyTarget::Memory, {}));
}
std::shared_ptr<WebRequest> WebRequest::GetToFile(std::string url, std::string path, bool createNew) {
    std::shared_ptr<WebRequest> req(new WebRequest(std::move(url), BodyTarget::File, std::move(path)));
    req->mImpl->createNew = createNew;
    return req;
}
std::shared_ptr<WebRequest> WebRequest::GetTexture(std::string url) {
    return std::shared_ptr<WebRequest>(new WebRequest(std::move(url), BodyTarget::Texture, {}));
}

const std::string& WebRequest::url() const noexcept { return mImpl->url; }
BodyTarget WebRequest::target() const noexcept { return mImpl->target; }

void WebRequest::SetRequestHeader(const std::string& name, const std::string& value) {
    if (!mImpl->sent) mImpl->headers[name] = value;
}
void WebRequest::SetTimeout(int seconds) {
    if (!mImpl->sent) mImpl->timeout = std::max(0, seconds);
}
int WebRequest::timeout() const noexcept { return mImpl->timeout; }
void WebRequest::SetMaxBodyBytes(std::uint64_t bytes) {
    if (!mImpl->sent) mImpl->maxBody = bytes;
}
void WebRequest::SetRemoteOnly() {
    if (!mImpl->sent) mImpl->remoteOnly = true;
}
void WebRequest::AcceptCompressed() {
    if (!mImpl->sent) mImpl->compressed = true;
}
void WebRequest::SetResumeFrom(std::uint64_t bytes, std::string validator) {
    if (mImpl->sent || mImpl->target != BodyTarget::File) return;
    // The validator goes out as a header: one that could end it is never sent, and the file
    // then starts over.
    if (std::any_of(validator.begin(), validator.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) bytes = 0;
    mImpl->resumeFrom = bytes;
    mImpl->resumeValidator = std::move(validator);
}
void WebRequest::SetStallLimit(int seconds) {
    if (!mImpl->sent) mImpl->stallSeconds = std::max(0, seconds);
}
void WebRequest::SetTimeBudget(double seconds, std::uint64_t bytesPerSecond) {
    if (mImpl->sent) return;
    mImpl->budgetSeconds = seconds > 0 ? seconds : 0;
    mImpl->budgetBytesPerSecond = bytesPerSecond;
}
void WebRequest::OnAnswer(std::function<void(const WebAnswer&)> onAnswer) {
    if (!mImpl->sent) mImpl->onAnswer = std::move(onAnswer);
}
void WebRequest::DigestBody() {
    if (!mImpl->sent) mImpl->digest = true;
}
void WebRequest::SetMaxBytesPerSecond(std::uint64_t bytesPerSecond) {
    if (!mImpl->sent) mImpl->maxBytesPerSecond = bytesPerSecond;
}
void WebRequest::SetHeadOnly() {
    if (!mImpl->sent && mImpl->target == BodyTarget::Memory) mImpl->headOnly = true;
}
std::int64_t WebRequest::announcedLength() const noexcept { return mImpl->done ? mImpl->announced : -1; }
std::uint64_t WebRequest::FastestBytesPerSecond() noexcept { return sFastestBytesPerSecond; }

void WebRequest::Send() {
    Impl& impl = *mImpl;
    if (impl.sent || impl.done) return;
    impl.sent = true;
    auto t = std::make_shared<Transfer>();
    t->curlUrl = net_detail::CurlUrl(impl.url, t->isFile, t->localPath);
    for (const auto& [name, value] : impl.headers)
        t->headers.push_back(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends it empty
    t->timeout = impl.timeout;
    t->stallSeconds = impl.stallSeconds;
    t->budgetSeconds = impl.budgetSeconds;
    t->budgetBytesPerSecond = impl.budgetBytesPerSecond;
    t->notifyAnswer = static_cast<bool>(impl.onAnswer);
    t->digest = impl.digest;
    t->maxBytesPerSecond = impl.maxBytesPerSecond;
    t->headOnly = impl.headOnly;
    t->target = impl.target;
    t->path = impl.path;
    t->createNew = impl.createNew;
    t->maxBody = impl.maxBody;
    t->remoteOnly = impl.remoteOnly;
    t->resumeFrom = impl.resumeFrom;
    t->compressed = impl.compressed && impl.resumeFrom == 0;
    if (impl.resumeFrom > 0) {
        t->headers.push_back("Range: bytes=" + std::to_string(impl.resumeFrom) + "-");
        if (!impl.resumeValidator.empty()) t->headers.push_back("If-Range: " + impl.resumeValidator);
    }
    t->noFollow = t->isFile && InDataFolder(t->localPath);
    t->owner = mImpl;
    t->gates = std::move(impl.gates);
    t->gateRefused = impl.gateRefused;
    if (t->ReadsLocally()) {
        // The buffer of a local read is made here, on the thread that later frees it: the
        // allocator then hands back memory it already holds instead of fresh pages to fault in.
        struct stat st {};
        if (::stat(t->localPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= net_detail::kMaxReserve)
            t->body.reserve(static_cast<std::size_t>(st.st_size));
    }
    impl.readsSoon = t->ReadsLocally() && t->gates.empty() && !t->gateRefused;
    impl.transfer = t;
    impl.sentAt = std::chrono::steady_clock::now();
    CurlWorker::Get().Submit(std::move(t));
}

void SendAfter(WebRequest& request, std::initializer_list<RequestGate> gates) {
    WebRequest::Impl& impl = *request.mImpl;
    if (impl.sent || impl.done) return;
    for (const RequestGate& gate : gates) {
        WebRequest::Impl& before = *gate.before->mImpl;
        gate.before->Send();
        if (!before.done && before.transfer) {
            impl.gates.push_back(Transfer::Gate{before.transfer, gate.success, gate.bodyBytes});
            continue;
        }
        // Ended already, as the main thread has seen it: decided here.
        const bool met = (before.result == WebRequestResult::Success) == gate.success &&
                         (!gate.bodyBytes || before.bytes == *gate.bodyBytes);
        if (!met) impl.gateRefused = true;
    }
    request.Send();
}

bool WebRequest::isDone() const noexcept { return mImpl->done; }
WebRequestResult WebRequest::result() const noexcept { return mImpl->result; }
const std::string& WebRequest::error() const noexcept { return mImpl->error; }
long WebRequest::responseCode() const noexcept { return mImpl->code; }
float WebRequest::downloadProgress() const noexcept { return mImpl->progress; }
std::uint64_t WebRequest::downloadedBytes() const noexcept { return mImpl->bytes; }
const std::string& WebRequest::validator() const noexcept { return mImpl->validator; }
bool WebRequest::answerEncoded() const noexcept { return mImpl->encoded; }
const std::string& WebRequest::retryAfter() const noexcept { return mImpl->retryAfter; }
const std::vector<std::uint8_t>& WebRequest::data() const noexcept { return mImpl->data; }
std::string WebRequest::text() const { return std::string(mImpl->data.begin(), mImpl->data.end()); }
std::vector<std::uint8_t> WebRequest::TakeData() noexcept { return std::exchange(mImpl->data, {}); }
std::shared_ptr<Texture2D> WebRequest::texture() const noexcept { return mImpl->texture; }
const std::optional<Sha256Digest>& WebRequest::bodyDigest() const noexcept { return mImpl->bodyDigest; }

void WebRequest::Dispose() {
    Impl& impl = *mImpl;
    if (impl.transfer) {
        impl.transfer->cancelled = true;
        if (auto* worker = CurlWorker::IfRunning()) worker->Wake();
    }
    // Nothing waits forever on a request that will not run any more.
    if (!impl.done) impl.Finish(WebRequestResult::ConnectionError, kAborted);
    impl.data = {};
    impl.texture.reset();
}

bool WebRequest::Awaiter::await_ready() const noexcept { return request->mImpl->done; }

void WebRequest::Awaiter::await_suspend(WaitingRoutine waiter) {
    request->Send();  // awaiting an unsent request would otherwise never end; Send never finishes it
    Impl& impl = *request->mImpl;
    impl.waiters.emplace_back().await_suspend(waiter);
    // The frame's late rounds wait a little for a local read, so the routine takes it in this frame.
    if (impl.readsSoon && !impl.done && !impl.expectedSoon) {
        impl.expectedSoon = true;
        World::Get().ExpectAnswerSoon(1);
    }
}

}  // namespace engine
