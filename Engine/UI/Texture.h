#pragma once
// Pictures as plain engine records: a texture holds its pixels, a sprite shows a texture.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Object.h"

namespace engine {

class HOTSHELL_API Texture2D : public Object {
public:
    Texture2D(int width, int height, std::vector<std::uint8_t> rgba = {}, std::string name = {})
        : Object(std::move(name)), mWidth(width), mHeight(height), mPixels(std::move(rgba)) {}
    int width() const noexcept { return mWidth; }
    int height() const noexcept { return mHeight; }
    // Row by row from the top, four bytes (red, green, blue, alpha) per pixel.
    const std::vector<std::uint8_t>& pixels() const noexcept { return mPixels; }

private:
    int mWidth;
    int mHeight;
    std::vector<std::uint8_t> mPixels;
};

class HOTSHELL_API Sprite : public Object {
public:
    explicit Sprite(std::string name, std::shared_ptr<Texture2D> texture = nullptr)
        : Object(std::move(name)), mTexture(std::move(texture)) {}
    const std::shared_ptr<Texture2D>& texture() const noexcept { return mTexture; }

private:
    std::shared_ptr<Texture2D> mTexture;
};

}  // namespace engine
