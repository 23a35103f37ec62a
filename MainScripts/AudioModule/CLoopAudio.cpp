/*
 * Plays a looping request on the player in the manager's loopMono, apart from bgmMono, so starting
 * a loop does not stop the music.
 */
#include "MainScripts/AudioModule/CLoopAudio.h"

#include "Engine/Core/GameObject.h"
#include "MainScripts/AudioModule/CAudioMono.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"

using engine::Present;

void CLoopAudio::Play(const std::shared_ptr<engine::AudioClip>& clip) {
    if (!Present(clip)) return;
    auto mgr = mMgr.lock();
    if (!mgr) return;

    auto mono = mgr->loopMono;
    if (!Present(mono)) {
        mono = CAudioMono::Create("loopMono_" + audioName, mgr->Root());
        mgr->loopMono = mono;
    }
    loopMono = mono;
    if (Present(mono)) {
        if (auto go = mono->gameObject()) go->SetActive(true);
        // PlayClip sets the volume by category: a request of type Loop starts at the effect
        // volume, as only BGM takes the music volume.
        mono->PlayClip(shared_from_this(), clip, mgr.get());
        isActive = true;
    }
    isPlaying = true;
}

void CLoopAudio::Hide() {
    if (isActive) {
        if (auto mono = loopMono.lock(); Present(mono)) mono->Hide();
        isActive = false;
    }
    isPlaying = false;
}

void CLoopAudio::OnDestory() {
    // The inherited steps find no player, since Play fills only loopMono.
    CBGMAudio::OnDestory();
    auto mono = loopMono.lock();
    if (isActive && Present(mono)) engine::Object::Destroy(mono->gameObject());
}
