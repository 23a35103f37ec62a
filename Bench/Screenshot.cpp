// What a picture of the boot screen costs the host (--screenshot, --record): drawing the UI tree
// at 1920 x 1080 and writing it as PNG, each against only encoding a picture of the same size as
// PNG (the floor that any PNG screenshot pays).
//   ratio   subject time / peer time
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Bench/PeerTiming.h"
#include "Engine/Core/Screen.h"
#include "Engine/Core/World.h"
#include "Engine/UI/Render/UIRenderer.h"
#include "MainScripts/UI/BootScreen.h"
#include "MainScripts/UI/UIFixSceneView.h"

namespace {

struct BootCanvas {
    BootCanvas() {
        engine::World::Get().Reset();
        engine::Screen::SetSize(1920, 1080);
        view = BuildBootScreen().view;
        engine::World::Get().RunFrame(1.0f / 60);
        view->UpdateProgressPercent(0.6f, "热更必要数据60%....");
        view->txtVersion->SetText("ResVersion: 1.3\nAppVersion: 1.0.0 - 1.0.1");
    }
    ~BootCanvas() { engine::World::Get().Reset(); }
    std::shared_ptr<UIFixSceneView> view;
};

// The peer: a picture of the screen's size encoded as PNG, nothing drawn.
std::size_t EncodeOnly(const engine::render::Picture& p) { return engine::render::EncodePng(p).size(); }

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
