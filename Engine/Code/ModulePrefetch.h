#pragma once
// A module file copied into a memory file on a worker thread while the main thread goes on, so
// the copy of a large module overlaps the frames the boot spends waiting. The copy is taken only
// when it holds exactly the file that is at the path when it is taken; anything else (a file
// replaced, written to, missing, a link or not a regular file) is refused, and the caller stages
// the file itself as if nothing had been copied ahead.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "Engine/Code/ModuleImage.h"
#include "Engine/Core/Api.h"

namespace engine::code {

class HOTSHELL_API ModulePrefetch {
public:
    // Starts copying the file at `path` (never through a link at its end). With `digestBytes`,
    // the SHA-256 of the copy's first that many bytes is taken as it is copied (the image's
    // DigestOf gives it). A file longer than `maxBytes` is not copied.
    explicit ModulePrefetch(std::string path, std::optional<std::uint64_t> digestBytes = std::nullopt,
                            std::uint64_t maxBytes = UINT64_MAX);
    // Stops the copy and waits for the worker: the memory file is gone when this returns.
    ~ModulePrefetch();
    ModulePrefetch(const ModulePrefetch&) = delete;
    ModulePrefetch& operator=(const ModulePrefetch&) = delete;

    const std::string& path() const noexcept { return mPath; }

    // Waits for the copy to end and gives it, when it is of the file now at path() with the same
    // identity, unchanged while it was copied; else nullopt and why. Once only.
    std::optional<ModuleImage> Take(std::string* why = nullptr);

private:
    std::string mPath;
    std::stop_source mStop;
    // Written by the worker, read only after it has been joined.
    std::optional<ModuleImage> mImage;
    std::string mError;
    std::thread mWorker;
};

}  // namespace engine::code
