#include "Engine/Net/Http/BodyHasher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "Engine/Core/Thread.h"

namespace engine::net_detail {

BodyHasher::BodyHasher(int fd, std::uint64_t ready, std::string path)
    : mFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), mPath(std::move(path)), mWritten(ready) {
    if (!mFd) {
        mError = "cannot read " + mPath + ": " + ErrnoText(errno);
        return;
    }
    mThread = StartThread("hotshell-digest", [this] { Run(); });
}

BodyHasher::~BodyHasher() {
    {
        std::lock_guard lock(mMutex);
        mDropped = true;
    }
    mChanged.notify_all();
    if (mThread.joinable()) mThread.join();
}

void BodyHasher::Written(std::uint64_t bytes) noexcept {
    mWritten.store(bytes);
    // Woken only when it sleeps and a whole piece waits: most writes cost the worker one load.
    // (Both sides use sequentially consistent order: a thread that goes to sleep after this load
    // sees the new count when it checks before sleeping.)
    if (mSleeping.load() && bytes >= mWakeAt.load()) {
        std::lock_guard lock(mMutex);
        mChanged.notify_one();
    }
}

std::optional<Sha256Digest> BodyHasher::Finish(std::uint64_t bytes, std::string& error) {
    mWritten.store(bytes);
    {
        std::lock_guard lock(mMutex);
        mClosed = true;
    }
    mChanged.notify_one();
    if (mThread.joinable()) mThread.join();
    if (!mError.empty()) {
        error = mError;
        return std::nullopt;
    }
    return mSha.Final();
}

bool BodyHasher::Wanted() const noexcept { return mClosed || mDropped || mWritten.load() >= mWakeAt.load(); }

void BodyHasher::Run() {
    std::vector<std::uint8_t> piece(kPiece);
    std::uint64_t hashed = 0;
    while (!mDropped) {
        const std::uint64_t end = mWritten.load();
        if (hashed < end) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end - hashed));
            const ssize_t r = ::pread(mFd.Get(), piece.data(), want, static_cast<off_t>(hashed));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {  // written, yet not there: cut short by someone else, or the disk failed
                mError = "cannot read " + mPath + ": " + ErrnoText(r < 0 ? errno : EIO);
                return;
            }
            mSha.Update(piece.data(), static_cast<std::size_t>(r));
            hashed += static_cast<std::uint64_t>(r);
            continue;
        }
        // The count is set before the close: once closed, one more look sees the final count.
        if (mClosed) {
            if (hashed == mWritten.load()) return;
            continue;
        }
        std::unique_lock lock(mMutex);
        mWakeAt.store(hashed + kPiece);
        mSleeping.store(true);
        mChanged.wait(lock, [&] { return Wanted(); });
        mSleeping.store(false);
    }
}

}  // namespace engine::net_detail
