#include "Engine/Net/Http/BodyHasher.h"

#include "Engine/Core/Thread.h"

namespace engine::net_detail {

BodyHasher::~BodyHasher() {
    {
        std::lock_guard lock(mMutex);
        mClosed = mDropped = true;
    }
    mChanged.notify_all();
    if (mThread.joinable()) mThread.join();
}

void BodyHasher::Feed(const char* data, std::size_t size) {
    // The thread starts with the first piece: a transfer that never gets a body costs none.
    if (!mThread.joinable()) mThread = StartThread("hotshell-digest", [this] { Run(); });
    std::unique_lock lock(mMutex);
    mChanged.wait(lock, [&] { return mQueued < kMaxQueued || mDropped; });
    std::vector<std::uint8_t> piece;
    if (!mSpare.empty()) {
        piece = std::move(mSpare.back());
        mSpare.pop_back();
    }
    piece.assign(data, data + size);
    mQueued += size;
    mPieces.push_back(std::move(piece));
    lock.unlock();
    mChanged.notify_all();
}

Sha256Digest BodyHasher::Finish() {
    {
        std::lock_guard lock(mMutex);
        mClosed = true;
    }
    mChanged.notify_all();
    if (mThread.joinable()) mThread.join();
    return mSha.Final();
}

void BodyHasher::Run() {
    std::unique_lock lock(mMutex);
    for (;;) {
        mChanged.wait(lock, [&] { return !mPieces.empty() || mClosed; });
        if (mDropped || (mPieces.empty() && mClosed)) return;
        auto piece = std::move(mPieces.front());
        mPieces.pop_front();
        lock.unlock();
        mSha.Update(piece.data(), piece.size());
        lock.lock();
        mQueued -= piece.size();
        mSpare.push_back(std::move(piece));
        mChanged.notify_all();
    }
}

}  // namespace engine::net_detail
