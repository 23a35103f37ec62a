#pragma once
// A world with one audio manager, an asset folder of small WAV files written on demand, and
// helpers to look at the manager's player objects.
#include <sndfile.h>

#include <string>
#include <vector>

#include "Engine/Assets/AssetService.h"
#include "Engine/Core/GameObject.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"
#include "Tests/Support/EngineFixture.h"
#include "Tests/Support/TempDir.h"

namespace audio_test {

class AudioTest : public testing_support::EngineTest {
protected:
    AudioTest() {
        engine::AssetService::Get().Reset();
        engine::AssetService::Get().SetRoot(assets.str());
    }
    ~AudioTest() override {
        engine::World::Get().Reset();  // destroys the manager while the service still knows its loads
        engine::AssetService::Get().Reset();
        CAudioManager::Instance.reset();
    }

    // A mono WAV of the given length at 8 kHz, so lengths like 0.4 s come out exact.
    void Wav(const std::string& name, float seconds) const {
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        const auto path = (assets / (name + ".wav")).string();
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        std::vector<short> samples(static_cast<std::size_t>(seconds * 8000.0f + 0.5f), 1000);
        sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(f);
    }
    // A file under an asset name that does not decode.
    void Broken(const std::string& name) const { assets.Write(name + ".wav", "not a sound file at all"); }

    std::shared_ptr<CAudioManager> MakeManager(const std::string& name = "AudioManager") {
        return engine::GameObject::Create(name)->AddComponent<CAudioManager>();
    }

    // The player objects under the manager, in creation order.
    std::vector<std::shared_ptr<engine::GameObject>> Players() const {
        std::vector<std::shared_ptr<engine::GameObject>> out;
        for (const auto& child : mgr->gameObject()->children())
            if (!child->IsDestroyed()) out.push_back(child);
        return out;
    }
    std::shared_ptr<engine::GameObject> Player(const std::string& name) const {
        for (const auto& p : Players())
            if (p->name() == name) return p;
        return nullptr;
    }
    int ActivePlayers() const {
        int n = 0;
        for (const auto& p : Players()) n += p->activeSelf() ? 1 : 0;
        return n;
    }
    static std::shared_ptr<engine::AudioSource> Source(const std::shared_ptr<engine::GameObject>& go) {
        return go ? go->GetComponent<engine::AudioSource>() : nullptr;
    }
    static std::shared_ptr<CAudioMono> Mono(const std::shared_ptr<engine::GameObject>& go) {
        return go ? go->GetComponent<CAudioMono>() : nullptr;
    }
    static bool Sounding(const std::shared_ptr<engine::GameObject>& go) {
        auto s = Source(go);
        return go && go->activeSelf() && s && s->isPlaying();
    }
    // Runs frames until the named player object plays (loads finish on the service's own time).
    bool UntilPlaying(const std::string& playerName) {
        return FramesUntil([&] { return Sounding(Player(playerName)); }, 2000);
    }
    static std::size_t LiveLoads() { return engine::AssetService::Get().LiveLoadCount(); }

    testing_support::TempDir assets;
    std::shared_ptr<CAudioManager> mgr;
};

}  // namespace audio_test
