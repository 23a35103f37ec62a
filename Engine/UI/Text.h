#pragma once
#include <string>

#include "Engine/Core/Component.h"

namespace engine {

class Text : public Component {
public:
    const std::string& text() const noexcept { return mText; }
    void SetText(std::string t) { mText = std::move(t); }

private:
    std::string mText;
};

}  // namespace engine
