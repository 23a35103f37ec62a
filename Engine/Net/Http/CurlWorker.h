#pragma once
// The HTTP worker: one thread ("hotshell-web") runs every curl transfer through one multi handle,
// writes bodies bound for files as they arrive and reports each finished transfer to the main
// thread. Local files read into memory go on to the local readers. Started with the first request,
// stopped at process exit. Request options (headers, ranges, encodings) are set in Begin; what a
// body piece does on arrival is OnBody.
#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Net/Http/LocalReaders.h"
#include "Engine/Net/Http/Transfer.h"

namespace engine::net_detail {

class HOTSHELL_TOOLS_API CurlWorker {
public:
    static CurlWorker& Get();
    // The worker if it has been started and not yet torn down.
    static CurlWorker* IfRunning() noexcept { return sAlive; }

    // Main thread: hands a transfer over.
    void Submit(std::shared_ptr<Transfer> t);
    // Main thread: a transfer was cancelled; the worker drops it at once.
    void Wake() { curl_multi_wakeup(mMulti); }
    // Any thread, once a transfer has settled: a transfer held for it may begin now.
    static void WakeForGates() noexcept {
        // Sequentially consistent with the worker's count and look, so that no settling is missed.
        if (sHeld.load() > 0)
            if (CurlWorker* worker = sAlive) worker->Wake();
    }

private:
    CurlWorker();
    // Runs at process exit: stop the thread, then free what it still held.
    ~CurlWorker();

    void Run();
    void Begin(std::shared_ptr<Transfer> t);
    // Begins (or ends unbegun) each held transfer whose gates have all settled; true when one began.
    bool StartHeld();
    void DropCancelled();
    // Takes a transfer out of the multi handle and frees what it holds.
    void Release(Transfer& t);
    void Detach(Transfer& t);

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) noexcept;
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept;
    // Fails a transfer that has received nothing for its stall limit, or run past its time budget.
    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
    // What OnBody does with a piece; may throw, OnBody keeps it from reaching curl.
    static std::size_t TakeBody(Transfer& t, char* data, std::size_t n);
    // The first piece of the final answer (or its end, when it had none): settles the file.
    static bool StartBody(Transfer& t);
    static bool StartResumedBody(Transfer& t);

    static constexpr long kBufferSize = 512 * 1024;  // fewer, larger writes; still far from holding a body
    static inline CurlWorker* sAlive = nullptr;
    static inline std::atomic<int> sHeld{0};  // transfers held for their gates

    CURLM* mMulti = nullptr;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<std::shared_ptr<Transfer>> mIncoming;
    std::vector<std::shared_ptr<Transfer>> mActive;  // worker only
    std::vector<std::shared_ptr<Transfer>> mHeld;    // worker only: waiting for their gates
    LocalReaders mReaders;
};

}  // namespace engine::net_detail
