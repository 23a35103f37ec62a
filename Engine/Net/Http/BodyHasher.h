#pragma once
// Hashes a body bound for a file on a thread of its own ("hotshell-digest"), reading back what the
// worker has already written (from the page cache, through a descriptor of its own) while the
// worker goes on receiving. The worker only says how far the file is written: it never copies a
// piece for the digest nor waits for it, and nothing of the body is held in memory here.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Engine/Core/Api.h"
#include "Engine/IO/Digest.h"
#include "Engine/IO/UniqueFd.h"

namespace engine::net_detail {

class HOTSHELL_TOOLS_API BodyHasher {
public:
    // Hashes the file open at `fd` (readable) from its first byte, of which the first `ready`
    // bytes are written already (a part held from before). `path` names the file in errors.
    BodyHasher(int fd, std::uint64_t ready, std::string path);
    // Stops at once: nobody wants the digest any more.
    ~BodyHasher();
    BodyHasher(const BodyHasher&) = delete;
    BodyHasher& operator=(const BodyHasher&) = delete;

    // Worker thread: the file's first `bytes` bytes are written (never less than said before).
    void Written(std::uint64_t bytes) noexcept;
    // Worker thread, once the body is whole at `bytes`: waits for the rest to be hashed. Absent,
    // with `error` set, when the file could not be read back.
    std::optional<Sha256Digest> Finish(std::uint64_t bytes, std::string& error);

private:
    // Read and hashed in pieces that stay in the processor's cache between the two.
    static constexpr std::size_t kPiece = 256u << 10;

    void Run();
    bool Wanted() const noexcept;

    UniqueFd mFd;
    std::string mPath;
    std::string mError;  // the digest thread's, read after it ended
    std::atomic<std::uint64_t> mWritten;
    std::atomic<std::uint64_t> mWakeAt{0};  // the sleeping digest thread wants waking from here
    std::atomic<bool> mSleeping{false};
    std::atomic<bool> mClosed{false};
    std::atomic<bool> mDropped{false};
    std::mutex mMutex;
    std::condition_variable mChanged;
    Sha256 mSha;
    std::thread mThread;
};

}  // namespace engine::net_detail
