#include "Engine/Assets/AssetService.h"

#include <sndfile.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Engine/Audio/AudioClip.h"
#include "Engine/Core/Thread.h"
#include "Engine/Core/World.h"

namespace engine {

namespace {
// Samples are kept for short clips only (4 Mi floats, 16 MiB); a long music track keeps its
// length, channels and rate, which is all headless playback needs.
constexpr sf_count_t kMaxKeptSamples = sf_count_t{1} << 22;

struct Decoded {
    std::string error;  // empty on success
    sf_count_t frames = 0;
    int channels = 0;
    int sampleRate = 0;
    std::vector<float> samples;
};

// Runs on the worker thread: touches nothing but the file and its own result.
Decoded Decode(const std::string& path) {
    Decoded out;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        out.error = "cannot decode audio file \"" + path + "\": " + sf_strerror(nullptr);
        return out;
    }
    // Rejecting zero here protects two later divisions: the sample limit by channels, and the clip
    // length by sample rate.
    if (info.samplerate <= 0 || info.channels <= 0 || info.frames < 0) {
        out.error = "cannot decode audio file \"" + path + "\": invalid sample rate or channel count";
        sf_close(file);
        return out;
    }
    out.frames = info.frames;
    out.channels = info.channels;
    out.sampleRate = info.samplerate;
    // Dividing the limit avoids overflowing frames times channels. For stereo the limit is 4194304
    // / 2 = 2097152 frames, about 47 seconds at 44100 Hz; a longer file leaves samples empty.
    if (info.frames <= kMaxKeptSamples / info.channels) {
        out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
        sf_count_t got = sf_readf_float(file, out.samples.data(), info.frames);
        if (got < 0) got = 0;
        // The count actually read replaces the header's, so a file cut short gets a length that
        // matches its samples.
        out.frames = got;
        out.samples.resize(static_cast<std::size_t>(got * info.channels));
    }
    sf_close(file);
    return out;
}

// Splits the name at slashes and refuses any part that is exactly "..". So "a/../b" is refused
// although it stays inside the folder, while "a..b" passes.
bool ClimbsOut(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}
}  // namespace

struct AssetLoad {
    struct Entry {
        Delegate<void(AssetHandle)> handler;
        std::uint64_t seq;
    };

    std::string name;
    bool valid = false;  // a known name, until released
    bool done = false;
    AsyncOperationStatus status = AsyncOperationStatus::None;
    std::exception_ptr error;
    std::shared_ptr<AudioClip> clip;
    std::vector<Entry> handlers;
    std::uint64_t nextSeq = 0;
    std::vector<std::shared_ptr<Wakeup>> waiters;
    // Held apart from the load so that the worker can read it without locking or touching the
    // load.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    void WakeWaiters() {
        // Moved out first, so a waiter added while these fire cannot change the list being walked.
        auto list = std::move(waiters);
        waiters.clear();
        for (auto& w : list) w->Fire();
    }

    // Calls the handlers that were there when delivery began, each once, in the order they were
    // added; one added meanwhile waits for the next frame, one removed meanwhile is not called.
    static void Deliver(const std::shared_ptr<AssetLoad>& load) {
        if (!load->valid || !load->done || load->handlers.empty()) return;
        // The cut-off for this round. With handlers 0 and 1 queued, one added by handler 0 gets
        // number 2, stays in the list and causes another posted delivery.
        const std::uint64_t last = load->handlers.back().seq;
        while (load->valid && !load->handlers.empty() && load->handlers.front().seq <= last) {
            // Taken off the list before the call, because the handler may add, remove or release
            // and so change the list. The loop tests valid again for the same reason.
            auto handler = std::move(load->handlers.front().handler);
            load->handlers.erase(load->handlers.begin());
            handler(AssetHandle{load});
        }
        if (load->valid && !load->handlers.empty()) PostDelivery(load);
    }

    static void PostDelivery(const std::shared_ptr<AssetLoad>& load) {
        World::Get().Post([weak = std::weak_ptr<AssetLoad>(load)] {
            if (auto l = weak.lock()) Deliver(l);
        });
    }

    // On the main thread, at frame start: the worker's result becomes the load's outcome.
    void Complete(Decoded decoded) {
        // The outcome is set before the waiters fire, so woken code finds it complete.
        done = true;
        if (decoded.error.empty()) {
            // Divided as double to keep precision for large frame counts: 66150 frames at 44100 Hz
            // give 1.5 seconds.
            float length = static_cast<float>(static_cast<double>(decoded.frames) / decoded.sampleRate);
            clip = std::make_shared<AudioClip>(name, length, decoded.channels, decoded.sampleRate,
                                               std::move(decoded.samples));
            status = AsyncOperationStatus::Succeeded;
        } else {
            error = std::make_exception_ptr(std::runtime_error(decoded.error));
            status = AsyncOperationStatus::Failed;
        }
        WakeWaiters();
    }
};

// ---- Handle

bool AssetHandle::IsValid() const noexcept { return mLoad && mLoad->valid; }
// Stays false for an unknown name, so a polling loop must check IsValid too. Copies of a released
// handle keep whatever outcome was reached.
bool AssetHandle::IsDone() const noexcept { return mLoad && mLoad->done; }
AsyncOperationStatus AssetHandle::Status() const noexcept {
    return mLoad ? mLoad->status : AsyncOperationStatus::None;
}
std::exception_ptr AssetHandle::OperationException() const noexcept { return mLoad ? mLoad->error : nullptr; }

std::string AssetHandle::ExceptionMessage() const {
    if (!mLoad || !mLoad->error) return {};
    try {
        std::rethrow_exception(mLoad->error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::shared_ptr<AudioClip> AssetHandle::Result() const noexcept { return mLoad ? mLoad->clip : nullptr; }

const std::string& AssetHandle::Name() const noexcept {
    static const std::string none;
    return mLoad ? mLoad->name : none;
}

void AssetHandle::AddCompleted(const Delegate<void(AssetHandle)>& handler) {
    if (!IsValid() || !handler) return;
    mLoad->handlers.push_back({handler, mLoad->nextSeq++});
    // Before completion the handler just waits in the list; afterwards nothing else would deliver
    // it, so a delivery is posted.
    if (mLoad->done) AssetLoad::PostDelivery(mLoad);
}

void AssetHandle::RemoveCompleted(const Delegate<void(AssetHandle)>& handler) {
    if (!mLoad) return;
    auto& list = mLoad->handlers;
    for (auto it = list.begin(); it != list.end(); ++it) {
        // Removes the first match only; a handler added twice is still called once.
        if (it->handler == handler) {
            list.erase(it);
            return;
        }
    }
}

// An invalid load counts as ready, since nothing would ever wake its waiter. Awaiting yields no
// value, so the caller checks the status afterwards.
bool AssetHandle::Awaiter::await_ready() const noexcept { return !load || !load->valid || load->done; }

void AssetHandle::Awaiter::await_suspend(WaitingRoutine waiter) {
    auto wakeup = std::make_shared<Wakeup>();
    wakeup->await_suspend(waiter);
    load->waiters.push_back(std::move(wakeup));
}

// ---- Service

struct AssetService::Impl {
    struct Job {
        std::string path;
        std::weak_ptr<AssetLoad> load;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    std::string root;
    // Owns each load until release, so it completes even if every handle is dropped. It has no
    // lock; the service's public calls must stay on one thread.
    std::vector<std::shared_ptr<AssetLoad>> live;

    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<Job> jobs;
    bool busy = false;
    bool stop = false;
    std::thread worker;

    void Enqueue(Job job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
            // Started with the first job, under the mutex; later jobs reuse it.
            if (!worker.joinable()) worker = StartThread("hotshell-decode", [this] { Run(); });
        }
        wake.notify_one();
    }

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || !jobs.empty(); });
            // Stopping abandons the jobs still queued.
            if (stop) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            // Set before unlocking; otherwise WaitIdle could see an empty queue while this job is
            // still decoding.
            busy = true;
            lock.unlock();
            // Skips jobs released while queued. A release during decoding is caught by the valid
            // check in the posted step.
            if (!job.cancelled->load()) {
                // The result travels to the main thread; the load itself is only touched there.
                World::Get().Post([weak = std::move(job.load), decoded = Decode(job.path)]() mutable {
                    auto load = weak.lock();
                    if (!load || !load->valid) return;  // released meanwhile: dropped
                    load->Complete(std::move(decoded));
                    AssetLoad::Deliver(load);
                });
            }
            lock.lock();
            busy = false;
            idle.notify_all();
        }
    }

    void WaitIdle() {
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return jobs.empty() && !busy; });
    }

    std::optional<std::string> Find(const std::string& name) const {
        if (root.empty() || ClimbsOut(name)) return std::nullopt;
        namespace fs = std::filesystem;
        // The bare name comes first, so "bgm.wav" matches as given and "bgm" goes on to try
        // "bgm.wav".
        for (const char* ext : {"", ".wav", ".ogg", ".flac"}) {
            fs::path candidate = fs::path(root) / (name + ext);
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate.string();
        }
        return std::nullopt;
    }

    static void Forget(const std::shared_ptr<AssetLoad>& load) {
        // Cleared before the waiters fire, so they resume to an invalid load; handlers are dropped
        // uncalled.
        load->valid = false;
        load->cancelled->store(true);
        load->handlers.clear();
        load->WakeWaiters();
    }
};

// The world is made first so that it outlives the service, whose worker posts to it.
AssetService::AssetService() : mImpl((World::Get(), std::make_unique<Impl>())) {}

AssetService::~AssetService() {
    {
        std::lock_guard lock(mImpl->mutex);
        // Set under the mutex so the worker cannot miss it between testing its condition and going
        // to sleep. The join then waits out a decode in progress.
        mImpl->stop = true;
    }
    mImpl->wake.notify_all();
    if (mImpl->worker.joinable()) mImpl->worker.join();
}

AssetService& AssetService::Get() noexcept {
    static AssetService service;
    return service;
}

void AssetService::SetRoot(std::string folder) { mImpl->root = std::move(folder); }
const std::string& AssetService::root() const noexcept { return mImpl->root; }

AssetHandle AssetService::LoadAudioClip(const std::string& assetName) {
    auto load = std::make_shared<AssetLoad>();
    load->name = assetName;
    auto path = mImpl->Find(assetName);
    // A missing file shows at once as an invalid handle; a file that cannot be decoded gives a
    // valid one that fails later.
    if (!path) return AssetHandle{load};  // not valid, and not a live load
    load->valid = true;
    mImpl->live.push_back(load);
    mImpl->Enqueue({*path, load, load->cancelled});
    return AssetHandle{load};
}

void AssetService::Release(AssetHandle& handle) {
    if (!handle.IsValid()) return;
    auto load = std::move(handle.mLoad);
    auto& live = mImpl->live;
    std::erase(live, load);
    Impl::Forget(load);
}

std::size_t AssetService::LiveLoadCount() const noexcept { return mImpl->live.size(); }

void AssetService::Reset() {
    // Idle means decoded, not delivered: results may still be waiting in the world, and Forget
    // makes them drop out.
    mImpl->WaitIdle();
    // Emptied before forgetting, so the live count is already zero when waiters fire.
    auto live = std::move(mImpl->live);
    mImpl->live.clear();
    for (auto& load : live) Impl::Forget(load);
}

}  // namespace engine
