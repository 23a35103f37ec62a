#pragma once
// A real HTTP server on 127.0.0.1 for tests: answers any status, stalls, sends slowly, or cuts a
// body short. It listens on a free port from construction until destruction.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class LoopbackServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers;
        int stallMs = 0;      // wait this long before answering
        long cutAfter = -1;   // send only this many body bytes, then drop the connection
        int chunkDelayMs = 0; // pause between 64 KiB chunks of the body
        std::size_t chunkBytes = 0;  // the chunks' size instead of 64 KiB (a small body, sent slowly)
    };

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const;
    std::string BaseUrl() const;  // "http://127.0.0.1:PORT"

    // GET `path` gives `reply` from now on (replacing an earlier one).
    void Serve(const std::string& path, Reply reply);
    void ServeText(const std::string& path, std::string body, int status = 200);
    // GET `path` streams the file at `filePath` from disk.
    void ServeFile(const std::string& path, std::string filePath);
    // GET `path` answers 404 again.
    void Remove(const std::string& path);

    int RequestCount(const std::string& path) const;
    // Headers of the last request to `path`, names in lower case.
    std::map<std::string, std::string> LastHeaders(const std::string& path) const;
    std::vector<std::string> RequestedPaths() const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

// A loopback port that nobody listens on, for refused connections.
int UnusedPort();

}  // namespace testing_support
