#include "Engine/Net/WebRequest.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "Engine/Core/World.h"
#include "Engine/Net/PngDecoder.h"
#include "Engine/UI/Texture.h"

namespace engine {
namespace net_detail {

std::atomic<std::size_t> gActiveTransfers{0};
constexpr long kBufferSize = 512 * 1024;  // fewer, larger writes; still far from holding a body
constexpr const char* kAborted = "Request aborted";
constexpr curl_off_t kMaxReserve = 64 << 20;

// A thread under a name of ours, as profilers and debuggers show it.
template <class F>
std::thread NamedThread(const char* name, F run) {
    return std::thread([name, run = std::move(run)]() mutable {
        pthread_setname_np(pthread_self(), name);
        run();
    });
}

// Hashes a body on a thread of its own while the worker goes on receiving. The worker hands over
// copies of the pieces; when too much waits unhashed it pauses, so memory stays bounded.
class BodyHasher {
public:
    BodyHasher() = default;
    ~BodyHasher() {
        {
            std::lock_guard lock(mMutex);
            mClosed = mDropped = true;
        }
        mChanged.notify_all();
        if (mThread.joinable()) mThread.join();
    }
    BodyHasher(const BodyHasher&) = delete;
    BodyHasher& operator=(const BodyHasher&) = delete;

    void Feed(const char* data, std::size_t size) {
        // The thread starts with the first piece: a transfer that never gets a body costs none.
        if (!mThread.joinable()) {
            mThread = NamedThread("hotshell-digest", [this] { Run(); });
        }
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mQueued < kMaxQueued || mDropped; });
        std::vector<std::uint8_t> piece;
        if (!mSpare.empty()) {
            piece = std::move(mSpare.back());
            mSpare.pop_back();
        }
        piece.assign(data, data + size);
        mQueued += size;
        mPieces.push_back(std::move(piece));
        lock.unlock();
        mChanged.notify_all();
    }

    // Waits for the last piece to be hashed.
    Sha256Digest Finish() {
        {
            std::lock_guard lock(mMutex);
            mClosed = true;
        }
        mChanged.notify_all();
        if (mThread.joinable()) mThread.join();
        return mSha.Final();
    }

private:
    static constexpr std::size_t kMaxQueued = 8u << 20;

    void Run() {
        std::unique_lock lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [&] { return !mPieces.empty() || mClosed; });
            if (mDropped || (mPieces.empty() && mClosed)) return;
            auto piece = std::move(mPieces.front());
            mPieces.pop_front();
            lock.unlock();
            mSha.Update(piece.data(), piece.size());
            lock.lock();
            mQueued -= piece.size();
            mSpare.push_back(std::move(piece));
            mChanged.notify_all();
        }
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::vector<std::uint8_t>> mPieces;
    std::vector<std::vector<std::uint8_t>> mSpare;
    std::size_t mQueued = 0;
    bool mClosed = false;
    bool mDropped = false;  // nobody wants the digest any more
    Sha256 mSha;
    std::thread mThread;
};

// Everything the worker needs about one transfer. The main thread hands it over whole and later
// touches only the atomics; the rest belongs to the worker until the outcome is posted.
struct Transfer : std::enable_shared_from_this<Transfer> {
    std::string curlUrl;
    bool isFile = false;
    std::string localPath;  // the file a local location names, as given
    std::vector<std::string> headers;
    long timeout = 0;
    bool digest = false;
    BodyTarget target = BodyTarget::Memory;
    std::string path;
    std::weak_ptr<WebRequest::Impl> owner;

    // A local file whose body goes to memory: read by the local readers, not by curl.
    bool ReadsLocally() const noexcept { return isFile && !localPath.empty() && target != BodyTarget::File; }

    std::atomic<bool> cancelled{false};
    std::atomic<bool> progressPending{false};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::int64_t> expected{-1};

    // Worker only.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    int fd = -1;
    std::unique_ptr<BodyHasher> hasher;
    std::vector<std::uint8_t> body;
    std::string statusLine;
    std::string writeError;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// The finished result, moved to the main thread in one piece.
struct Outcome {
    WebRequestResult result = WebRequestResult::Success;
    std::string error;
    long code = 0;
    std::uint64_t bytes = 0;
    std::int64_t expected = -1;
    std::vector<std::uint8_t> body;
    std::optional<Sha256Digest> digest;
    DecodedImage image;
};

bool StartsWithScheme(const std::string& url, std::string* scheme) {
    auto sep = url.find("://");
    if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (std::size_t i = 1; i < sep; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    if (scheme) {
        *scheme = url.substr(0, sep);
        std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return true;
}

// Local paths stand in locations as they are, spaces, '%' and '#' included; curl's file reader
// decodes percent escapes, so everything but plain characters is escaped on the way in.
std::string FileUrl(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string absolute = std::filesystem::absolute(path).string();
    std::string out = "file://";
    for (unsigned char c : absolute) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The location as curl takes it, and whether it names a local file.
std::string CurlUrl(const std::string& url, bool& isFile, std::string& localPath) {
    std::string scheme;
    if (!StartsWithScheme(url, &scheme)) {
        isFile = true;
        localPath = url;
        return FileUrl(url);
    }
    isFile = scheme == "file";
    if (!isFile) return url;
    std::string rest = url.substr(7);
    if (rest.starts_with("localhost/")) rest.erase(0, 9);
    // Anything but an absolute path (a host name) goes to curl as written, which refuses it.
    if (!rest.starts_with("/")) return url;
    localPath = rest;
    return FileUrl(rest);
}

}  // namespace net_detail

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
    std::map<std::string, std::string> headers;
    int timeout = 0;
    bool digest = false;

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

    std::vector<Wakeup> waiters;
    std::shared_ptr<Transfer> transfer;  // set while the worker runs it

    void Finish(WebRequestResult r, std::string why) {
        result = r;
        error = std::move(why);
        done = true;
        transfer.reset();
        auto woken = std::move(waiters);
        waiters.clear();
        for (auto& w : woken) w.Fire();
    }

    static void Progress(const std::shared_ptr<Transfer>& t);
    static void Deliver(const std::shared_ptr<Transfer>& t, Outcome& out);
};

namespace net_detail {
namespace {

class WebWorker {
public:
    WebWorker() {
        World::Get();  // outlives the worker, which posts to it until it stops
        curl_global_init(CURL_GLOBAL_DEFAULT);
        mMulti = curl_multi_init();
        mThread = NamedThread("hotshell-web", [this] { Run(); });
        sAlive = this;
    }

    // Runs at process exit: stop the thread, then free what it still held.
    ~WebWorker() {
        mStop = true;
        curl_multi_wakeup(mMulti);
        mThread.join();
        {
            std::lock_guard lock(mLocalMutex);
            mLocalQueue.clear();
        }
        mLocalReady.notify_all();
        for (auto& r : mReaders) r.join();
        for (auto& t : mActive) Release(*t);
        mActive.clear();
        mIncoming.clear();
        curl_multi_cleanup(mMulti);
        curl_global_cleanup();
        sAlive = nullptr;
    }

    static WebWorker& Get() {
        static WebWorker worker;
        return worker;
    }
    // The worker if it has been started and not yet torn down.
    static WebWorker* IfRunning() noexcept { return sAlive; }

    void Submit(std::shared_ptr<Transfer> t) {
        ++gActiveTransfers;
        {
            std::lock_guard lock(mMutex);
            mIncoming.push_back(std::move(t));
        }
        curl_multi_wakeup(mMulti);
    }
    void Wake() { curl_multi_wakeup(mMulti); }

private:
    static inline WebWorker* sAlive = nullptr;

    void Run() {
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
                Complete(t, rc);
            }
            if (mStop) break;
            curl_multi_poll(mMulti, nullptr, 0, 1000, nullptr);
        }
    }

    void Begin(std::shared_ptr<Transfer> t) {
        if (t->cancelled) {
            --gActiveTransfers;
            return;
        }
        if (t->ReadsLocally()) {
            QueueLocalRead(std::move(t));
            return;
        }
        if (t->target == BodyTarget::File) {
            // Created or truncated now; the folder must exist already.
            t->fd = ::open(t->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (t->fd < 0) {
                t->writeError = "cannot create file " + t->path + ": " + std::strerror(errno);
                Complete(t, CURLE_WRITE_ERROR);
                return;
            }
        }
        if (t->digest) t->hasher = std::make_unique<BodyHasher>();
        CURL* e = t->easy = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, t->curlUrl.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
        // A server must never steer a request to a local file.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT, t->timeout);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WebWorker::OnBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &WebWorker::OnHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        for (const auto& h : t->headers) t->headerList = curl_slist_append(t->headerList, h.c_str());
        if (t->headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
        curl_multi_add_handle(mMulti, e);
        mActive.push_back(std::move(t));
    }

    // Local files read into memory go to a few reader threads of their own: several packaged
    // modules are then read side by side, and a large one never holds up the HTTP transfers.
    void QueueLocalRead(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mLocalMutex);
            mLocalQueue.push_back(std::move(t));
            // All readers start with the first read, so what they cost is paid once, up front.
            const std::size_t readers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kLocalReaders);
            while (mReaders.size() < readers) {
                mReaders.push_back(NamedThread("hotshell-read", [this] { ReadLocalFiles(); }));
            }
        }
        mLocalReady.notify_one();
    }

    void ReadLocalFiles() {
        std::unique_lock lock(mLocalMutex);
        for (;;) {
            mLocalReady.wait(lock, [&] { return mStop || !mLocalQueue.empty(); });
            if (mStop) return;
            auto t = std::move(mLocalQueue.front());
            mLocalQueue.pop_front();
            lock.unlock();
            ReadLocal(t);
            t.reset();
            lock.lock();
        }
    }

    // A local file read into memory: one read straight into a buffer of the file's size, which is
    // what packaged code and pictures need at start-up, instead of curl's pieces and copies.
    void ReadLocal(const std::shared_ptr<Transfer>& t) {
        if (t->cancelled) {  // released while it waited for a reader
            Complete(t, CURLE_ABORTED_BY_CALLBACK);
            return;
        }
        const int fd = ::open(t->localPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            Complete(t, CURLE_FILE_COULDNT_READ_FILE);
            return;
        }
        constexpr std::size_t kPiece = 4u << 20;  // a cancel is seen between pieces
        t->expected = st.st_size;
        bool ok = true;
        try {
            t->body.resize(static_cast<std::size_t>(st.st_size));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        std::size_t done = 0;
        while (ok && done < t->body.size() && !t->cancelled) {
            const ssize_t n = ::read(fd, t->body.data() + done, std::min(kPiece, t->body.size() - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a file that shrank while read ends where it ends
            done += static_cast<std::size_t>(n);
            t->received = done;
        }
        ::close(fd);
        t->body.resize(done);
        if (!ok) {
            std::snprintf(t->errorBuffer, sizeof t->errorBuffer, "Out of memory reading %s", t->localPath.c_str());
            Complete(t, CURLE_OUT_OF_MEMORY);
            return;
        }
        Complete(t, CURLE_OK);
    }

    void DropCancelled() {
        auto cancelled = std::stable_partition(mActive.begin(), mActive.end(), [](auto& t) { return !t->cancelled; });
        for (auto it = cancelled; it != mActive.end(); ++it) {
            Release(**it);
            --gActiveTransfers;
        }
        mActive.erase(cancelled, mActive.end());
    }

    void Release(Transfer& t) {
        if (t.easy) {
            curl_multi_remove_handle(mMulti, t.easy);
            curl_easy_cleanup(t.easy);
            t.easy = nullptr;
        }
        curl_slist_free_all(std::exchange(t.headerList, nullptr));
        if (t.fd >= 0) ::close(std::exchange(t.fd, -1));
        t.hasher.reset();
    }

    void Complete(const std::shared_ptr<Transfer>& t, CURLcode rc) {
        auto out = std::make_shared<Outcome>();
        long code = 0;
        if (t->easy) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        std::optional<Sha256Digest> digest;
        if (rc == CURLE_OK && !t->cancelled) {
            if (t->hasher) digest = t->hasher->Finish();
            else if (t->digest) digest = Sha256::Of(t->body.data(), t->body.size());  // read locally
        }
        if (t->fd >= 0 && ::close(std::exchange(t->fd, -1)) != 0 && rc == CURLE_OK) {
            t->writeError = "cannot write file " + t->path + ": " + std::strerror(errno);
            rc = CURLE_WRITE_ERROR;
        }
        Release(*t);
        if (t->cancelled) {
            --gActiveTransfers;
            return;
        }

        out->bytes = t->received;
        out->expected = t->expected;
        out->code = t->isFile ? (rc == CURLE_OK ? 200 : 0) : code;
        if (rc == CURLE_WRITE_ERROR && !t->writeError.empty()) {
            out->result = WebRequestResult::DataProcessingError;
            out->error = t->writeError;
        } else if (rc == CURLE_FILE_COULDNT_READ_FILE && !t->localPath.empty()) {
            // curl names the escaped form; the caller knows the path as it gave it.
            out->result = WebRequestResult::ConnectionError;
            out->error = "Couldn't open file " + t->localPath;
        } else if (rc != CURLE_OK) {
            out->result = WebRequestResult::ConnectionError;
            out->error = t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(rc);
        } else if (!t->isFile && code >= 400) {
            out->result = WebRequestResult::ProtocolError;
            out->error = t->statusLine.empty() ? "HTTP " + std::to_string(code) : t->statusLine;
        } else if (t->target == BodyTarget::Texture) {
            std::string why;
            if (!DecodePng(t->body.data(), t->body.size(), out->image, why)) {
                out->result = WebRequestResult::DataProcessingError;
                out->error = "cannot decode picture: " + why;
            }
        }
        if (out->result == WebRequestResult::Success) out->digest = digest;
        if (!(t->target == BodyTarget::Texture && out->result == WebRequestResult::Success)) out->body = std::move(t->body);
        t->body = {};

        --gActiveTransfers;  // before the post, so a finished request is never still counted
        World::Get().Post([t, out] { WebRequest::Impl::Deliver(t, *out); });
    }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user);

    CURLM* mMulti = nullptr;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<std::shared_ptr<Transfer>> mIncoming;
    std::vector<std::shared_ptr<Transfer>> mActive;  // worker only

    static constexpr std::size_t kLocalReaders = 4;
    std::mutex mLocalMutex;
    std::condition_variable mLocalReady;
    std::deque<std::shared_ptr<Transfer>> mLocalQueue;
    std::vector<std::thread> mReaders;  // started with the first local read
};


std::size_t WebWorker::OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->cancelled) return 0;  // stops a long local file read at once
    if (t->hasher) t->hasher->Feed(data, n);
    if (t->target == BodyTarget::File) {
        const char* p = data;
        std::size_t left = n;
        while (left > 0) {
            ssize_t w = ::write(t->fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                t->writeError = "cannot write file " + t->path + ": " + std::strerror(errno);
                return 0;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    if (t->expected < 0) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
            t->expected = length;
            // One allocation for a body whose length is announced; a server's figure is only
            // trusted so far, the rest grows as it comes.
            if (t->target != BodyTarget::File) t->body.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, kMaxReserve)));
        }
    }
    if (t->target != BodyTarget::File) t->body.insert(t->body.end(), data, data + n);
    t->received += n;
    // At most one progress update waits for the main thread; it reads the latest counts.
    if (!t->progressPending.exchange(true))
        World::Get().Post([self = t->shared_from_this()] { WebRequest::Impl::Progress(self); });
    return n;
}

std::size_t WebWorker::OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // The last status line wins: redirects bring one each.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        t->statusLine.assign(line);
    }
    return n;
}

}  // namespace
}  // namespace net_detail

using net_detail::WebWorker;

void WebRequest::Impl::Progress(const std::shared_ptr<Transfer>& t) {
    t->progressPending = false;  // first, so a later chunk posts again
    auto impl = t->owner.lock();
    if (!impl || impl->transfer != t || impl->done) return;
    impl->bytes = t->received;
    const std::int64_t expected = t->expected;
    impl->progress = expected > 0 ? std::min(1.0f, static_cast<float>(double(impl->bytes) / double(expected))) : 0.0f;
}

void WebRequest::Impl::Deliver(const std::shared_ptr<Transfer>& t, Outcome& out) {
    auto impl = t->owner.lock();
    if (!impl || impl->transfer != t || impl->done) return;  // disposed meanwhile
    impl->code = out.code;
    impl->bytes = out.bytes;
    if (out.result == WebRequestResult::Success) {
        impl->progress = 1.0f;
    } else if (out.expected > 0) {
        impl->progress = std::min(1.0f, static_cast<float>(double(out.bytes) / double(out.expected)));
    }
    if (out.image.width > 0) {
        impl->texture = std::make_shared<Texture2D>(out.image.width, out.image.height, std::move(out.image.rgba));
    }
    impl->data = std::move(out.body);
    impl->bodyDigest = out.digest;
    impl->Finish(out.result, std::move(out.error));
}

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
std::shared_ptr<WebRequest> WebRequest::GetToFile(std::string url, std::string path) {
    return std::shared_ptr<WebRequest>(new WebRequest(std::move(url), BodyTarget::File, std::move(path)));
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
void WebRequest::DigestBody() {
    if (!mImpl->sent) mImpl->digest = true;
}

void WebRequest::Send() {
    Impl& impl = *mImpl;
    if (impl.sent || impl.done) return;
    impl.sent = true;
    auto t = std::make_shared<Transfer>();
    t->curlUrl = net_detail::CurlUrl(impl.url, t->isFile, t->localPath);
    for (const auto& [name, value] : impl.headers)
        t->headers.push_back(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends it empty
    t->timeout = impl.timeout;
    t->digest = impl.digest;
    t->target = impl.target;
    t->path = impl.path;
    t->owner = mImpl;
    if (t->ReadsLocally()) {
        // The buffer of a local read is made here, on the thread that later frees it: the
        // allocator then hands back memory it already holds instead of fresh pages to fault in.
        struct stat st {};
        if (::stat(t->localPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= net_detail::kMaxReserve)
            t->body.reserve(static_cast<std::size_t>(st.st_size));
    }
    impl.transfer = t;
    WebWorker::Get().Submit(std::move(t));
}

bool WebRequest::isDone() const noexcept { return mImpl->done; }
WebRequestResult WebRequest::result() const noexcept { return mImpl->result; }
const std::string& WebRequest::error() const noexcept { return mImpl->error; }
long WebRequest::responseCode() const noexcept { return mImpl->code; }
float WebRequest::downloadProgress() const noexcept { return mImpl->progress; }
std::uint64_t WebRequest::downloadedBytes() const noexcept { return mImpl->bytes; }
const std::vector<std::uint8_t>& WebRequest::data() const noexcept { return mImpl->data; }
std::string WebRequest::text() const { return std::string(mImpl->data.begin(), mImpl->data.end()); }
std::vector<std::uint8_t> WebRequest::TakeData() noexcept { return std::exchange(mImpl->data, {}); }
std::shared_ptr<Texture2D> WebRequest::texture() const noexcept { return mImpl->texture; }
const std::optional<Sha256Digest>& WebRequest::bodyDigest() const noexcept { return mImpl->bodyDigest; }

void WebRequest::Dispose() {
    Impl& impl = *mImpl;
    if (impl.transfer) {
        impl.transfer->cancelled = true;
        if (auto* worker = WebWorker::IfRunning()) worker->Wake();
    }
    // Nothing waits forever on a request that will not run any more.
    if (!impl.done) impl.Finish(WebRequestResult::ConnectionError, kAborted);
    impl.data = {};
    impl.texture.reset();
}

bool WebRequest::Awaiter::await_ready() const noexcept { return request->mImpl->done; }

void WebRequest::Awaiter::await_suspend(Routine::Handle h) {
    request->Send();  // awaiting an unsent request would otherwise never end; Send never finishes it
    request->mImpl->waiters.emplace_back().await_suspend(h);
}

}  // namespace engine
