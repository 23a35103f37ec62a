#pragma once
// The boot screen on a canvas sized to a 1920 x 1080 screen, started, and helpers that read the
// pictures the renderer draws of it.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Screen.h"
#include "Engine/Core/Time.h"
#include "Engine/UI/RectTransform.h"
#include "Engine/UI/Render/UIRenderer.h"
#include "MainScripts/Tools/ProcessState.h"
#include "MainScripts/UI/BootScreen.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "Tests/Support/EngineFixture.h"
#include "Tests/Support/TempDir.h"

namespace render_test {

using engine::render::Picture;
using engine::render::PixelRect;

// Whether a pixel has (nearly) the colour `c`.
inline bool Near(const std::uint8_t* px, engine::Color c, int tolerance = 6) {
    // Channels run from 0 to 1 here and from 0 to 255 in the picture: 0.5 becomes 128, so 122 to
    // 134 passes at the default tolerance. Alpha is compared too.
    const float v[4] = {c.r, c.g, c.b, c.a};
    for (int k = 0; k < 4; ++k)
        if (std::abs(px[k] - static_cast<int>(std::lround(v[k] * 255))) > tolerance) return false;
    return true;
}

class RenderTest : public testing_support::EngineTest {
protected:
    RenderTest() {
        hotshell::ResetProcessState();
        engine::Screen::SetSize(1920, 1080);
        engine::Application::SetStreamingAssetsPath(packaged.path().string());
        auto screen = BuildBootScreen();
        canvas = std::move(screen.scene);
        view = std::move(screen.view);
        Frames(1);  // starts the view
    }

    Picture Render() { return renderer.RenderScene(); }
    // The first object of that name below the canvas, depth first.
    std::shared_ptr<engine::GameObject> Find(const std::string& name) const { return FindBelow(canvas, name); }
    static std::shared_ptr<engine::GameObject> FindBelow(const std::shared_ptr<engine::GameObject>& go,
                                                         const std::string& name) {
        // A child's own name is tested before its subtree, and the starting object itself is never
        // a match.
        for (const auto& c : go->children()) {
            if (c->name() == name) return c;
            if (auto found = FindBelow(c, name)) return found;
        }
        return nullptr;
    }
    static PixelRect RectOf(const engine::Component& c) {
        return *engine::render::UIRenderer::ScreenRect(*c.gameObject(), engine::Screen::width(), engine::Screen::height());
    }
    static PixelRect RectOf(const engine::GameObject& go) {
        return *engine::render::UIRenderer::ScreenRect(go, engine::Screen::width(), engine::Screen::height());
    }
    // Pixels of `r` (whole pixels inside it) that differ between two pictures of one size.
    static int Differences(const Picture& a, const Picture& b, const PixelRect& r, int tolerance = 8) {
        int n = 0;
        ForEach(a, r, [&](int x, int y) {
            // A pixel counts once however many of its channels differ, hence the break.
            for (int k = 0; k < 4; ++k)
                if (std::abs(a.At(x, y)[k] - b.At(x, y)[k]) > tolerance) {
                    ++n;
                    break;
                }
        });
        return n;
    }
    template <class F>
    static void ForEach(const Picture& p, const PixelRect& r, F f) {
        // Rounding inwards leaves out partly covered edge pixels: a span from 10.3 to 20.7 visits
        // 11 to 19. Clamping to the picture keeps the coordinates valid, and an empty span visits
        // nothing.
        const int x0 = std::max(0, static_cast<int>(std::ceil(r.x))), y0 = std::max(0, static_cast<int>(std::ceil(r.y)));
        const int x1 = std::min(p.width, static_cast<int>(std::floor(r.right())));
        const int y1 = std::min(p.height, static_cast<int>(std::floor(r.bottom())));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) f(x, y);
    }

    testing_support::TempDir packaged;
    engine::render::UIRenderer renderer;
    std::shared_ptr<engine::GameObject> canvas;
    std::shared_ptr<UIFixSceneView> view;
};

}  // namespace render_test
