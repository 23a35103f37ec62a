#pragma once
#include <memory>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Math.h"
#include "Engine/UI/Texture.h"

namespace engine {

// Draws its sprite tinted by its colour; without a sprite, a plain rectangle of the colour.
class HOTSHELL_API Image : public Component {
public:
    Color color = Color::White();
    const std::shared_ptr<Sprite>& sprite() const noexcept { return mSprite; }
    void SetSprite(std::shared_ptr<Sprite>&& s) {
        mSprite = std::move(s);
        ++mSpriteWrites;
    }
    void SetSprite(const std::shared_ptr<Sprite>& s) {
        // Setting the sprite it has (a loading animation does so every frame) leaves the
        // reference counts alone: two atomic updates a frame for nothing.
        if (mSprite != s) mSprite = s;
        ++mSpriteWrites;
    }
    // How often the sprite was set; a loading animation writes it every frame.
    std::size_t spriteWrites() const noexcept { return mSpriteWrites; }

private:
    std::shared_ptr<Sprite> mSprite;
    std::size_t mSpriteWrites = 0;
};

}  // namespace engine
