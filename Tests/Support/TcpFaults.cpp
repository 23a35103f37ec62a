/*
 * Provides two loopback TCP servers for network tests: one answers each connection with raw text
 * from a callback, the other forwards connections to an upstream port and disturbs some of them at
 * a random point of the answer. Both listen on a port the system picks and accept on a thread of
 * their own, which polls a stop flag. The first handles its connections one after another on that
 * thread, while the proxy gives each its own worker. Destruction sets the flag, joins the threads
 * and only then closes the listening socket they use.
 */
#include "Tests/Support/TcpFaults.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

// Binding to port 0 lets the system choose a free port, which getsockname reads back into `port`.
// The socket already listens on return, so a client may connect before the accept thread runs; it
// waits in the backlog.
int Listen(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; without it SIGPIPE could end the whole test process.
bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Waits for a connection, waking every 100 ms to see whether `stop` was set; -1 once it was.
int AcceptUnlessStopped(int listenFd, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
    }
    return -1;
}

// Closes with a reset instead of a clean end.
void Reset(int fd) {
    // Lingering switched on with a time of zero makes close drop unsent data and send RST, which
    // the peer sees as a connection reset.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct ScriptedHttpServer::Impl {
    // Called on the server thread with the request line, so state it shares with the test needs
    // its own synchronisation.
    std::function<std::string(const std::string&)> answer;
    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    void Run() {
        for (;;) {
            const int fd = AcceptUnlessStopped(listenFd, stop);
            if (fd < 0) return;
            std::string head;
            char buf[4096];
            // Reads up to the blank line that ends the headers, at most about 64 KiB. Two seconds
            // without data or a closed connection end the wait early, and the callback then gets
            // whatever came, possibly an empty string.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            // The callback sees only the first line, such as "GET /a HTTP/1.1". Its result goes
            // out unchanged, so it must hold the status line and headers itself, and may be
            // malformed on purpose.
            const std::string reply = answer(head.substr(0, head.find("\r\n")));
            WriteAll(fd, reply.data(), reply.size());
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }
};

ScriptedHttpServer::ScriptedHttpServer(std::function<std::string(const std::string&)> answer)
    : mImpl(std::make_unique<Impl>()) {
    mImpl->answer = std::move(answer);
    mImpl->listenFd = Listen(mImpl->port);
    // Started last, because Run reads the callback and the listening socket without a lock.
    mImpl->thread = std::thread([impl = mImpl.get()] { impl->Run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    mImpl->stop = true;
    mImpl->thread.join();
    ::close(mImpl->listenFd);
}

int ScriptedHttpServer::Port() const { return mImpl->port; }
std::string ScriptedHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(mImpl->port); }

// ---------------------------------------------------------------------------------------------

struct FaultProxy::Impl {
    // Reset ends the connection with RST and Cut with an ordinary close; Stall pauses it once and
    // then lets the rest through.
    enum class Fault { None, Reset, Stall, Cut };

    int upstreamPort = 0;
    Plan plan;
    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    // Guards `rng`, which the workers draw from, and `workers`, which the acceptor fills.
    std::mutex mutex;
    std::mt19937 rng;
    std::vector<std::thread> workers;
    std::atomic<int> connections{0}, resets{0}, stalls{0}, cuts{0};

    // What happens to one connection, and after how many answer bytes.
    std::pair<Fault, std::size_t> Draw() {
        std::lock_guard lock(mutex);
        std::uniform_real_distribution<double> share(0, 1);
        const double r = share(rng);
        // The shares are stacked on one number from 0 to 1. With reset 0.1, stall 0.2 and cut 0.1,
        // r = 0.05 resets, 0.25 stalls, 0.35 cuts and 0.5 leaves the connection alone.
        Fault f = Fault::None;
        if (r < plan.resetShare) f = Fault::Reset;
        else if (r < plan.resetShare + plan.stallShare) f = Fault::Stall;
        else if (r < plan.resetShare + plan.stallShare + plan.cutShare) f = Fault::Cut;
        // Early in the answer (headers, a signature, the configuration) a third of the time,
        // somewhere in a large body otherwise.
        const std::size_t limit = share(rng) < 1.0 / 3 ? 512 : 12u << 20;
        // An answer that ends before the drawn offset never meets its fault, so fewer faults
        // strike than the shares suggest.
        return {f, std::uniform_int_distribution<std::size_t>(0, limit)(rng)};
    }

    // Moves bytes both ways on one worker thread until either side ends, a fault ends it or the
    // proxy stops. The fault is drawn once per connection, and `answered` runs on across all
    // requests sent over it.
    void Carry(int client) {
        ++connections;
        const int upstream = Connect(upstreamPort);
        if (upstream < 0) {
            ::close(client);
            return;
        }
        auto [fault, after] = Draw();
        std::size_t answered = 0;
        std::vector<char> buf(256 * 1024);
        bool clientOpen = true;
        while (!stop) {
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            // Any event counts, not just POLLIN: after a hang-up or an error recv returns 0 or
            // less, which ends the loop.
            if (p[0].revents) {
                const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
                if (n <= 0 || !WriteAll(upstream, buf.data(), static_cast<std::size_t>(n))) break;
            }
            if (p[1].revents) {
                std::size_t want = buf.size();
                // Shortens the read so that an offset above 0 is hit exactly. For after = 300000 a
                // full first read takes 262144 bytes, and the next may take at most 37856.
                if (fault != Fault::None && answered < after) want = std::min(want, after - answered);
                const ssize_t n = ::recv(upstream, buf.data(), want, 0);
                if (n <= 0) break;
                if (!WriteAll(client, buf.data(), static_cast<std::size_t>(n))) break;
                answered += static_cast<std::size_t>(n);
                if (fault != Fault::None && answered >= after) {
                    if (fault == Fault::Reset) {
                        ++resets;
                        Reset(client);
                        // Reset has already closed the socket. Closing the number again could hit
                        // a descriptor another thread has just opened.
                        clientOpen = false;
                        break;
                    }
                    if (fault == Fault::Cut) {
                        ++cuts;
                        break;
                    }
                    ++stalls;
                    // Sleeps in steps of 50 ms so that destruction need not wait out a long stall;
                    // the pause rounds up, 120 ms becoming 150.
                    for (int slept = 0; slept < plan.stallMs && !stop; slept += 50)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    fault = Fault::None;
                }
            }
        }
        ::close(upstream);
        if (clientOpen) ::close(client);
    }

    void Run() {
        for (;;) {
            const int fd = AcceptUnlessStopped(listenFd, stop);
            if (fd < 0) return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            // Finished workers stay in the list until the destructor joins them.
            workers.emplace_back([this, fd] { Carry(fd); });
        }
    }
};

FaultProxy::FaultProxy(int upstreamPort, Plan plan) : mImpl(std::make_unique<Impl>()) {
    mImpl->upstreamPort = upstreamPort;
    mImpl->plan = plan;
    mImpl->rng.seed(plan.seed);
    mImpl->listenFd = Listen(mImpl->port);
    mImpl->acceptor = std::thread([impl = mImpl.get()] { impl->Run(); });
}

FaultProxy::~FaultProxy() {
    mImpl->stop = true;
    // The acceptor goes first: once it has ended nothing adds to `workers`, so the loop below
    // needs no lock.
    mImpl->acceptor.join();
    for (auto& t : mImpl->workers) t.join();
    ::close(mImpl->listenFd);
}

int FaultProxy::Port() const { return mImpl->port; }
std::string FaultProxy::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(mImpl->port); }
// Counts connections as their workers start, including those whose upstream refused. The three
// counters below count faults that really struck, not those drawn.
int FaultProxy::Connections() const { return mImpl->connections; }
int FaultProxy::Resets() const { return mImpl->resets; }
int FaultProxy::Stalls() const { return mImpl->stalls; }
int FaultProxy::Cuts() const { return mImpl->cuts; }

}  // namespace testing_support
