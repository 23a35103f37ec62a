#pragma once
// HTTP GET requests. A request is made on the main thread, sent with Send(), and finishes at the
// start of a later frame, or late in the frame it ended in (World::RunFrame), never inside Send;
// the transfers run on worker threads (Engine/Core/Thread.h lists them). A routine waits for it
// with `co_await *request;` (awaiting a request that was not sent sends it; one awaiting a local
// file read has that frame's late rounds wait for it a little).
//
// Locations: "http://", "https://" (certificate checks stay on), "file://" and plain paths (a
// location with no scheme, as packaged data folder paths are) are all read the same way. A
// "file://" location carries the path as it is, unescaped ("file:///data/my app/x.bytes").
// Redirects (at most 5) are followed to http and https only, never to a local file.
// Local reads take regular files only (a FIFO or device fails the request instead of blocking
// it), and a location inside the persistent data folder is read without following a link.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Routine.h"
#include "Engine/IO/Digest.h"

namespace engine {

class Texture2D;
struct RequestGate;

enum class WebRequestResult {
    InProgress,
    Success,
    ConnectionError,      // no answer: refused, unresolved, timed out, cut short
    ProtocolError,        // an answer with HTTP status 400 or above
    DataProcessingError,  // the body could not be handled: file not writable, picture not decodable
};
// The name of a result kind for the log: "InProgress", "Success", "ConnectionError",
// "ProtocolError", "DataProcessingError".
HOTSHELL_API const char* WebRequestResultName(WebRequestResult r) noexcept;

// The Accept-Encoding a compressed request sends, in order of preference: "zstd, br;q=0.9,
// gzip;q=0.8", less whatever this libcurl cannot decode (empty when it decodes none; the request
// then asks for no compression). Unnamed, identity stays acceptable.
HOTSHELL_API const std::string& CompressedAcceptEncoding() noexcept;

// What the final answer said, known once its body begins.
struct HOTSHELL_API WebAnswer {
    long code = 0;          // HTTP status (0 for a local file)
    std::string validator;  // its ETag, else its Last-Modified; empty when it had neither
    bool encoded = false;   // it came with a Content-Encoding: its bytes are not the file's
    std::uint64_t offset = 0;  // bytes of a resumed file body held before it (0 unless a 206 continues it)
    std::int64_t length = -1;  // the body length it announced, as on the wire; -1 when not announced
};

// What happens to the body.
enum class BodyTarget { Memory, File, Texture };

class HOTSHELL_API WebRequest {
public:
    // Body kept in memory.
    static std::shared_ptr<WebRequest> Get(std::string url);
    // Body written into `path` as it arrives (created or truncated; never held whole in memory).
    // A link at `path` is never written through. With `createNew` the file must not exist yet
    // (for temporaries: whatever is in the way fails the request instead of being written to).
    static std::shared_ptr<WebRequest> GetToFile(std::string url, std::string path, bool createNew = false);
    // Body decoded as a PNG picture into texture().
    static std::shared_ptr<WebRequest> GetTexture(std::string url);

    ~WebRequest();
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    const std::string& url() const noexcept;
    BodyTarget target() const noexcept;

    // Before sending.
    void SetRequestHeader(const std::string& name, const std::string& value);
    // Whole-request time limit in seconds; 0 means none.
    void SetTimeout(int seconds);
    int timeout() const noexcept;
    // Before sending: a body longer than `bytes` (announced or as it arrives) fails the request
    // as a data-processing error, before more of it is held. 0 means no limit.
    void SetMaxBodyBytes(std::uint64_t bytes);
    // Before sending: only an http or https location is fetched; a local one (a "file://"
    // location or a plain path) fails the request. For locations that come from outside.
    void SetRemoteOnly();
    // Before sending: asks for a compressed answer (CompressedAcceptEncoding(): zstd first, then
    // br and gzip) and decodes it as it arrives; the body, its limit and its digest are the
    // decoded bytes, the progress follows the bytes on the wire. An answer in a coding that
    // cannot be decoded, or whose coded bytes are corrupt, fails as a data-processing error.
    void AcceptCompressed();
    // Before sending, for a file body: the file at the path already holds the first `bytes` of
    // the body, as served with `validator` (an ETag or a Last-Modified date). The request asks
    // for the rest ("Range" with "If-Range"): a 206 answer is appended after those bytes (the
    // digest covers the whole file); a 200 answer (the file changed, or no range support) starts
    // the file over; a 416 answer fails the request and leaves the file as it was. A resumed
    // request asks for no compression, since ranges count the bytes as served.
    void SetResumeFrom(std::uint64_t bytes, std::string validator);
    // Before sending: a transfer that receives nothing for `seconds` (waiting for the answer or
    // mid-body) fails as a connection error ("... stalled: nothing arrived for N seconds"), well
    // before the whole-request limit; it is checked about once a second. 0: no limit.
    // Local reads take regular files only and never stall, so it applies to http and https.
    void SetStallLimit(int seconds);
    // Before sending: a transfer that has run longer than `seconds` plus one second for each
    // `bytesPerSecond` bytes of body that arrived fails as a connection error ("... is too slow:
    // N bytes in S seconds"). Past its first `seconds` it must keep up that rate on average, so a
    // body trickled just fast enough to pass the stall limit still ends early; checked about once
    // a second, from the start of the transfer. 0 seconds: no budget. For http and https.
    void SetTimeBudget(double seconds, std::uint64_t bytesPerSecond);
    // Before sending: `onAnswer` runs on the main thread once the final answer's body begins
    // (not for a resumed request's error answer, whose body is dropped). The request's
    // responseCode(), validator() and answerEncoded() already give that answer's then.
    void OnAnswer(std::function<void(const WebAnswer&)> onAnswer);
    // Before sending: the body's SHA-256; bodyDigest() gives it once the request ends with
    // success. A file body is hashed while it arrives, read back from the file on a thread of its
    // own, so the transfer never waits for it nor copies it; a body in memory once it is whole.
    void DigestBody();
    // Before sending: the body arrives no faster than `bytesPerSecond` on average (0: no cap), so
    // a transfer in the background leaves the link to what the game fetches.
    void SetMaxBytesPerSecond(std::uint64_t bytesPerSecond);
    // Before sending: asks only for the answer's head (HEAD); announcedLength() then gives the
    // length the server announced for the body.
    void SetHeadOnly();

    // Starts the transfer. Sending twice does nothing more.
    void Send();

    bool isDone() const noexcept;
    WebRequestResult result() const noexcept;
    // Empty while in progress and on success.
    const std::string& error() const noexcept;
    // The HTTP status code (0 without an answer, 200 for a file read that worked).
    long responseCode() const noexcept;
    // 0..1, updated once per frame while the transfer runs; 1 once done with success. The body of
    // an HTTP error answer (400 and above) does not move it.
    float downloadProgress() const noexcept;
    // Body bytes held: for a resumed file body, the part held before plus what arrived.
    std::uint64_t downloadedBytes() const noexcept;
    // The answer's validator, its ETag or else its Last-Modified (empty when it had neither),
    // and whether the answer came encoded (its bytes then differ from the file's, so a range of
    // it cannot continue the file).
    const std::string& validator() const noexcept;
    bool answerEncoded() const noexcept;
    // The final answer's Retry-After header as sent (seconds or an HTTP date; empty when it had
    // none, or one too long or not plain text), once the request has ended.
    const std::string& retryAfter() const noexcept;

    // Memory bodies.
    const std::vector<std::uint8_t>& data() const noexcept;
    std::string text() const;  // the body as UTF-8 text
    // Memory bodies: hands the body over, leaving data() empty (spares a copy of a large body).
    std::vector<std::uint8_t> TakeData() noexcept;
    // Texture bodies: the picture, or nullptr when not (yet) decoded.
    std::shared_ptr<Texture2D> texture() const noexcept;
    // The SHA-256 of the whole body, when DigestBody() was asked for and the request succeeded.
    const std::optional<Sha256Digest>& bodyDigest() const noexcept;
    // The body length the answer announced (its Content-Length), once done; -1 when not announced.
    std::int64_t announcedLength() const noexcept;

    // The fastest rate a body of at least 256 KiB arrived at over http or https in this process, in bytes per
    // second (0 before one has): what the link gave, for sharing it out later.
    static std::uint64_t FastestBytesPerSecond() noexcept;

    // Cancels a running transfer (it then ends as a connection error without resuming waiters
    // more than once) and frees the body. Safe to call more than once; the destructor calls it.
    void Dispose();

    // The one way to wait: `co_await *request;` resumes the routine in the frame where the
    // request finished. Awaiting a request that was not sent sends it.
    //
    // The wait goes through this pointer-sized awaiter rather than the request itself because GCC
    // 12 copies a class-type lvalue given to co_await, and a request cannot be copied. Resuming
    // touches nothing, so the request may be gone by then.
    struct Awaiter {
        WebRequest* request;
        bool await_ready() const noexcept;
        void await_suspend(WaitingRoutine waiter);
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() noexcept { return Awaiter{this}; }

    struct Impl;

private:
    friend void SendAfter(WebRequest& request, std::initializer_list<RequestGate> gates);
    WebRequest(std::string url, BodyTarget target, std::string path);
    std::shared_ptr<Impl> mImpl;
};

// Whether a location names a local file: a "file://" location or a plain path.
HOTSHELL_API bool IsLocalLocation(const std::string& url);

// An HTTP date (any of the forms HTTP allows) as seconds since 1970; nullopt when it is none.
HOTSHELL_API std::optional<std::int64_t> ParseHttpDate(const std::string& text);

}  // namespace engine
