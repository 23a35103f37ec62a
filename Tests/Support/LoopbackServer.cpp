#include "LoopbackServer.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "MainScripts/Update/Precompression.h"

namespace testing_support {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
using Clock = std::chrono::steady_clock;

std::string Lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7f may have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// The codings an Accept-Encoding header accepts (those without "q=0"), in lower case.
std::vector<std::string> AcceptedCodings(const std::string& header) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // The bound includes header.size() so that an empty last item ends the loop normally; empty
    // items are dropped below. For "gzip, zstd;q=0" the first pass keeps gzip, the second reads
    // the weight 0 and leaves zstd out.
    while (at <= header.size()) {
        std::size_t comma = header.find(',', at);
        if (comma == std::string::npos) comma = header.size();
        std::string item = Lower(Trim(std::string_view(header).substr(at, comma - at)));
        at = comma + 1;
        const std::size_t semi = item.find(';');
        // Without a semicolon semi is npos, and substr then takes the whole item.
        const std::string coding = Trim(std::string_view(item).substr(0, semi));
        bool refused = false;
        if (semi != std::string::npos) {
            std::string params = item.substr(semi + 1);
            params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
            if (params.rfind("q=", 0) == 0) refused = std::strtod(params.c_str() + 2, nullptr) <= 0;
        }
        if (!coding.empty() && !refused) out.push_back(coding);
    }
    return out;
}

// One range from "bytes=N-" or "bytes=N-M"; nullopt for anything else (which is then ignored).
struct ByteRange {
    std::uint64_t first = 0;
    // Inclusive, as in the header; empty for "bytes=N-", which runs to the end of the body.
    std::optional<std::uint64_t> last;
};
std::optional<ByteRange> ParseRange(const std::string& header) {
    const std::string value = Trim(header);
    if (value.rfind("bytes=", 0) != 0) return std::nullopt;
    const std::string byteRange = value.substr(6);
    const std::size_t dash = byteRange.find('-');
    // A dash in front ("bytes=-500", the last 500 bytes) and lists of ranges are not supported;
    // the caller then sends the full body.
    if (dash == std::string::npos || dash == 0 || byteRange.find(',') != std::string::npos) return std::nullopt;
    auto number = [](const std::string& digits) -> std::optional<std::uint64_t> {
        // Eighteen digits always fit in 64 bits, so stoull cannot throw for overflow, and the
        // digit check rules out signs and blanks that it would accept.
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoull(digits);
    };
    ByteRange r;
    const auto first = number(byteRange.substr(0, dash));
    if (!first) return std::nullopt;
    r.first = *first;
    if (dash + 1 < byteRange.size()) {
        r.last = number(byteRange.substr(dash + 1));
        // A reversed range such as "bytes=5-3" is dropped too, which keeps last - first from
        // wrapping in Handle.
        if (!r.last || *r.last < r.first) return std::nullopt;
    }
    return r;
}

// An encoded representation has a validator of its own.
std::string EncodedETag(const std::string& etag, const std::string& coding) {
    if (etag.empty()) return etag;
    // The suffix goes inside the closing quote: "abc" with its quotes becomes "abc-gzip" with its
    // quotes, still a valid tag.
    if (etag.size() >= 2 && etag.back() == '"') return etag.substr(0, etag.size() - 1) + "-" + coding + "\"";
    return etag + "-" + coding;
}

std::string HttpDate(std::time_t t) {
    char buf[64];
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // GMT is fixed text, which holds because gmtime_r fills tm in UTC.
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Where a body's bytes come from: memory, or a file read at any offset.
struct Source {
    // Either bytes or fd is set; with neither, ok() is false and there is nothing to read.
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<int> fd;  // closed with the last holder
    std::uint64_t size = 0;

    static Source File(const std::string& path) {
        Source s;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return s;
        struct stat st {};
        ::fstat(fd, &st);
        // Copies of a Source share this one descriptor. The copy inside the content provider keeps
        // it open after Handle has returned, while the body is still being sent.
        s.fd = std::shared_ptr<int>(new int(fd), [](int* p) { ::close(*p); delete p; });
        s.size = static_cast<std::uint64_t>(st.st_size);
        return s;
    }
    bool ok() const { return bytes || fd; }
    // The memory branch checks no bounds: the caller must keep offset + n within size.
    std::size_t Read(std::uint64_t offset, std::size_t n, char* out) const {
        if (bytes) {
            std::memcpy(out, bytes->data() + offset, n);
            return n;
        }
        // pread takes its own offset and leaves the file position alone. An error and the end of
        // the file both come back as 0, which makes the provider end the answer.
        const ssize_t got = ::pread(*fd, out, n, static_cast<off_t>(offset));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
};
}  // namespace

struct LoopbackServer::Impl {
    struct Route {
        Reply reply;
        std::string filePath;  // set: stream this file
        // The body in each encoding of the reply, made once.
        std::map<std::string, std::shared_ptr<const std::string>> encoded;
        // Shared, so an answer still being sent keeps its bytes when the path is served anew or
        // removed.
        std::shared_ptr<const std::string> body;
        // Requests answered since this route was set; Handle compares it with cutAnswers.
        int answers = 0;
    };

    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopCv;
    bool stopping = false;
    std::map<std::string, Route> routes;
    std::map<std::string, int> counts;
    std::map<std::string, std::map<std::string, std::string>> lastHeaders;
    std::vector<std::string> requested;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> times;

    // Sleeps, but wakes early when the server shuts down; false when it does.
    bool Pause(int ms) { return PauseUntil(Clock::now() + std::chrono::milliseconds(ms)); }
    bool PauseUntil(Clock::time_point when) {
        std::unique_lock lock(mutex);
        // wait_until returns the predicate's value, so stopping gives false and a passed deadline
        // gives true. A deadline already in the past returns without sleeping.
        return !stopCv.wait_until(lock, when, [&] { return stopping; });
    }

    void Handle(const httplib::Request& req, httplib::Response& res) {
        Route route;
        bool found = false;
        int answer = 0;
        {
            std::lock_guard lock(mutex);
            counts[req.path]++;
            requested.push_back(req.path);
            times[req.path].push_back(std::chrono::steady_clock::now());
            auto& h = lastHeaders[req.path];
            h.clear();
            for (const auto& [k, v] : req.headers) h[Lower(k)] = v;
            if (auto it = routes.find(req.path); it != routes.end()) {
                answer = it->second.answers++;
                route = it->second;
                found = true;
            }
        }
        // Ranges and encodings are this server's to answer: the library would otherwise cut
        // any answer to the range (keeping our status) and compress text on its own. The request
        // object is the server's own, handed to us read-only.
        const std::string acceptEncoding = req.get_header_value("Accept-Encoding");
        auto& own = const_cast<httplib::Request&>(req);
        own.ranges.clear();
        own.headers.erase("Accept-Encoding");
        if (!found) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        const Reply& r = route.reply;
        if (r.stallMs > 0 && !Pause(r.stallMs)) return;
        if (r.rangeStatus != 0 && req.has_header("Range")) {
            res.status = r.rangeStatus;
            res.set_content("no ranges here", "text/plain");
            return;
        }
        res.status = r.status;
        for (const auto& [k, v] : r.headers) res.set_header(k, v);

        Source source;
        std::string etag = r.etag, lastModified = r.lastModified;
        if (!route.filePath.empty()) {
            source = Source::File(route.filePath);
            if (!source.ok()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            struct stat st {};
            if (::stat(route.filePath.c_str(), &st) == 0) {
                char tag[64];
                std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtime),
                              static_cast<unsigned long long>(st.st_size));
                if (etag.empty()) etag = tag;
                if (lastModified.empty()) lastModified = HttpDate(st.st_mtime);
            }
        } else {
            source.bytes = route.body;
            source.size = route.body ? route.body->size() : 0;
        }

        if (!r.encodings.empty()) {
            res.set_header("Vary", "Accept-Encoding");
            const auto accepted = AcceptedCodings(acceptEncoding);
            for (const std::string& coding : r.encodings) {
                if (std::find(accepted.begin(), accepted.end(), coding) == accepted.end()) continue;
                Source encoded;
                if (!route.filePath.empty()) {
                    encoded = Source::File(route.filePath + (coding == "gzip" ? ".gz" : ".zst"));
                } else if (auto it = route.encoded.find(coding); it != route.encoded.end()) {
                    encoded.bytes = it->second;
                    encoded.size = it->second->size();
                }
                if (!encoded.ok()) continue;
                source = encoded;
                res.set_header("Content-Encoding", coding);
                etag = EncodedETag(etag, coding);
                break;
            }
        }
        if (!etag.empty()) res.set_header("ETag", etag);
        if (!lastModified.empty()) res.set_header("Last-Modified", lastModified);

        std::uint64_t first = 0, length = source.size;
        if (r.status == 200 && r.ranges && source.ok()) {
            res.set_header("Accept-Ranges", "bytes");
            auto range = ParseRange(req.get_header_value("Range"));
            if (range && req.has_header("If-Range")) {
                // A weak tag never matches; a date matches only the exact Last-Modified.
                const std::string cond = Trim(req.get_header_value("If-Range"));
                const bool isTag = !cond.empty() && (cond.front() == '"' || cond.rfind("W/", 0) == 0);
                const bool holds = isTag ? (cond.front() == '"' && cond == etag) : (!lastModified.empty() && cond == lastModified);
                if (!holds) range.reset();
            }
            if (range) {
                if (range->first >= source.size) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(source.size));
                    res.set_content("", "text/plain");
                    return;
                }
                const std::uint64_t last = std::min(range->last.value_or(source.size - 1), source.size - 1);
                first = range->first;
                length = last - first + 1;
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(source.size));
            }
        }

        if (!source.ok() || length == 0) {
            // A provider of zero bytes goes out with neither a length nor chunks, and the client
            // then waits for a close that keep-alive never sends.
            res.set_content("", r.headers.count("Content-Type") ? res.get_header_value("Content-Type") : "text/plain");
            return;
        }
        const long cut = r.cutAnswers < 0 || answer < r.cutAnswers ? r.cutAfter : -1;
        const int delay = r.chunkDelayMs;
        const long rate = r.bytesPerSecond;
        const long pauseAfter = r.pauseAfter;
        const int pauseMs = r.pauseMs;
        const auto sendWhen = r.sendWhen;
        // Paced in pieces of about a twentieth of a second (or of the asked size: a small body
        // sent slowly).
        const std::size_t chunk = r.chunkBytes > 0 ? r.chunkBytes : kChunk;
        const std::size_t piece = rate > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(rate / 20), 512, chunk) : chunk;
        const bool contentType = r.headers.count("Content-Type") > 0;
        auto started = std::make_shared<std::optional<Clock::time_point>>();
        auto buffer = std::make_shared<std::vector<char>>(piece);
        res.set_content_provider(length, contentType ? "" : "application/octet-stream",
            [this, source, first, cut, delay, rate, piece, started, buffer, pauseAfter, pauseMs, sendWhen,
             paused = std::make_shared<bool>(false)](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                std::size_t n = std::min(want, piece);
                if (cut >= 0) {
                    if (offset >= static_cast<std::size_t>(cut)) return false;  // drop the connection
                    n = std::min(n, static_cast<std::size_t>(cut) - offset);
                }
                if (pauseAfter >= 0) {
                    if (offset >= static_cast<std::size_t>(pauseAfter) && !*paused) {
                        *paused = true;
                        if (!Pause(pauseMs)) return false;
                    }
                    if (!*paused) n = std::min(n, static_cast<std::size_t>(pauseAfter) - offset);
                }
                if (delay > 0 && offset > 0 && !Pause(delay)) return false;
                while (sendWhen && !sendWhen(offset))
                    if (!Pause(5)) return false;
                if (rate > 0) {
                    if (!*started) *started = Clock::now();
                    const auto due = **started + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(double(offset) / double(rate)));
                    if (!PauseUntil(due)) return false;
                }
                const std::size_t got = source.Read(first + offset, n, buffer->data());
                return got > 0 && sink.write(buffer->data(), got);
            });
    }
};

LoopbackServer::LoopbackServer() : mImpl(std::make_unique<Impl>()) {
    auto* impl = mImpl.get();
    impl->server.set_keep_alive_max_count(100);
    // As content servers do: a small body is not held back behind its headers until the client
    // acknowledges them (tens of milliseconds on a reused connection).
    impl->server.set_tcp_nodelay(true);
    // Clients keep connections open; shutting down waits out this idle time for each of them.
    impl->server.set_keep_alive_timeout(1);
    // The pattern matches any path, so routes can be added and removed while the server runs
    // without touching the library's own table.
    impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); });
    // Bound before the thread starts, so the port is known when the constructor returns.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("loopback server: cannot bind");
    // The wait below holds the constructor until the server runs, so a test can send requests
    // right away.
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
    {
        // Set under the lock, so a handler that has just checked the flag and is about to sleep
        // cannot miss the notification.
        std::lock_guard lock(mImpl->mutex);
        mImpl->stopping = true;
    }
    // Paused handlers are woken before the join, which would otherwise last as long as their
    // pauses.
    mImpl->stopCv.notify_all();
    mImpl->server.stop();
    if (mImpl->thread.joinable()) mImpl->thread.join();
}

int LoopbackServer::Port() const { return mImpl->port; }
std::string LoopbackServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(mImpl->port); }

void LoopbackServer::Serve(const std::string& path, Reply reply) {
    Impl::Route route;
    route.body = std::make_shared<const std::string>(reply.body);
    for (const std::string& coding : reply.encodings) {
        const auto* data = reply.body.data();
        auto packed = coding == "gzip"   ? hotshell::GzipBytes(data, reply.body.size(), 6)
                      : coding == "zstd" ? hotshell::ZstdBytes(data, reply.body.size(), 3)
                                         : std::nullopt;
        // An unknown coding and a failed compression both end here, before the route table is
        // touched, so an earlier route for the path stays in force.
        if (!packed) throw std::invalid_argument("loopback server: cannot encode a body as " + coding);
        route.encoded[coding] = std::make_shared<const std::string>(packed->begin(), packed->end());
    }
    route.reply = std::move(reply);
    // Taken only now, so compressing a large body does not hold up requests.
    std::lock_guard lock(mImpl->mutex);
    // Replaces the whole route, which starts its answer count at 0 again; RequestCount goes on
    // counting across replacements.
    mImpl->routes[path] = std::move(route);
}

void LoopbackServer::ServeText(const std::string& path, std::string body, int status) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers["Content-Type"] = "text/plain; charset=utf-8";
    Serve(path, std::move(r));
}

void LoopbackServer::ServeFile(const std::string& path, std::string filePath) {
    ServeFile(path, std::move(filePath), Reply{});
}

void LoopbackServer::ServeFile(const std::string& path, std::string filePath, Reply options) {
    // Ranges are answered only with status 200, so the caller's status is overridden. The file is
    // not opened here and may be created later.
    options.status = 200;
    options.body.clear();
    Impl::Route route;
    route.reply = std::move(options);
    route.filePath = std::move(filePath);
    std::lock_guard lock(mImpl->mutex);
    mImpl->routes[path] = std::move(route);
}

void LoopbackServer::Remove(const std::string& path) {
    std::lock_guard lock(mImpl->mutex);
    // Later requests get 404, while the records of earlier ones stay.
    mImpl->routes.erase(path);
}

int LoopbackServer::RequestCount(const std::string& path) const {
    std::lock_guard lock(mImpl->mutex);
    auto it = mImpl->counts.find(path);
    return it == mImpl->counts.end() ? 0 : it->second;
}

std::vector<std::chrono::steady_clock::time_point> LoopbackServer::RequestTimes(const std::string& path) const {
    std::lock_guard lock(mImpl->mutex);
    auto it = mImpl->times.find(path);
    return it == mImpl->times.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

std::map<std::string, std::string> LoopbackServer::LastHeaders(const std::string& path) const {
    std::lock_guard lock(mImpl->mutex);
    auto it = mImpl->lastHeaders.find(path);
    // Header names are in lower case, as Handle stored them, so look up "range", not "Range". Only
    // the latest request for the path is kept.
    return it == mImpl->lastHeaders.end() ? std::map<std::string, std::string>{} : it->second;
}

std::vector<std::string> LoopbackServer::RequestedPaths() const {
    std::lock_guard lock(mImpl->mutex);
    return mImpl->requested;
}

int UnusedPort() {
    // Bind a port, then close it: nobody listens there afterwards.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname then reads back which one it chose.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace testing_support
