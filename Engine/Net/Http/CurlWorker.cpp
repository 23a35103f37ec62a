#include "Engine/Net/Http/CurlWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <strings.h>
#include <string>
#include <string_view>

#include "Engine/Core/Thread.h"
#include "Engine/Core/World.h"

namespace engine {

const std::string& CompressedAcceptEncoding() noexcept {
    // zstd first: it decodes several times faster than gzip, so a fast link stays bound by the
    // wire rather than by one core inflating. Only what this libcurl decodes is named (a named
    // coding it cannot decode would fail the answer); identity stays acceptable, being unnamed.
    static const std::string codings = [] {
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        std::string out;
        auto add = [&out](const char* coding) { out += (out.empty() ? "" : ", ") + std::string(coding); };
        if (v && (v->features & CURL_VERSION_ZSTD)) add("zstd");
        if (v && (v->features & CURL_VERSION_BROTLI)) add("br;q=0.9");
        if (v && (v->features & CURL_VERSION_LIBZ)) add("gzip;q=0.8");
        return out;
    }();
    return codings;
}

}  // namespace engine

namespace engine::net_detail {

CurlWorker& CurlWorker::Get() {
    static CurlWorker worker;
    return worker;
}

CurlWorker::CurlWorker() {
    World::Get();  // outlives the worker, which posts to it until it stops
    curl_global_init(CURL_GLOBAL_DEFAULT);
    mMulti = curl_multi_init();
    mThread = StartThread("hotshell-web", [this] { Run(); });
    sAlive = this;
}

CurlWorker::~CurlWorker() {
    mStop = true;
    curl_multi_wakeup(mMulti);
    mThread.join();
    mReaders.Stop();
    for (auto& t : mActive) Release(*t);
    mActive.clear();
    sHeld -= static_cast<int>(mHeld.size());
    mHeld.clear();
    mIncoming.clear();
    curl_multi_cleanup(mMulti);
    curl_global_cleanup();
    sAlive = nullptr;
}

void CurlWorker::Submit(std::shared_ptr<Transfer> t) {
    ++gActiveTransfers;
    {
        std::lock_guard lock(mMutex);
        mIncoming.push_back(std::move(t));
    }
    curl_multi_wakeup(mMulti);
}

void CurlWorker::Run() {
    std::vector<std::shared_ptr<Transfer>> incoming;
    while (!mStop) {
        {
            std::lock_guard lock(mMutex);
            incoming.swap(mIncoming);
        }
        for (auto& t : incoming) Begin(std::move(t));
        incoming.clear();
        DropCancelled();

        int running = 0;
        curl_multi_perform(mMulti, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(mMulti, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode rc = msg->data.result;
            auto it = std::find_if(mActive.begin(), mActive.end(), [easy](auto& t) { return t->easy == easy; });
            if (it == mActive.end()) continue;
            auto t = std::move(*it);
            mActive.erase(it);
            // An empty body still decides what becomes of a file (a held part, its digest).
            if (rc == CURLE_OK && !t->bodyStarted && !StartBody(*t)) rc = CURLE_WRITE_ERROR;
            Complete(t, rc);
        }
        if (mStop) break;
        // One that begins now is performed at once, not after a wait for sockets it has none of yet.
        if (!mHeld.empty() && StartHeld()) continue;
        curl_multi_poll(mMulti, nullptr, 0, 1000, nullptr);
    }
}

namespace {
enum class GateState { Waiting, Open, Refused };
GateState Gates(const Transfer& t) {
    if (t.gateRefused) return GateState::Refused;
    for (const auto& g : t.gates) {
        const auto s = g.before->settled.load();
        if (s == Transfer::Settled::Running) return GateState::Waiting;
        const bool met = (s == Transfer::Settled::Succeeded) == g.success &&
                         (!g.bodyBytes || g.before->offset + g.before->received == *g.bodyBytes);
        if (!met) return GateState::Refused;
    }
    return GateState::Open;
}
}  // namespace

bool CurlWorker::StartHeld() {
    bool began = false;
    auto held = std::move(mHeld);
    mHeld.clear();
    for (auto& t : held) {
        const GateState state = t->cancelled ? GateState::Open : Gates(*t);
        if (state == GateState::Waiting) {
            mHeld.push_back(std::move(t));
            continue;
        }
        --sHeld;
        if (state == GateState::Refused) {
            // Never begun: its file is not touched, and no byte of it is asked for.
            std::snprintf(t->errorBuffer, sizeof t->errorBuffer, "Request not started: a request it waited for ended otherwise");
            Complete(t, CURLE_ABORTED_BY_CALLBACK);
            continue;
        }
        began = began || !t->cancelled;
        t->gates.clear();  // what it waited for goes with the wait
        Begin(std::move(t));
    }
    return began;
}

void CurlWorker::Begin(std::shared_ptr<Transfer> t) {
    if (t->cancelled) {
        SettleUnposted(*t);
        return;
    }
    if (!t->gates.empty() || t->gateRefused) {
        // Counted before its gates are looked at: one that settles after the look then wakes the
        // worker (WakeForGates), and one that settled before it is seen now.
        ++sHeld;
        mHeld.push_back(std::move(t));
        StartHeld();
        return;
    }
    if (t->remoteOnly && (t->isFile || !t->localPath.empty())) {
        std::snprintf(t->errorBuffer, sizeof t->errorBuffer, "Refused a local location (only http and https are taken): %s",
                      t->localPath.empty() ? t->curlUrl.c_str() : t->localPath.c_str());
        Complete(t, CURLE_UNSUPPORTED_PROTOCOL);
        return;
    }
    if (t->ReadsLocally()) {
        mReaders.Queue(std::move(t));
        return;
    }
    if (t->isFile && !t->localPath.empty()) {
        // Checked here and handed to curl by descriptor, so what curl reads is the regular file
        // that passed, not whatever is swapped in at the name afterwards.
        t->sourceFd = OpenLocalFile(*t).fd;
        if (!t->sourceFd) {
            Complete(t, CURLE_FILE_COULDNT_READ_FILE);
            return;
        }
        t->curlUrl = "file:///proc/self/fd/" + std::to_string(t->sourceFd.Get());
    }
    if (t->target == BodyTarget::File) {
        // Created (or truncated) now; the folder must exist already. Never through a link.
        const int how = t->createNew ? O_EXCL : O_TRUNC;
        if (t->resumeFrom > 0) {
            // Continued: the file must be a regular one holding at least the part the caller
            // vouches for; anything after that part is not trusted and goes.
            files::OpenedFile file = files::OpenRegularFile(t->path, {.flags = O_RDWR});
            errno = file.Errno();
            if (file && (static_cast<std::uint64_t>(file.status.st_size) < t->resumeFrom ||
                         ::ftruncate(file.fd.Get(), static_cast<off_t>(t->resumeFrom)) != 0 ||
                         ::lseek(file.fd.Get(), 0, SEEK_END) < 0)) {
                file.fd.Reset();
                errno = EINVAL;
            }
            t->fd = std::move(file.fd);
        } else {
            // Readable too when digested: the digest reads the body back from the file.
            t->fd.Reset(::open(t->path.c_str(), (t->digest ? O_RDWR : O_WRONLY) | O_CREAT | how | O_NOFOLLOW | O_CLOEXEC, 0666));
        }
        if (!t->fd) {
            t->writeError = "cannot create file " + t->path + ": " + ErrnoText(errno);
            Complete(t, CURLE_WRITE_ERROR);
            return;
        }
    }
    CURL* e = t->easy = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, t->curlUrl.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, t->remoteOnly ? "http,https" : "http,https,file");
    // A server must never steer a request to a local file.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, t->timeout);
    if (t->stallSeconds > 0 || t->budgetSeconds > 0) {
        // Timed from the last byte itself: curl's own low-speed check averages over several
        // seconds, so a stall after a fast start would count only once that average had decayed.
        // Its window forgets, too, where the budget holds a transfer to its whole course.
        t->lastArrival = t->started = std::chrono::steady_clock::now();
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlWorker::OnProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    // A capped transfer reads in smaller pieces: curl holds the rate by pausing between reads, and
    // a read of a whole large buffer from a fast link overshoots the cap.
    const long buffer = t->maxBytesPerSecond > 0
                            ? static_cast<long>(std::clamp<std::uint64_t>(t->maxBytesPerSecond / 32, 16 << 10, kBufferSize))
                            : kBufferSize;
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, buffer);
    if (t->maxBytesPerSecond > 0)
        curl_easy_setopt(e, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(t->maxBytesPerSecond));
    if (t->headOnly) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (t->compressed) {
        const std::string& codings = CompressedAcceptEncoding();
        if (!codings.empty()) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, codings.c_str());
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlWorker::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlWorker::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    for (const auto& h : t->headers) t->headerList = curl_slist_append(t->headerList, h.c_str());
    if (t->headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
    curl_multi_add_handle(mMulti, e);
    mActive.push_back(std::move(t));
}

void CurlWorker::DropCancelled() {
    auto cancelled = std::stable_partition(mActive.begin(), mActive.end(), [](auto& t) { return !t->cancelled; });
    for (auto it = cancelled; it != mActive.end(); ++it) {
        Release(**it);
        SettleUnposted(**it);
    }
    mActive.erase(cancelled, mActive.end());
}

void CurlWorker::Detach(Transfer& t) {
    if (t.easy) curl_multi_remove_handle(mMulti, t.easy);
}

void CurlWorker::Release(Transfer& t) {
    Detach(t);
    ReleaseTransfer(t);
}

namespace {
// Whether `line` is the header `name` (lower case, with its colon); leaves its trimmed value in it.
bool HeaderValue(std::string_view& line, std::string_view name) {
    if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) return false;
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    return true;
}
// A validator is kept only while it is short and plain text: it goes back to the server as is.
bool KeepHeader(Transfer& t, std::string& field, std::string_view value) {
    field.clear();
    if (value.size() > 256) return true;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return true;
    try {
        field.assign(value);
    } catch (...) {
        t.outOfMemory = true;
        return false;
    }
    return true;
}
}  // namespace

// Nothing may unwind through curl: a callback that throws (memory ran out) fails its transfer.
std::size_t CurlWorker::OnBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    try {
        return TakeBody(*t, data, size * count);
    } catch (...) {
        t->outOfMemory = true;
        return 0;
    }
}

// The first piece of a resumed request's answer says what becomes of the part already held.
bool CurlWorker::StartResumedBody(Transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code == 206) {
        if (t.rangeStart != static_cast<std::int64_t>(t.resumeFrom)) {
            t.writeError = "the answer for " + t.curlUrl + " continues at byte " + std::to_string(t.rangeStart) +
                           ", not " + std::to_string(t.resumeFrom);
            return false;
        }
        t.offset = t.resumeFrom;
        return true;
    }
    if (code == 200) {  // the whole body after all: the file starts over
        if (::ftruncate(t.fd.Get(), 0) != 0 || ::lseek(t.fd.Get(), 0, SEEK_SET) < 0) {
            t.writeError = "cannot write file " + t.path + ": " + ErrnoText(errno);
            return false;
        }
        return true;
    }
    t.discardBody = true;  // an error answer: the part held stays as it was
    return true;
}

bool CurlWorker::StartBody(Transfer& t) {
    t.bodyStarted = true;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.errorAnswer = code >= 400;
    if (t.resumeFrom > 0 && !StartResumedBody(t)) return false;
    // A file body is hashed from the file as it is written, a part held before included, so the
    // digest covers the whole file; a body in memory is hashed once it is whole.
    if (t.digest && t.target == BodyTarget::File && !t.discardBody) {
        try {  // also called outside curl's callbacks: nothing may leave the worker's loop
            t.hasher = std::make_unique<BodyHasher>(t.fd.Get(), t.offset, t.path);
        } catch (...) {
            t.outOfMemory = true;
            return false;
        }
    }
    return true;
}

std::size_t CurlWorker::TakeBody(Transfer& transfer, char* data, std::size_t n) {
    Transfer* t = &transfer;
    if (t->cancelled) return 0;  // stops a long local file read at once
    if (t->stallSeconds > 0) t->lastArrival = std::chrono::steady_clock::now();
    if (!t->bodyStarted && !StartBody(*t)) return 0;
    if (t->discardBody) {
        t->received += n;
        return t->OverLimit(t->received) ? 0 : n;
    }
    if (t->expected < 0) {  // the first piece: refused on its announced length before any of it is kept
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
            // An encoded answer announces its encoded length; the decoded body is held to the
            // limit as it arrives.
            if (!t->encodedAnswer && t->OverLimit(t->offset + static_cast<std::uint64_t>(length))) return 0;
            t->expected = length;
            // One allocation for a body whose length is announced; a server's figure is only
            // trusted so far, the rest grows as it comes.
            if (t->target != BodyTarget::File) t->body.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, kMaxReserve)));
        }
    }
    if (t->OverLimit(t->offset + t->received + n)) return 0;
    if (t->notifyAnswer && !t->answerPosted) {
        // Posted ahead of this body's progress and outcome, so the owner hears of the answer first.
        t->answerPosted = true;
        WebAnswer answer;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &answer.code);
        answer.validator = !t->etag.empty() ? t->etag : t->lastModified;
        answer.encoded = t->encodedAnswer;
        answer.offset = t->offset;
        answer.length = t->expected;
        World::Get().Post([self = t->shared_from_this(), answer = std::move(answer)] { DeliverAnswer(self, answer); });
    }
    if (t->target == BodyTarget::File) {
        const char* p = data;
        std::size_t left = n;
        while (left > 0) {
            ssize_t w = ::write(t->fd.Get(), p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                t->writeError = "cannot write file " + t->path + ": " + ErrnoText(errno);
                return 0;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    if (t->target != BodyTarget::File) t->body.insert(t->body.end(), data, data + n);
    t->received += n;
    if (t->hasher) t->hasher->Written(t->offset + t->received);
    if (t->compressed) {
        curl_off_t wire = 0;
        if (curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &wire) == CURLE_OK && wire >= 0) t->wireBytes = wire;
    }
    // At most one progress update waits for the main thread; it reads the latest counts.
    if (!t->progressPending.exchange(true))
        World::Get().Post([self = t->shared_from_this()] { DeliverProgress(self); });
    return n;
}

int CurlWorker::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (t->stallSeconds > 0 && now - t->lastArrival >= std::chrono::seconds(t->stallSeconds)) {
        t->stalled = true;
        return 1;  // ends the transfer
    }
    if (t->budgetSeconds > 0) {
        double budget = t->budgetSeconds;
        if (t->budgetBytesPerSecond > 0) budget += double(t->received) / double(t->budgetBytesPerSecond);
        if (std::chrono::duration<double>(now - t->started).count() > budget) {
            t->overBudget = true;
            return 1;
        }
    }
    return 0;
}

std::size_t CurlWorker::OnHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->stallSeconds > 0) t->lastArrival = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // The last status line wins: redirects bring one each.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        t->encodedAnswer = false;
        t->rangeStart = -1;
        try {
            t->etag.clear();
            t->lastModified.clear();
            t->retryAfter.clear();
            t->statusLine.assign(line);
        } catch (...) {
            t->outOfMemory = true;
            return 0;
        }
    } else if (HeaderValue(line, "etag:")) {
        return KeepHeader(*t, t->etag, line) ? n : 0;
    } else if (HeaderValue(line, "last-modified:")) {
        return KeepHeader(*t, t->lastModified, line) ? n : 0;
    } else if (HeaderValue(line, "retry-after:")) {
        return KeepHeader(*t, t->retryAfter, line) ? n : 0;
    } else if (HeaderValue(line, "content-range:")) {
        // "bytes N-M/SIZE": only where it starts matters.
        if (line.starts_with("bytes ")) {
            std::int64_t start = 0;
            std::size_t i = 6;
            for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && start < (std::int64_t(1) << 56); ++i)
                start = start * 10 + (line[i] - '0');
            if (i > 6 && i < line.size() && line[i] == '-') t->rangeStart = start;
        }
    } else if (line.size() > 17 && strncasecmp(line.data(), "content-encoding:", 17) == 0) {
        // Noted whether asked for or not: bytes sent coded unasked are not the file's either.
        line.remove_prefix(17);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        t->encodedAnswer = !(line.size() >= 8 && strncasecmp(line.data(), "identity", 8) == 0);
    }
    return n;
}

}  // namespace engine::net_detail
