/*
 * Plays a music request on the player kept in the manager's bgmMono, which is made when that slot
 * holds no present player and never enters the pool lists. Hide stops the player but leaves it in
 * the slot for the next track.
 */
#include "MainScripts/AudioModule/CBGMAudio.h"

#include "Engine/Core/GameObject.h"
#include "MainScripts/AudioModule/CAudioMono.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"

using engine::Present;

void CBGMAudio::Play(const std::shared_ptr<engine::AudioClip>& clip) {
    if (!Present(clip)) return;
    auto mgr = mMgr.lock();
    if (!mgr) return;

    auto mono = mgr->bgmMono;
    // The music player is made once and reused; its object keeps the first track's name.
    if (!Present(mono)) {
        mono = CAudioMono::Create("bgmMono_" + audioName, mgr->Root());
        mgr->bgmMono = mono;
    }
    bgmMono = mono;
    if (Present(mono)) {
        if (auto go = mono->gameObject()) go->SetActive(true);
        mono->PlayClip(shared_from_this(), clip, mgr.get());
        isActive = true;
    }
    isPlaying = true;
}

void CBGMAudio::Hide() {
    if (isActive) {
        if (auto mono = bgmMono.lock(); Present(mono)) mono->Hide();
        isActive = false;
    }
    isPlaying = false;
}

void CBGMAudio::OnDestory() {
    // The base looks at audioMono, which Play here never sets, so the music player needs its own
    // destroy below.
    CAudio::OnDestory();
    auto mono = bgmMono.lock();
    if (isActive && Present(mono)) engine::Object::Destroy(mono->gameObject());
}
