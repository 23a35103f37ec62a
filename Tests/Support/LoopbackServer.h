#pragma once
// A real HTTP server on 127.0.0.1 for tests: answers any status, stalls, sends slowly, or cuts a
// body short; like a content server it answers ranges ("Range", "If-Range" against its "ETag" or
// "Last-Modified"), sends encoded bodies to a client that asks for them, and can hold a body to a
// rate. It listens on a free port from construction until destruction.
#include <chrono>
#include <functional>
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
        int cutAnswers = -1;  // cutAfter applies to the first this many answers only (-1: to all)
        long bytesPerSecond = 0;  // send the body no faster than this (0: as fast as possible)
        long pauseAfter = -1;  // after this many body bytes, send nothing for pauseMs (a stalled link)
        int pauseMs = 0;
        // A chunk of the body (of chunkBytes) goes out only once this says so for its offset; asked
        // again every few milliseconds until then, so that a body can follow what a client shows
        // rather than the clock. Stopping the server ends the wait.
        std::function<bool(std::size_t offset)> sendWhen;

        // A 200 answer honours one range, "bytes=N-" or "bytes=N-M": 206 with "Content-Range",
        // or 416 with "Content-Range: bytes */SIZE" when it starts past the end; other forms get
        // the whole body (but a header the HTTP library cannot parse at all, it answers 416
        // itself). Off: the whole body with 200, as a server without range support does.
        bool ranges = true;
        // A request with a "Range" header gets this status and a short error page instead,
        // whatever the range (0: ranges as above), as from a server or proxy that refuses them.
        int rangeStatus = 0;
        // Validators sent with the answer. "If-Range" keeps a range only when it names the
        // current ETag (strongly) or, for a date, equals Last-Modified; otherwise the whole body
        // goes out with 200. Served files get nginx-like ones when these are empty.
        std::string etag;          // with its quotes: "\"v1\""
        std::string lastModified;  // an HTTP date
        // Encodings the server can send, in its order of preference: "gzip", "zstd". A client
        // whose Accept-Encoding lists one gets the body encoded, with "Content-Encoding" (ranges
        // then count encoded bytes, and the ETag gets the encoding's name). Served files send
        // their "<file>.gz" / "<file>.zst" copy when it exists, as nginx's gzip_static does.
        std::vector<std::string> encodings;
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
    // GET `path` streams the file at `filePath` from disk; `options` gives everything of a reply
    // but its status and body.
    void ServeFile(const std::string& path, std::string filePath);
    void ServeFile(const std::string& path, std::string filePath, Reply options);
    // GET `path` answers 404 again.
    void Remove(const std::string& path);

    int RequestCount(const std::string& path) const;
    // When each request to `path` came in, in order.
    std::vector<std::chrono::steady_clock::time_point> RequestTimes(const std::string& path) const;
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
