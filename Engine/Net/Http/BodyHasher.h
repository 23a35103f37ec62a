#pragma once
// Hashes a body on a thread of its own ("hotshell-digest") while the worker goes on receiving.
// The worker hands over copies of the pieces; when too much waits unhashed it pauses, so memory
// stays bounded.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Engine/IO/Digest.h"

namespace engine::net_detail {

class BodyHasher {
public:
    BodyHasher() = default;
    ~BodyHasher();
    BodyHasher(const BodyHasher&) = delete;
    BodyHasher& operator=(const BodyHasher&) = delete;

    // Worker thread: queues a copy of the next piece; waits while too much is queued.
    void Feed(const char* data, std::size_t size);
    // Waits for the last piece to be hashed.
    Sha256Digest Finish();

private:
    static constexpr std::size_t kMaxQueued = 8u << 20;

    void Run();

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

}  // namespace engine::net_detail
