// A stand-in for the asset-loading service, built only while the engine layer has no
// implementation of its own (see CMakeLists.txt beside it): the same contract over one folder,
// decoding with libsndfile on the main thread when the posted work runs at the next frame.
#include <sndfile.h>

#include <filesystem>
#include <stdexcept>

#include "Engine/Assets/AssetService.h"
#include "Engine/Audio/AudioClip.h"
#include "Engine/Core/World.h"

namespace engine {

// Turns an asset name into a handle and finishes the load one posted step later. LoadAudioClip
// finds the file, counts the load and posts Finish, which opens the file, stores a clip or an
// error and calls the waiting handlers. The posted work and the handles of one load share a single
// record, so a Release through one handle is seen by the others: it clears valid, and work still
// pending then returns without effect.
struct AssetLoad {
    std::string name;
    std::string path;
    bool valid = true;
    bool done = false;
    AsyncOperationStatus status = AsyncOperationStatus::None;
    std::exception_ptr error;
    std::shared_ptr<AudioClip> result;
    MulticastDelegate<void(AssetHandle)> handlers;
};

namespace {
std::string gRoot;
// Goes up for an accepted load and down at its first Release, so a failed load counts until it is
// released.
std::size_t gLive = 0;
const std::string kNoName;

void Finish(const std::shared_ptr<AssetLoad>& load) {
    if (!load->valid) return;
    SF_INFO info{};
    SNDFILE* f = sf_open(load->path.c_str(), SFM_READ, &info);
    if (!f) {
        load->status = AsyncOperationStatus::Failed;
        // With a null handle libsndfile reports the last failed open, so the text is fetched
        // before another open can replace it.
        load->error = std::make_exception_ptr(std::runtime_error(sf_strerror(nullptr)));
    } else {
        // Both counts become float before the division: 800 frames at 8000 Hz give 0.1 s, where
        // integers would give 0.
        load->result = std::make_shared<AudioClip>(load->name, float(info.frames) / float(info.samplerate),
                                                   info.channels, info.samplerate);
        load->status = AsyncOperationStatus::Succeeded;
        sf_close(f);
    }
    load->done = true;
    // The list is taken out first, so a handler that releases the load or adds another handler
    // does not change the list being run.
    auto handlers = std::exchange(load->handlers, {});
    AssetHandle h;
    h.mLoad = load;
    handlers.Invoke(h);
}
}  // namespace

bool AssetHandle::IsValid() const noexcept { return mLoad && mLoad->valid; }
bool AssetHandle::IsDone() const noexcept { return mLoad && mLoad->done; }
AsyncOperationStatus AssetHandle::Status() const noexcept { return mLoad ? mLoad->status : AsyncOperationStatus::None; }
std::exception_ptr AssetHandle::OperationException() const noexcept { return mLoad ? mLoad->error : nullptr; }
std::string AssetHandle::ExceptionMessage() const {
    if (!mLoad || !mLoad->error) return {};
    try {
        std::rethrow_exception(mLoad->error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}
std::shared_ptr<AudioClip> AssetHandle::Result() const noexcept { return mLoad ? mLoad->result : nullptr; }
const std::string& AssetHandle::Name() const noexcept { return mLoad ? mLoad->name : kNoName; }

void AssetHandle::AddCompleted(const Delegate<void(AssetHandle)>& handler) {
    if (!IsValid()) return;
    if (!mLoad->done) {
        mLoad->handlers.Add(handler);
        return;
    }
    auto load = mLoad;
    // A finished load still answers through Post, not inside this call, and valid is tested again
    // because a Release may come in between.
    World::Get().Post([load, handler] {
        if (!load->valid) return;
        AssetHandle h;
        h.mLoad = load;
        handler(h);
    });
}

void AssetHandle::RemoveCompleted(const Delegate<void(AssetHandle)>& handler) {
    if (mLoad) mLoad->handlers.Remove(handler);
}

AssetService& AssetService::Get() noexcept {
    static AssetService service;
    return service;
}

void AssetService::SetRoot(std::string folder) { gRoot = std::move(folder); }
const std::string& AssetService::root() const noexcept { return gRoot; }

AssetHandle AssetService::LoadAudioClip(const std::string& assetName) {
    namespace fs = std::filesystem;
    AssetHandle h;
    if (assetName.empty() || assetName.find("..") != std::string::npos || assetName.front() == '/') return h;
    for (const char* ext : {"", ".wav", ".ogg", ".flac"}) {
        fs::path p = fs::path(gRoot) / (assetName + ext);
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) {
            auto load = std::make_shared<AssetLoad>();
            load->name = assetName;
            load->path = p.string();
            ++gLive;
            // Posting instead of finishing here lets the caller add handlers to the returned
            // handle before the load completes.
            World::Get().Post([load] { Finish(load); });
            h.mLoad = load;
            return h;
        }
    }
    return h;
}

void AssetService::Release(AssetHandle& handle) {
    // A second Release stops here, so gLive drops once per load.
    if (!handle.IsValid()) return;
    handle.mLoad->valid = false;
    handle.mLoad->handlers.Clear();
    --gLive;
}

std::size_t AssetService::LiveLoadCount() const noexcept { return gLive; }
void AssetService::Reset() { gLive = 0; }

}  // namespace engine
