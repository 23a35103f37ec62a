#pragma once
// A frame-by-frame loading animation: shows the sprites of animationSprites one after the other
// on imgSp at fps frames per second and starts over after the last. Configured in the scene; at
// most one frame step per engine frame, the rest of a slow frame carried in mDelta.
#include <cstdint>
#include <memory>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/UI/Image.h"
#include "Engine/UI/Texture.h"

class HOTSHELL_API LoadingAnimation : public engine::Component {
protected:
    void Start() override;
    void Update() override;

public:
    std::int32_t fps = 30;  // animation frames per second

private:
    std::int32_t FrameCount = 0;  // number of sprites, taken once at start

public:
    std::shared_ptr<engine::Image> imgSp;                         // the image whose sprite is replaced
    std::vector<std::shared_ptr<engine::Sprite>> animationSprites;  // the frames, in playing order

protected:
    float mDelta = 0;         // seconds accumulated towards the next frame change
    std::int32_t mIndex = 0;  // the frame shown
};
