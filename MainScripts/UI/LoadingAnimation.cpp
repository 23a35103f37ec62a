#include "MainScripts/UI/LoadingAnimation.h"

#include <limits>

#include "Engine/Core/Application.h"
#include "Engine/Core/Time.h"

void LoadingAnimation::Start() { FrameCount = static_cast<std::int32_t>(animationSprites.size()); }

void LoadingAnimation::Update() {
    if (!engine::Application::isPlaying() || FrameCount < 1) return;
    mDelta += engine::Time::deltaTime();
    // fps 0 makes the period infinite: the first frame stays.
    const float period = fps == 0 ? std::numeric_limits<float>::infinity() : 1.0f / static_cast<float>(fps);
    if (mDelta > period) {
        mDelta -= period;
        if (++mIndex >= FrameCount) mIndex = 0;
    }
    // Written every frame, also when the index stays. A missing image or a sprite list cut
    // shorter than at start would otherwise crash the frame loop; they are skipped instead.
    if (!engine::Present(imgSp) || static_cast<std::size_t>(mIndex) >= animationSprites.size()) return;
    imgSp->SetSprite(animationSprites[static_cast<std::size_t>(mIndex)]);
}
