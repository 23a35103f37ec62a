#include "Engine/Net/Http/LocalReaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "Engine/Core/Thread.h"

namespace engine::net_detail {

void LocalReaders::Queue(std::shared_ptr<Transfer> t) {
    {
        std::lock_guard lock(mMutex);
        mQueue.push_back(std::move(t));
        // All readers start with the first read, so what they cost is paid once, up front.
        const std::size_t readers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kReaders);
        while (mThreads.size() < readers) mThreads.push_back(StartThread("hotshell-read", [this] { Run(); }));
    }
    mReady.notify_one();
}

void LocalReaders::Stop() {
    {
        std::lock_guard lock(mMutex);
        mStop = true;
        mQueue.clear();
    }
    mReady.notify_all();
    for (auto& r : mThreads) r.join();
    mThreads.clear();
}

void LocalReaders::Run() {
    std::unique_lock lock(mMutex);
    for (;;) {
        mReady.wait(lock, [&] { return mStop || !mQueue.empty(); });
        if (mStop) return;
        auto t = std::move(mQueue.front());
        mQueue.pop_front();
        lock.unlock();
        Read(t);
        t.reset();
        lock.lock();
    }
}

void LocalReaders::Read(const std::shared_ptr<Transfer>& t) {
    if (t->cancelled) {  // released while it waited for a reader
        Complete(t, CURLE_ABORTED_BY_CALLBACK);
        return;
    }
    files::OpenedFile file = OpenLocalFile(*t);  // regular files only: a FIFO must not hang the reader
    if (!file) {
        Complete(t, CURLE_FILE_COULDNT_READ_FILE);
        return;
    }
    const int fd = file.fd.Get();
    const struct stat& st = file.status;
    if (t->OverLimit(static_cast<std::uint64_t>(st.st_size))) {
        file.fd.Reset();
        Complete(t, CURLE_WRITE_ERROR);
        return;
    }
    constexpr std::size_t kPiece = 4u << 20;  // a cancel is seen between pieces
    t->expected = st.st_size;
    bool ok = true;
    try {
        t->body.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    std::size_t done = 0;
    while (ok && done < t->body.size() && !t->cancelled) {
        const ssize_t n = ::read(fd, t->body.data() + done, std::min(kPiece, t->body.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a file that shrank while read ends where it ends
        done += static_cast<std::size_t>(n);
        t->received = done;
    }
    file.fd.Reset();
    t->body.resize(done);
    if (!ok) {
        std::snprintf(t->errorBuffer, sizeof t->errorBuffer, "Out of memory reading %s", t->localPath.c_str());
        Complete(t, CURLE_OUT_OF_MEMORY);
        return;
    }
    Complete(t, CURLE_OK);
}

}  // namespace engine::net_detail
