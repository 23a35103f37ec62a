#pragma once
#include <memory>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Math.h"
#include "Engine/UI/Texture.h"

namespace engine {

class HOTSHELL_API RawImage : public Component {
public:
    const std::shared_ptr<Texture2D>& texture() const noexcept { return mTexture; }
    void SetTexture(std::shared_ptr<Texture2D> t) { mTexture = std::move(t); }
    Color color() const noexcept { return mColor; }
    void SetColor(Color c) noexcept { mColor = c; }

private:
    std::shared_ptr<Texture2D> mTexture;
    Color mColor{};
};

}  // namespace engine
