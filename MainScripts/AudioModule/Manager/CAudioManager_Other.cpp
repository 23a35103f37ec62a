// Short sounds (talk, interface and battle sounds on the pooled players) and the stop and
// release operations.
#include <algorithm>
#include <array>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"

using engine::AssetHandle;
using engine::AssetService;
using engine::Present;

// --- starting short sounds ---

void CAudioManager::PlayTalk(const std::string& audioName, float pitch) {
    const bool noName = audioName.empty();
    if (auto talk = std::exchange(mCurrentTalk, nullptr)) ReleaseAudio(talk);
    // An empty name just ends the current talk sound.
    if (noName) return;
    std::weak_ptr<CAudioManager> self = Self();
    PlayUnlimited(audioName, AudioType::Talk, false, effectAudioVolume, pitch,
                  [self](const std::shared_ptr<CAudio>& audio) {
                      if (auto mgr = self.lock()) mgr->ReleaseIfUnreached(std::exchange(mgr->mCurrentTalk, audio));
                  });
}

void CAudioManager::PlayUI(const std::string& audioName) {
    if (auto click = std::exchange(mCurrentClick, nullptr)) ReleaseAudio(click);
    std::weak_ptr<CAudioManager> self = Self();
    PlayUnlimited(audioName, AudioType::Click, false, effectAudioVolume, 1,
                  [self](const std::shared_ptr<CAudio>& audio) {
                      if (auto mgr = self.lock()) mgr->ReleaseIfUnreached(std::exchange(mgr->mCurrentClick, audio));
                  });
}

void CAudioManager::PlayBattle(const std::string& audioName) {
    if (audioName.empty() || GetActivedAduioNum() >= audioMaxNum) return;
    // Loads in flight are not counted above, so the count is made again once a sound has
    // started: the one that would make it more than the cap stops at once.
    std::weak_ptr<CAudioManager> self = Self();
    PlayUnlimited(audioName, AudioType::Battle, false, effectAudioVolume, 1,
                  [self](const std::shared_ptr<CAudio>& audio) {
                      auto mgr = self.lock();
                      if (mgr && audio->audioType == AudioType::Battle && mgr->GetActivedAduioNum() > audioMaxNum)
                          mgr->StopAudio(audio);
                  });
}

void CAudioManager::PlayUnlimited(const std::string& _audioName, AudioType audioType, bool _isLoop, float _volume,
                                  float pitch, std::function<void(const std::shared_ptr<CAudio>&)> onComplete) {
    const AssetHandle handle = StartLoad(
        _audioName, Completion::Bind<&CAudioManager::InstantiateUnlimitedCompleted>(Self()), /*nameInWarning=*/false);
    if (!handle.IsValid()) return;
    auto audio = MakeRequest<CAudio>(_audioName, audioType, _isLoop, _volume, pitch, handle);
    auto replaced = mLoadingUnLimitDic.Set(_audioName, audio);
    audio->OnLoadComplete = [onComplete = std::move(onComplete)](const std::shared_ptr<CAudio>& started) {
        if (onComplete) onComplete(started);
    };
    // The older request of the same name would never be played; its load goes back now.
    ReleaseIfUnreached(replaced);
}

void CAudioManager::InstantiateUnlimitedCompleted(AssetHandle resOpera) {
    if (ReleaseIfDestroyed(resOpera) || WarnIfFailed(resOpera)) return;
    std::shared_ptr<CAudio> found;
    for (const auto& [name, audio] : mLoadingUnLimitDic.Entries()) {
        if (audio && audio->OperationHandle == resOpera) {
            found = audio;
            break;
        }
    }
    if (!found) {
        if (!HoldsLoad(resOpera)) AssetService::Get().Release(resOpera);
        return;
    }
    mLoadingUnLimitDic.Remove(found->audioName);
    auto clip = resOpera.Result();
    if (Present(clip)) {
        PlayInstantiateUnlimited(found, clip);
    } else {
        ReleaseIfUnreached(found);  // nothing to play: nobody will stop it, so give it back here
    }
}

void CAudioManager::PlayInstantiateUnlimited(const std::shared_ptr<CAudio>& loadAudio,
                                             const std::shared_ptr<engine::AudioClip>& clip) {
    if (!Present(clip)) return;
    auto replaced = mLoadedUnlimitedAudioDic.Set(loadAudio->audioName, loadAudio);
    loadAudio->Play(clip);
    if (loadAudio->OnLoadComplete) loadAudio->OnLoadComplete(loadAudio);
    // The earlier sound of this name plays on to its end, but no table reaches it any more.
    ReleaseIfUnreached(replaced);
}

// --- counting and stopping ---

std::int32_t CAudioManager::GetActivedAduioNum() const {
    std::int32_t count = 0;
    for (const auto& mono : mActivedMonoList)
        if (mono && mono->AudioInfo() && mono->AudioInfo()->audioType == AudioType::Battle) ++count;
    return count;
}

void CAudioManager::StopAudio(const std::shared_ptr<CAudio>& audio) {
    if (!audio) return;
    audio->Hide();
    // By name: another request filed under the same name leaves the tables too.
    std::vector<std::shared_ptr<CAudio>> removed;
    for (AudioTable* table : {&mLoadingAudioDic, &mLoadedAudioDic, &mLoadingUnLimitDic, &mLoadedUnlimitedAudioDic})
        if (auto r = table->Remove(audio->audioName); r && r != audio) removed.push_back(std::move(r));
    if (audio->OperationHandle.IsValid()) AssetService::Get().Release(audio->OperationHandle);
    for (const auto& r : removed) ReleaseIfUnreached(r);
}

void CAudioManager::StopBattle(const std::shared_ptr<CAudio>& effect) { StopAudio(effect); }

void CAudioManager::StopAllBattle() {
    // Collected first: each stop edits the list of players in use.
    std::vector<std::shared_ptr<CAudio>> battle;
    for (const auto& mono : mActivedMonoList)
        if (mono && mono->AudioInfo() && mono->AudioInfo()->audioType == AudioType::Battle)
            battle.push_back(mono->AudioInfo());
    for (const auto& audio : battle) StopAudio(audio);
}

void CAudioManager::StopStory() {
    if (auto talk = std::exchange(mCurrentTalk, nullptr)) ReleaseAudio(talk);
}

void CAudioManager::StopClick() {
    if (auto click = std::exchange(mCurrentClick, nullptr)) ReleaseAudio(click);
}

// --- releasing ---

void CAudioManager::ReleaseAudio(const std::shared_ptr<CAudio>& cAduio) {
    if (!cAduio) return;
    auto hold = cAduio;  // the caller's reference may be a slot that this clears
    hold->Hide();
    if (hold->OperationHandle.IsValid()) {
        hold->OperationHandle.RemoveCompleted(Completion::Bind<&CAudioManager::InstantiateUnlimitedCompleted>(this));
        AssetService::Get().Release(hold->OperationHandle);
    }
    // Hidden first, so this leaves the player to the pool.
    hold->OnDestory();
    std::vector<std::shared_ptr<CAudio>> removed;
    for (AudioTable* table : {&mLoadedAudioDic, &mLoadedUnlimitedAudioDic})
        if (auto r = table->Remove(hold->audioName); r && r != hold) removed.push_back(std::move(r));
    for (const auto& r : removed) ReleaseIfUnreached(r);
}

void CAudioManager::DestroyAudio(const std::shared_ptr<CAudio>& cAudio) {
    if (!cAudio) return;
    if (cAudio == mCurrentBGM) mCurrentBGM = nullptr;
    if (cAudio == mCurrentTalk) mCurrentTalk = nullptr;
    if (cAudio == mCurrentClick) mCurrentClick = nullptr;
    if (cAudio->OperationHandle.IsValid()) {
        cAudio->OperationHandle.RemoveCompleted(Completion::Bind<&CAudioManager::InstantiateUnlimitedCompleted>(this));
        AssetService::Get().Release(cAudio->OperationHandle);
    }
    // Not hidden first: a request that is still active takes its player's object with it, and
    // that player leaves the list of players in use at once so that it no longer counts.
    auto mono = cAudio->audioMono.lock();
    const bool destroysPlayer = cAudio->isActive && Present(mono);
    cAudio->OnDestory();
    if (destroysPlayer) {
        auto it = std::find(mActivedMonoList.begin(), mActivedMonoList.end(), mono);
        if (it != mActivedMonoList.end()) mActivedMonoList.erase(it);
    }
}

void CAudioManager::ClearDictionary(AudioTable& dict) {
    for (const auto& audio : dict.Values()) DestroyAudio(audio);
    dict.Clear();
}

void CAudioManager::CloseAllUnlimited() {
    ClearDictionary(mLoadingUnLimitDic);
    ClearDictionary(mLoadedUnlimitedAudioDic);
}

void CAudioManager::ClearData() { ReleaseAllAudio(); }

void CAudioManager::ReleaseAllAudio() {
    StopBGM();
    if (auto talk = std::exchange(mCurrentTalk, nullptr)) ReleaseAudio(talk);
    if (auto click = std::exchange(mCurrentClick, nullptr)) ReleaseAudio(click);
    StopLoop();
    ClearDictionary(mLoadingAudioDic);
    ClearDictionary(mLoadedAudioDic);
    ClearDictionary(mLoadingUnLimitDic);
    ClearDictionary(mLoadedUnlimitedAudioDic);
    // The dedicated music and loop players were only hidden above; pooled players go.
    for (const auto& mono : mActivedMonoList)
        if (Present(mono)) engine::Object::Destroy(mono->gameObject());
    mActivedMonoList.clear();
    while (!mNoActivedMonoList.empty()) {
        auto mono = mNoActivedMonoList.pop_front();
        if (Present(mono)) engine::Object::Destroy(mono->gameObject());
    }
}

// --- loads that nothing reaches any more ---

std::array<const CAudio*, 6> CAudioManager::Slots() const noexcept {
    return {mCurrentBGM.get(), loadingBGM.get(), mCurrentLoop.get(), loadingLoop.get(), mCurrentTalk.get(),
            mCurrentClick.get()};
}

bool CAudioManager::Reaches(const CAudio* audio) const {
    if (!audio) return false;
    for (const CAudio* slot : Slots())
        if (slot == audio) return true;
    for (const AudioTable* table : {&mLoadingAudioDic, &mLoadedAudioDic, &mLoadingUnLimitDic, &mLoadedUnlimitedAudioDic})
        if (table->Holds(audio)) return true;
    return false;
}

bool CAudioManager::HoldsLoad(const AssetHandle& handle) const {
    if (!handle.IsValid()) return false;
    for (const CAudio* slot : Slots())
        if (slot && slot->OperationHandle == handle) return true;
    for (const AudioTable* table : {&mLoadingAudioDic, &mLoadedAudioDic, &mLoadingUnLimitDic, &mLoadedUnlimitedAudioDic})
        if (table->HoldsLoad(handle)) return true;
    return false;
}

void CAudioManager::ReleaseIfUnreached(const std::shared_ptr<CAudio>& audio) {
    if (!audio || Reaches(audio.get())) return;
    // A service that hands out one load for repeated names must not lose it under a request
    // that still holds it.
    if (HoldsLoad(audio->OperationHandle)) return;
    if (audio->OperationHandle.IsValid()) AssetService::Get().Release(audio->OperationHandle);
}
