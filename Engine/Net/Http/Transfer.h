#pragma once
// One transfer as the worker threads see it, and how it ends. The main thread makes a Transfer
// in WebRequest::Send and hands it over whole; from then on it touches only the atomics, and the
// rest belongs to the thread that runs it (the curl worker or a local reader) until Complete posts
// the outcome back. Limits on what a body may grow to belong with the body's handling here.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/IO/Digest.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/UniqueFd.h"
#include "Engine/Assets/PngDecoder.h"
#include "Engine/Net/WebRequest.h"
#include "Engine/Net/Http/BodyHasher.h"

namespace engine::net_detail {

extern HOTSHELL_TOOLS_API std::atomic<std::size_t> gActiveTransfers;  // submitted and not yet ended
inline constexpr const char* kAborted = "Request aborted";
// The most a body's buffer is reserved up front from an announced or known length.
inline constexpr curl_off_t kMaxReserve = 64 << 20;

// Everything a worker thread needs about one transfer.
struct HOTSHELL_TOOLS_API Transfer : std::enable_shared_from_this<Transfer> {
    std::string curlUrl;
    bool isFile = false;
    std::string localPath;  // the file a local location names, as given
    std::vector<std::string> headers;
    long timeout = 0;
    bool digest = false;
    BodyTarget target = BodyTarget::Memory;
    std::string path;
    bool createNew = false;
    std::uint64_t maxBody = 0;  // 0: no limit
    bool remoteOnly = false;    // http and https only
    bool compressed = false;    // asks for an encoded answer, decoded by curl
    std::uint64_t resumeFrom = 0;  // a file body continues after this many bytes already held
    bool noFollow = false;      // a local read that must not follow a link (the data folder)
    long stallSeconds = 0;      // fails after this long without a byte (0: no limit)
    double budgetSeconds = 0;   // fails after this long plus the time its body needs at
    std::uint64_t budgetBytesPerSecond = 0;  // this rate (0 seconds: no budget)
    bool notifyAnswer = false;  // the owner wants the answer as soon as its body begins
    std::uint64_t maxBytesPerSecond = 0;  // curl holds the body to this rate (0: as fast as it comes)
    bool headOnly = false;      // HEAD: the answer's head only
    std::weak_ptr<WebRequest::Impl> owner;
    // Begins only once each of these transfers has ended as its gate asks (WebRequestInternal.h):
    // the worker holds it meanwhile, and ends it unbegun when one ends otherwise.
    struct Gate {
        std::shared_ptr<Transfer> before;
        bool success = true;
        std::optional<std::uint64_t> bodyBytes;
    };
    std::vector<Gate> gates;
    bool gateRefused = false;  // a gate was known to be unmet at Send

    // Whether a body of `bytes` passes the request's limit; when not, says so in writeError.
    bool OverLimit(std::uint64_t bytes) {
        if (maxBody == 0 || bytes <= maxBody) return false;
        writeError = "the body of " + curlUrl + " is larger than " + std::to_string(maxBody) + " bytes";
        return true;
    }

    // A local file whose body goes to memory: read by the local readers, not by curl.
    bool ReadsLocally() const noexcept { return isFile && !localPath.empty() && target != BodyTarget::File; }

    std::atomic<bool> cancelled{false};
    std::atomic<bool> progressPending{false};
    std::atomic<std::uint64_t> received{0};   // body bytes, decoded
    std::atomic<std::uint64_t> offset{0};     // held before: resumeFrom once a 206 answer continues it
    std::atomic<std::uint64_t> wireBytes{0};  // body bytes as they came, for an encoded answer's progress
    std::atomic<std::int64_t> expected{-1};
    std::atomic<bool> errorAnswer{false};     // the body is an HTTP error's page, not the resource
    // How it ended, set by whichever thread ends it, before its outcome is posted: what a gated
    // transfer waits on.
    enum class Settled : std::uint8_t { Running, Succeeded, Failed };
    std::atomic<Settled> settled{Settled::Running};

    // Worker only.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    UniqueFd fd;
    UniqueFd sourceFd;  // a local file curl reads into a file, opened and checked beforehand
    std::unique_ptr<BodyHasher> hasher;
    std::vector<std::uint8_t> body;
    std::string statusLine;
    bool encodedAnswer = false;  // the answer came with a Content-Encoding: its length is not the body's
    bool bodyStarted = false;    // the first piece of the final answer has been seen
    bool discardBody = false;    // an error answer to a resumed request: the file stays as it was
    bool answerPosted = false;   // the answer has gone to the owner (notifyAnswer)
    std::string etag, lastModified;
    std::string retryAfter;  // the final answer's Retry-After, short plain text only
    std::int64_t rangeStart = -1;  // from a 206 answer's Content-Range
    std::chrono::steady_clock::time_point lastArrival;  // of any byte, headers too (stallSeconds)
    bool stalled = false;  // failed by the stall limit
    std::chrono::steady_clock::time_point started;  // when curl took it (budgetSeconds)
    bool overBudget = false;  // failed by the time budget
    std::string writeError;
    bool outOfMemory = false;  // a callback ran out of memory and failed the transfer
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// The finished result, moved to the main thread in one piece.
struct HOTSHELL_TOOLS_API Outcome {
    WebRequestResult result = WebRequestResult::Success;
    std::string error;
    long code = 0;
    std::uint64_t bytes = 0;
    std::int64_t expected = -1;
    std::uint64_t offset = 0;
    std::string validator;
    std::string retryAfter;
    bool encoded = false;
    std::vector<std::uint8_t> body;
    std::optional<Sha256Digest> digest;
    DecodedImage image;
};

// Ends a transfer on the thread that ran it: finishes its digest, closes its file, builds the
// outcome and posts it to the main thread. A curl transfer must be out of the multi handle.
HOTSHELL_TOOLS_API void Complete(const std::shared_ptr<Transfer>& t, CURLcode rc);
// A transfer ended with no outcome to post (cancelled, or dropped at shutdown).
HOTSHELL_TOOLS_API void SettleUnposted(Transfer& t);
// Opens a local file for reading as a regular file only: never blocks on a FIFO or device, and
// follows no final link when the transfer says so.
HOTSHELL_TOOLS_API files::OpenedFile OpenLocalFile(const Transfer& t);
// Frees what the transfer holds on its thread (its curl handle must be out of the multi handle).
HOTSHELL_TOOLS_API void ReleaseTransfer(Transfer& t);

// Main thread, posted by the workers (defined with the request's own state).
HOTSHELL_TOOLS_API void DeliverProgress(const std::shared_ptr<Transfer>& t);
HOTSHELL_TOOLS_API void DeliverAnswer(const std::shared_ptr<Transfer>& t, const WebAnswer& answer);
HOTSHELL_TOOLS_API void DeliverOutcome(const std::shared_ptr<Transfer>& t, Outcome& out);

}  // namespace engine::net_detail
