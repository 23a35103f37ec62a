#include "Engine/Code/ModulePrefetch.h"

#include <utility>

#include "Engine/Core/Thread.h"

namespace engine::code {

ModulePrefetch::ModulePrefetch(std::string path) : mPath(std::move(path)) {
    mWorker = StartThread("hotshell-stage", [this, stop = mStop.get_token()] {
        mImage = ModuleImage::FromFile(mPath, &mError, stop);
    });
}

ModulePrefetch::~ModulePrefetch() {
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
    if (IdentityOf(mPath) != image->source()) return say(mPath + " was replaced or changed after it was copied");
    return image;
}

}  // namespace engine::code
