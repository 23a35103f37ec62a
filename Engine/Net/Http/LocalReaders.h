#pragma once
// Local files read into memory go to a few reader threads of their own ("hotshell-read"):
// several packaged modules are then read side by side, and a large one never holds up the HTTP
// transfers. Each read is one read straight into a buffer of the file's size, which is what
// packaged code and pictures need at start-up, instead of curl's pieces and copies.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Net/Http/Transfer.h"

namespace engine::net_detail {

class HOTSHELL_TOOLS_API LocalReaders {
public:
    LocalReaders() = default;
    ~LocalReaders() { Stop(); }
    LocalReaders(const LocalReaders&) = delete;
    LocalReaders& operator=(const LocalReaders&) = delete;

    // Any thread: queues a read; the readers start with the first one.
    void Queue(std::shared_ptr<Transfer> t);
    // Drops the reads not yet begun and waits for the readers to end.
    void Stop();

private:
    static constexpr std::size_t kReaders = 4;

    void Run();
    static void Read(const std::shared_ptr<Transfer>& t);

    std::mutex mMutex;
    std::condition_variable mReady;
    std::deque<std::shared_ptr<Transfer>> mQueue;
    std::vector<std::thread> mThreads;  // started with the first read
    bool mStop = false;
};

}  // namespace engine::net_detail
