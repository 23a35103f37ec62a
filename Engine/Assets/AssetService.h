#pragma once
// The asset-loading service: audio clips loaded by asset name, asynchronously. A load hands back
// a handle at once; decoding runs on a worker thread and the completion handlers run later on
// the main thread, at the start of a frame, never inside the load call.
//
// The headless service serves one folder: asset "bgm_main" is the first of "bgm_main",
// "bgm_main.wav", "bgm_main.ogg", "bgm_main.flac" found there (names with a folder part like
// "audio/bgm_main" are allowed; names that climb out of the folder are unknown).
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Engine/Core/Api.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/Routine.h"

namespace engine {

class AudioClip;

enum class AsyncOperationStatus { None, Succeeded, Failed };

struct AssetLoad;  // the shared state of one load

class HOTSHELL_API AssetHandle {
public:
    AssetHandle() = default;
    explicit AssetHandle(std::shared_ptr<AssetLoad> load) noexcept : mLoad(std::move(load)) {}

    // False for a default handle, for a name the service cannot load, and after Release.
    bool IsValid() const noexcept;
    bool IsDone() const noexcept;
    AsyncOperationStatus Status() const noexcept;
    // The failure of a failed load (its what() is the message), else null.
    std::exception_ptr OperationException() const noexcept;
    std::string ExceptionMessage() const;
    // The clip of a succeeded load, else null.
    std::shared_ptr<AudioClip> Result() const noexcept;
    const std::string& Name() const noexcept;

    // The completion handlers; each is called once, with this handle, on the main thread in the
    // frame after the load finished. Adding after completion calls the handler in the next frame.
    void AddCompleted(const Delegate<void(AssetHandle)>& handler);
    void RemoveCompleted(const Delegate<void(AssetHandle)>& handler);

    // Equal when both stand for the same load.
    friend bool operator==(const AssetHandle& a, const AssetHandle& b) noexcept { return a.mLoad == b.mLoad; }

    struct Awaiter {
        std::shared_ptr<AssetLoad> load;
        bool await_ready() const noexcept;
        void await_suspend(WaitingRoutine waiter);
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() const noexcept { return Awaiter{mLoad}; }

    std::shared_ptr<AssetLoad> mLoad;  // internal
};

class HOTSHELL_API AssetService {
public:
    static AssetService& Get() noexcept;

    // The folder that asset names are looked up in.
    void SetRoot(std::string folder);
    const std::string& root() const noexcept;

    // Loads an audio clip. Unknown names give a handle that is not valid.
    AssetHandle LoadAudioClip(const std::string& assetName);
    // Gives a load back: the handle and every copy of it become invalid, its handlers are
    // dropped, the live-load count goes down. Releasing an invalid handle does nothing.
    void Release(AssetHandle& handle);

    // Loads made and not yet released.
    std::size_t LiveLoadCount() const noexcept;
    // Waits until worker decoding is idle (tests), then forgets every load.
    void Reset();

    ~AssetService();
    AssetService(const AssetService&) = delete;
    AssetService& operator=(const AssetService&) = delete;

    struct Impl;

private:
    AssetService();
    std::unique_ptr<Impl> mImpl;
};

}  // namespace engine
