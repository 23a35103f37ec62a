#include "Engine/Net/Http/Transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "Engine/Core/Thread.h"
#include "Engine/Core/World.h"
#include "Engine/Net/Http/CurlWorker.h"

namespace engine::net_detail {

std::atomic<std::size_t> gActiveTransfers{0};

files::OpenedFile OpenLocalFile(const Transfer& t) {
    return files::OpenRegularFile(t.localPath, {.followLink = !t.noFollow});
}

void ReleaseTransfer(Transfer& t) {
    if (t.easy) curl_easy_cleanup(std::exchange(t.easy, nullptr));
    curl_slist_free_all(std::exchange(t.headerList, nullptr));
    t.hasher.reset();
    t.fd.Reset();
    t.sourceFd.Reset();
}

void Complete(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    auto out = std::make_shared<Outcome>();
    long code = 0;
    if (t->easy) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (t->headOnly && t->easy) {
        // No body came to announce it: the head's own figure.
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) t->expected = length;
    }
    std::optional<Sha256Digest> digest;
    if (rc == CURLE_OK && !t->cancelled) {
        if (t->hasher) {
            digest = t->hasher->Finish(t->offset + t->received, t->writeError);
            if (!digest) rc = CURLE_WRITE_ERROR;
        } else if (t->digest && t->target != BodyTarget::File) {
            digest = Sha256::Of(t->body.data(), t->body.size());
        }
    }
    if (t->fd.Close() != 0 && rc == CURLE_OK) {
        t->writeError = "cannot write file " + t->path + ": " + ErrnoText(errno);
        rc = CURLE_WRITE_ERROR;
    }
    ReleaseTransfer(*t);
    if (t->cancelled) {
        SettleUnposted(*t);
        return;
    }

    out->bytes = t->received;
    out->expected = t->expected;
    out->offset = t->offset;
    out->validator = !t->etag.empty() ? t->etag : t->lastModified;
    out->retryAfter = t->retryAfter;
    out->encoded = t->encodedAnswer;
    out->code = t->isFile ? (rc == CURLE_OK ? 200 : 0) : code;
    if (t->outOfMemory) {
        out->result = WebRequestResult::DataProcessingError;
        out->error = "out of memory receiving " + (t->localPath.empty() ? t->curlUrl : t->localPath);
    } else if (rc == CURLE_WRITE_ERROR && !t->writeError.empty()) {
        out->result = WebRequestResult::DataProcessingError;
        out->error = t->writeError;
    } else if (t->stalled) {
        out->result = WebRequestResult::ConnectionError;
        out->error = "the transfer of " + t->curlUrl + " stalled: nothing arrived for " +
                     std::to_string(t->stallSeconds) + (t->stallSeconds == 1 ? " second" : " seconds");
    } else if (t->overBudget) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t->started);
        out->result = WebRequestResult::ConnectionError;
        out->error = "the transfer of " + t->curlUrl + " is too slow: " + std::to_string(t->received) + " bytes in " +
                     std::to_string(seconds.count()) + (seconds.count() == 1 ? " second" : " seconds");
    } else if (rc == CURLE_FILE_COULDNT_READ_FILE && !t->localPath.empty()) {
        // curl names the escaped form; the caller knows the path as it gave it.
        out->result = WebRequestResult::ConnectionError;
        out->error = "Couldn't open file " + t->localPath;
    } else if (rc == CURLE_BAD_CONTENT_ENCODING) {
        // The answer came, but in a coding curl cannot decode, or corrupt in it.
        out->result = WebRequestResult::DataProcessingError;
        out->error = t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(rc);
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
    // Before the post too: a transfer gated on this one has then begun, or been refused, by the
    // time the main thread sees this one's end.
    t->settled.store(out->result == WebRequestResult::Success ? Transfer::Settled::Succeeded : Transfer::Settled::Failed);
    CurlWorker::WakeForGates();
    World::Get().Post([t, out] { DeliverOutcome(t, *out); });
}

void SettleUnposted(Transfer& t) {
    --gActiveTransfers;
    t.settled.store(Transfer::Settled::Failed);
    CurlWorker::WakeForGates();
}

}  // namespace engine::net_detail
