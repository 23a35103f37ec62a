#include "LoopbackServer.h"

#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {
constexpr std::size_t kChunk = 64 * 1024;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}
}  // namespace

struct LoopbackServer::Impl {
    struct Route {
        Reply reply;
        std::string filePath;  // set: stream this file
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

    // Sleeps, but wakes early when the server shuts down; false when it does.
    bool Pause(int ms) {
        std::unique_lock lock(mutex);
        return !stopCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    }

    void Handle(const httplib::Request& req, httplib::Response& res) {
        Route route;
        bool found = false;
        {
            std::lock_guard lock(mutex);
            counts[req.path]++;
            requested.push_back(req.path);
            auto& h = lastHeaders[req.path];
            h.clear();
            for (const auto& [k, v] : req.headers) h[Lower(k)] = v;
            if (auto it = routes.find(req.path); it != routes.end()) {
                route = it->second;
                found = true;
            }
        }
        if (!found) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        const Reply& r = route.reply;
        if (r.stallMs > 0 && !Pause(r.stallMs)) return;
        res.status = r.status;
        for (const auto& [k, v] : r.headers) res.set_header(k, v);

        if (!route.filePath.empty()) {
            auto in = std::make_shared<std::ifstream>(route.filePath, std::ios::binary);
            in->seekg(0, std::ios::end);
            const auto size = static_cast<std::size_t>(in->tellg());
            in->seekg(0);
            res.set_content_provider(size, "application/octet-stream",
                [in, buf = std::make_shared<std::vector<char>>(kChunk)](std::size_t, std::size_t length,
                                                                        httplib::DataSink& sink) {
                    const auto n = static_cast<std::size_t>(std::min(length, kChunk));
                    in->read(buf->data(), static_cast<std::streamsize>(n));
                    const auto got = static_cast<std::size_t>(in->gcount());
                    return got > 0 && sink.write(buf->data(), got);
                });
            return;
        }

        if (r.body.empty()) {
            // A provider of zero bytes goes out with neither a length nor chunks, and the client
            // then waits for a close that keep-alive never sends.
            res.set_content("", r.headers.count("Content-Type") ? res.get_header_value("Content-Type") : "text/plain");
            return;
        }
        auto body = std::make_shared<std::string>(r.body);
        const long cut = r.cutAfter;
        const int delay = r.chunkDelayMs;
        const std::size_t chunk = r.chunkBytes > 0 ? r.chunkBytes : kChunk;
        const bool contentType = r.headers.count("Content-Type") > 0;
        res.set_content_provider(body->size(), contentType ? "" : "application/octet-stream",
            [this, body, cut, delay, chunk](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::size_t n = std::min(length, chunk);
                if (cut >= 0) {
                    if (offset >= static_cast<std::size_t>(cut)) return false;  // drop the connection
                    n = std::min(n, static_cast<std::size_t>(cut) - offset);
                }
                if (delay > 0 && offset > 0 && !Pause(delay)) return false;
                return sink.write(body->data() + offset, n);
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
    impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); });
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("loopback server: cannot bind");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(mImpl->mutex);
        mImpl->stopping = true;
    }
    mImpl->stopCv.notify_all();
    mImpl->server.stop();
    if (mImpl->thread.joinable()) mImpl->thread.join();
}

int LoopbackServer::Port() const { return mImpl->port; }
std::string LoopbackServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(mImpl->port); }

void LoopbackServer::Serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mImpl->mutex);
    mImpl->routes[path] = Impl::Route{std::move(reply), {}};
}

void LoopbackServer::ServeText(const std::string& path, std::string body, int status) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers["Content-Type"] = "text/plain; charset=utf-8";
    Serve(path, std::move(r));
}

void LoopbackServer::ServeFile(const std::string& path, std::string filePath) {
    std::lock_guard lock(mImpl->mutex);
    mImpl->routes[path] = Impl::Route{Reply{}, std::move(filePath)};
}

void LoopbackServer::Remove(const std::string& path) {
    std::lock_guard lock(mImpl->mutex);
    mImpl->routes.erase(path);
}

int LoopbackServer::RequestCount(const std::string& path) const {
    std::lock_guard lock(mImpl->mutex);
    auto it = mImpl->counts.find(path);
    return it == mImpl->counts.end() ? 0 : it->second;
}

std::map<std::string, std::string> LoopbackServer::LastHeaders(const std::string& path) const {
    std::lock_guard lock(mImpl->mutex);
    auto it = mImpl->lastHeaders.find(path);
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
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace testing_support
