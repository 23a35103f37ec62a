#pragma once
#include <memory>

#include "Engine/Core/Component.h"
#include "Engine/UI/Texture.h"

namespace engine {

class Image : public Component {
public:
    const std::shared_ptr<Sprite>& sprite() const noexcept { return mSprite; }
    void SetSprite(std::shared_ptr<Sprite> s) {
        mSprite = std::move(s);
        ++mSpriteWrites;
    }
    // How often the sprite was set; a loading animation writes it every frame.
    std::size_t spriteWrites() const noexcept { return mSpriteWrites; }

private:
    std::shared_ptr<Sprite> mSprite;
    std::size_t mSpriteWrites = 0;
};

}  // namespace engine
