#include "MainScripts/AudioModule/CAudioMono.h"

#include <typeinfo>

#include "Engine/Core/GameObject.h"
#include "MainScripts/AudioModule/CAudio.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"

using engine::Present;

namespace {
// Short clips (clicks, ticks) always play at their recorded pitch.
constexpr float kMinPitchedLength = 0.4f;
}  // namespace

std::shared_ptr<CAudioMono> CAudioMono::Create(std::string name, const std::shared_ptr<engine::Transform>& root) {
    auto go = engine::GameObject::Create(std::move(name), root ? root->gameObject() : nullptr);
    return go->AddComponent<CAudioMono>();
}

void CAudioMono::Play(std::shared_ptr<CAudio> audio, const std::shared_ptr<engine::Object>& result) {
    // The exact type test settles the common case, a plain clip, without a search of the bases.
    engine::AudioClip* clip = nullptr;
    if (result) {
        clip = typeid(*result) == typeid(engine::AudioClip) ? static_cast<engine::AudioClip*>(result.get())
                                                            : dynamic_cast<engine::AudioClip*>(result.get());
    }
    auto mgr = audio ? audio->mMgr.lock() : nullptr;
    PlayClip(std::move(audio), clip ? std::shared_ptr<engine::AudioClip>(result, clip) : nullptr, mgr.get());
}

void CAudioMono::PlayClip(std::shared_ptr<CAudio> audio, const std::shared_ptr<engine::AudioClip>& clip,
                          const CAudioManager* mgr) {
    if (mPlayCor) {
        mPlayCor.Stop();
        mPlayCor = {};
    }
    if (Present(audioSource) && audioSource->isPlaying()) audioSource->Stop();

    isPlaying = false;
    audioInfo = std::move(audio);
    const CAudio* info = audioInfo.get();
    if (info) {
        isLoop = info->isLoop;
        volume = info->volume;
    }

    // A destroyed player may still have its object; only then is it looked up through the
    // owning reference.
    std::shared_ptr<engine::GameObject> held;
    engine::GameObject* go = Owner();
    if (IsDestroyed()) {
        held = gameObject();
        go = held.get();
    }
    if (go && !go->activeSelf()) go->SetActive(true);
    if (!Present(audioSource) && go) {
        auto source = go->GetComponent<engine::AudioSource>();
        if (!source) source = go->AddComponent<engine::AudioSource>();
        audioSource = source;
    }
    if (!Present(audioSource)) return;  // the player's object is gone: nothing to play on

    // A pooled player mostly plays the clip it played last; the source keeps it then.
    if (audioSource->clip() != clip) audioSource->SetClip(clip);
    audioSource->SetTime(0);
    audioSource->SetLoop(isLoop);

    // A sound always starts at its category volume; the category switch only bites through
    // the manager's volume setters.
    InitAudioState(info, mgr);
    audioSource->SetVolume(volume);

    audioSource->SetPitch(1);
    if (info && Present(clip) && clip->length() > kMinPitchedLength) audioSource->SetPitch(info->pitch);

    if (!audioSource->enabled()) audioSource->SetEnabled(true);
    if (Present(audioSource->clip())) {
        audioSource->Play();
        isPlaying = true;
    }
    mPlayCor = StartCoroutine(UpdateAudio());
}

void CAudioMono::InitAudioState(const CAudio* audio, const CAudioManager* mgr) {
    if (audio && Present(mgr)) {
        const bool bgm = audio->audioType == AudioType::BGM;
        volume = bgm ? mgr->BGMAudioVolume() : mgr->EffectAudioVolume();
        SetAudioState(bgm ? mgr->isPlayBgmAudio : mgr->isPlayEffectAudio);
    } else {
        volume = 1;
        SetAudioState(true);
    }
}

void CAudioMono::SetAudioState(bool state) {
    if (Present(audioSource)) audioSource->SetVolume(state ? volume : 0.0f);
}

engine::Routine CAudioMono::UpdateAudio() {
    if (Present(audioSource) && Present(audioSource->clip())) {
        // Only a new play replaces the source, and it stops this watcher first; so the member
        // keeps the source alive for as long as this loop runs.
        engine::AudioSource* source = audioSource.get();
        while (source->isPlaying()) {
            isPlaying = true;
            co_await engine::NextFrame{};
        }
    }
    if (auto info = audioInfo) {
        isPlaying = false;
        // Cleared first so that the Hide below does not stop the routine that is running it.
        mPlayCor = {};
        info->Hide();
    }
}

void CAudioMono::Hide() {
    if (Present(audioSource)) audioSource->Stop();
    isPlaying = false;
    if (mPlayCor) {
        mPlayCor.Stop();
        mPlayCor = {};
    }
    if (IsDestroyed()) {
        if (auto go = gameObject()) go->SetActive(false);
    } else if (auto* go = Owner()) {
        go->SetActive(false);
    }
}

void CAudioMono::OnDestroy() {
    if (mPlayCor) {
        mPlayCor.Stop();
        mPlayCor = {};
    }
    if (Present(audioSource)) engine::Object::Destroy(audioSource);
}
