#include "Engine/Code/ModulePrefetch.h"

#include <system_error>
#include <utility>

#include "Engine/Core/Thread.h"

namespace engine::code {

ModulePrefetch::ModulePrefetch(std::string path, std::optional<std::uint64_t> digestBytes, std::uint64_t maxBytes)
    : mPath(std::move(path)) {
    try {
        mWorker = StartThread("hotshell-stage", [this, stop = mStop.get_token(), digestBytes, maxBytes] {
            mImage = ModuleImage::FromFile(mPath, &mError, stop, maxBytes, digestBytes);
        });
    } catch (const std::system_error& e) {
        // No thread to spare: nothing is copied ahead, and the taker stages the file itself.
        mError = std::string("no thread to copy ") + mPath + " ahead: " + e.what();
    }
}

ModulePrefetch::~ModulePrefetch() {
    // Asked before the join, so a copy still running ends at its next check.
    mStop.request_stop();
    if (mWorker.joinable()) mWorker.join();
}

std::optional<ModuleImage> ModulePrefetch::Take(std::string* why) {
    if (mWorker.joinable()) mWorker.join();
    auto image = std::exchange(mImage, std::nullopt);
    auto say = [&](std::string text) {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    if (!image) return say(mError.empty() ? "already taken" : mError);
    if (!image->source()) return say(mPath + " changed while it was copied");
    // A missing file gives nullopt here, which differs from the identity held and is refused too.
    if (IdentityOf(mPath) != image->source()) return say(mPath + " was replaced or changed after it was copied");
    return image;
}

}  // namespace engine::code
