#include "MainScripts/AudioModule/CAudio.h"

#include "Engine/Core/GameObject.h"
#include "MainScripts/AudioModule/CAudioMono.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"

using engine::Present;

void CAudio::Init(const std::shared_ptr<CAudioManager>& mgr) { mMgr = mgr; }

void CAudio::Play(const std::shared_ptr<engine::AudioClip>& clip) {
    if (!Present(clip)) return;
    auto mgr = mMgr.lock();
    if (!mgr) return;  // only a manager has a pool and a root to play under

    // A hidden request gave its player back to the pool, where another request may hold it by
    // now; so it takes a player from the pool like a new request. Only a request that still
    // holds its player active plays on it again.
    std::shared_ptr<CAudioMono> mono;
    if (isActive) mono = audioMono.lock();
    if (!isActive || !Present(mono)) {
        mono = mgr->GetAudioMono();
        if (!Present(mono)) {
            mono = CAudioMono::Create("AudioSource_" + audioName, mgr->Root());
        }
        audioMono = mono;
        mgr->AddAudioMono(mono);
    }
    if (Present(mono)) {
        // A present player's object is alive: the scene holds it until it is destroyed, and that
        // destroys the player first.
        if (auto* go = mono->gameObjectRaw()) go->SetActive(true);
        mono->PlayClip(shared_from_this(), clip, mgr.get());
        isActive = true;
    }
    isPlaying = true;
}

void CAudio::Hide() {
    if (isActive) {
        auto mono = audioMono.lock();
        if (Present(mono)) mono->Hide();
        if (auto mgr = mMgr.lock()) mgr->ReleaseAudioMono(mono);
        isActive = false;
    }
    isPlaying = false;
}

void CAudio::OnDestory() {
    auto mono = audioMono.lock();
    if (isActive && Present(mono)) engine::Object::Destroy(mono->gameObject());
}
