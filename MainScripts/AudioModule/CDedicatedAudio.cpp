#include "MainScripts/AudioModule/CDedicatedAudio.h"

#include "Engine/Core/GameObject.h"
#include "MainScripts/AudioModule/CAudioMono.h"
#include "MainScripts/AudioModule/CBGMAudio.h"
#include "MainScripts/AudioModule/CLoopAudio.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"

using engine::Present;

namespace {

template <DedicatedPlayer Which>
std::shared_ptr<CAudioMono>& PlayerOf(CAudioManager& mgr) {
    if constexpr (Which == DedicatedPlayer::Music) return mgr.bgmMono;
    else return mgr.loopMono;
}

template <DedicatedPlayer Which>
constexpr const char* kObjectPrefix = Which == DedicatedPlayer::Music ? "bgmMono_" : "loopMono_";

}  // namespace

template <class Base, DedicatedPlayer Which>
void CDedicatedAudio<Base, Which>::Play(const std::shared_ptr<engine::AudioClip>& clip) {
    if (!Present(clip)) return;
    auto mgr = this->mMgr.lock();
    if (!mgr) return;

    auto& slot = PlayerOf<Which>(*mgr);
    // Made once and reused; its object keeps the first track's name.
    if (!Present(slot)) slot = CAudioMono::Create(kObjectPrefix<Which> + this->audioName, mgr->Root());
    auto mono = slot;
    mPlayer = mono;
    if (Present(mono)) {
        if (auto go = mono->gameObject()) go->SetActive(true);
        mono->PlayClip(this->shared_from_this(), clip, mgr.get());
        this->isActive = true;
    }
    this->isPlaying = true;
}

template <class Base, DedicatedPlayer Which>
void CDedicatedAudio<Base, Which>::Hide() {
    if (this->isActive) {
        if (auto mono = mPlayer.lock(); Present(mono)) mono->Hide();
        this->isActive = false;
    }
    this->isPlaying = false;
}

template <class Base, DedicatedPlayer Which>
void CDedicatedAudio<Base, Which>::OnDestory() {
    Base::OnDestory();
    auto mono = mPlayer.lock();
    if (this->isActive && Present(mono)) engine::Object::Destroy(mono->gameObject());
}

template class CDedicatedAudio<CAudio, DedicatedPlayer::Music>;
template class CDedicatedAudio<CBGMAudio, DedicatedPlayer::Loop>;
