// What a picture of the boot screen costs the host (--screenshot, --record): drawing the UI tree
// at 1920 x 1080 and writing it as PNG, each against encoding a picture of the same size with
// libpng alone (the floor that any PNG screenshot pays).
//   ratio   subject time / peer time
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Bench/PeerTiming.h"
#include "Engine/Core/Screen.h"
#include "Engine/Core/World.h"
#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/Render/UIRenderer.h"
#include "MainScripts/UI/BootScreen.h"
#include "MainScripts/UI/UIFixSceneView.h"

namespace {

struct BootCanvas {
    BootCanvas() {
        engine::World::Get().Reset();
        engine::Screen::SetSize(1920, 1080);
        auto canvas = engine::GameObject::Create<engine::RectTransform>("DllFixScene");
        canvas->AddComponent<engine::CanvasScaler>()->FitToScreen();
        view = AddBootScreenView(canvas);
        engine::World::Get().RunFrame(1.0f / 60);
        view->UpdateProgressPercent(0.6f, "热更必要数据60%....");
        view->txtVersion->SetText("ResVersion: 1.3\nAppVersion: 1.0.0 - 1.0.1");
    }
    ~BootCanvas() { engine::World::Get().Reset(); }
    std::shared_ptr<UIFixSceneView> view;
};

// The peer: a picture of the screen's size encoded by libpng with the settings the renderer
// writes with, nothing drawn.
std::size_t EncodeOnly(const engine::render::Picture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(p.width);
    image.height = static_cast<png_uint_32>(p.height);
    image.format = PNG_FORMAT_RGBA;
    image.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, p.rgba.data(), 0, nullptr);
    std::vector<std::uint8_t> bytes(size);
    png_image_write_to_memory(&image, bytes.data(), &size, 0, p.rgba.data(), 0, nullptr);
    return size;
}

void BM_DrawBootScreen(benchmark::State& state) {
    BootCanvas scene;
    engine::render::UIRenderer renderer;
    const auto sample = renderer.RenderScene();
    RunAgainstPeer(
        state, [] {}, [&] { benchmark::DoNotOptimize(renderer.RenderScene()); },
        [&] { benchmark::DoNotOptimize(EncodeOnly(sample)); });
}

void BM_ScreenshotToFile(benchmark::State& state) {
    BootCanvas scene;
    engine::render::UIRenderer renderer;
    const auto sample = renderer.RenderScene();
    const std::string path = (std::filesystem::temp_directory_path() / "hotshell-bench-shot.png").string();
    RunAgainstPeer(
        state, [] {}, [&] { engine::render::WritePng(renderer.RenderScene(), path); },
        [&] { benchmark::DoNotOptimize(EncodeOnly(sample)); });
    std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(BM_DrawBootScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScreenshotToFile)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
