// Set-up, the player pool, the two volumes, the background music and the looping track.
#include "MainScripts/AudioModule/Manager/CAudioManager.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"

using engine::AssetHandle;
using engine::AssetService;
using engine::Present;

namespace {
// Volume changes smaller than this are slider noise and change nothing.
constexpr float kVolumeStep = 0.001f;
}  // namespace

// --- the request tables ---

std::shared_ptr<CAudio> CAudioManager::AudioTable::Set(const std::string& name, std::shared_ptr<CAudio> value) {
    for (auto& [key, audio] : mEntries)
        if (key == name) return std::exchange(audio, std::move(value));
    mEntries.emplace_back(name, std::move(value));
    return nullptr;
}

std::shared_ptr<CAudio> CAudioManager::AudioTable::Remove(const std::string& name) {
    auto it = std::find_if(mEntries.begin(), mEntries.end(), [&](const auto& e) { return e.first == name; });
    if (it == mEntries.end()) return nullptr;
    auto audio = std::move(it->second);
    mEntries.erase(it);
    return audio;
}

bool CAudioManager::AudioTable::Holds(const CAudio* audio) const noexcept {
    return std::any_of(mEntries.begin(), mEntries.end(), [&](const auto& e) { return e.second.get() == audio; });
}

bool CAudioManager::AudioTable::HoldsLoad(const AssetHandle& handle) const noexcept {
    return std::any_of(mEntries.begin(), mEntries.end(),
                       [&](const auto& e) { return e.second && e.second->OperationHandle == handle; });
}

std::vector<std::shared_ptr<CAudio>> CAudioManager::AudioTable::Values() const {
    std::vector<std::shared_ptr<CAudio>> out;
    out.reserve(mEntries.size());
    for (const auto& e : mEntries) out.push_back(e.second);
    return out;
}

bool CAudioManager::WarnIfFailed(const AssetHandle& handle) {
    if (handle.IsDone() && handle.Status() != engine::AsyncOperationStatus::Failed) return false;
    // The load's own failure message, or dots when it carries none.
    std::string message;
    if (handle.OperationException()) message = handle.ExceptionMessage();
    engine::Log::Warning("instantiate error:" + (message.empty() ? std::string(".....") : message));
    return true;
}

// --- set-up ---

std::shared_ptr<CAudioManager> CAudioManager::Self() {
    return std::static_pointer_cast<CAudioManager>(shared_from_this());
}

void CAudioManager::Awake() {
    if (auto go = gameObject()) go->MarkDontDestroyOnLoad();
    Instance = Self();
    InitData();
}

void CAudioManager::OnDestroy() { ReleaseAllAudio(); }

void CAudioManager::InitData() {
    mLoadingAudioDic.Clear();
    mLoadedAudioDic.Clear();
    mLoadingUnLimitDic.Clear();
    mLoadedUnlimitedAudioDic.Clear();
    mActivedMonoList.clear();
    mNoActivedMonoList.clear();
    isPlayBgmAudio = true;
    isPlayEffectAudio = true;
}

std::shared_ptr<engine::Transform> CAudioManager::Root() {
    if (!mRoot) mRoot = transform();
    return mRoot;
}

// --- the player pool ---

void CAudioManager::AddAudioMono(const std::shared_ptr<CAudioMono>& mono) {
    if (Present(mono)) mActivedMonoList.push_back(mono);
}

std::shared_ptr<CAudioMono> CAudioManager::GetAudioMono() {
    if (mNoActivedMonoList.empty()) return nullptr;
    return mNoActivedMonoList.pop_front();
}

void CAudioManager::ReleaseAudioMono(const std::shared_ptr<CAudioMono>& tempAudio) {
    if (!Present(tempAudio)) return;
    auto it = std::find(mActivedMonoList.begin(), mActivedMonoList.end(), tempAudio);
    if (it == mActivedMonoList.end()) return;
    auto mono = std::move(*it);  // the list's reference moves on to the queue
    mActivedMonoList.erase(it);
    if (!mNoActivedMonoList.contains(mono)) mNoActivedMonoList.push_back(std::move(mono));
}

// --- volumes ---

void CAudioManager::SetBgmValue(float bgmValue) {
    if (std::fabs(bgmValue - bgmAudioVolume) < kVolumeStep) return;
    // Music is not loaded while the volume is 0; the first audible volume loads the kept name.
    if (bgmValue > 0 && bgmAudioVolume == 0) LoadBGM(curBGMName, true, bgmValue, false, AudioType::BGM, 1);
    bgmAudioVolume = bgmValue;
    const bool on = bgmValue > 0 && isPlayBgmAudio;
    if (Present(bgmMono)) {
        bgmMono->volume = bgmValue;
        bgmMono->SetAudioState(on);
    }
    if (mCurrentBGM && on && !mCurrentBGM->isPlaying) PlayBGM(mCurrentBGM->audioName);
}

void CAudioManager::SetEffectValue(float effectValue) {
    if (std::fabs(effectValue - effectAudioVolume) < kVolumeStep) return;
    effectAudioVolume = effectValue;
    const bool on = isPlayEffectAudio && effectValue > 0;
    // The dedicated music and loop players are not in the list, so this never reaches them.
    for (const auto& mono : mActivedMonoList) {
        if (!Present(mono) || !mono->AudioInfo() || mono->AudioInfo()->audioType == AudioType::BGM) continue;
        mono->volume = effectValue;
        mono->SetAudioState(on);
    }
}

// --- music ---

void CAudioManager::PlayBGM(const std::string& audioName) {
    // While locked, a music request silences the music and starts nothing, whatever it names.
    if (isLockBGM) {
        StopBGM();
        return;
    }
    // Asking for the track that already plays keeps it playing rather than restarting it.
    if (mCurrentBGM && mCurrentBGM->isPlaying && !audioName.empty() && mCurrentBGM->audioName == audioName) return;
    StopBGM();
    if (audioName.empty()) return;
    curBGMName = audioName;
    if (bgmAudioVolume > 0) LoadBGM(audioName, true, bgmAudioVolume, false, AudioType::BGM, 1);
}

void CAudioManager::StopBGM() {
    if (!mCurrentBGM) return;
    auto current = std::move(mCurrentBGM);
    current->Hide();
    if (current->OperationHandle.IsValid()) AssetService::Get().Release(current->OperationHandle);
    beforeBGMName = curBGMName;
    curBGMName.clear();
}

AssetHandle CAudioManager::StartLoad(const std::string& _audioName, const Completion& done, bool nameInWarning) {
    AssetHandle handle = AssetService::Get().LoadAudioClip(_audioName);
    if (!handle.IsValid()) {
        engine::Log::Warning(nameInWarning ? "资源不可用！" + _audioName : std::string("资源不可用！"));
        return handle;
    }
    handle.RemoveCompleted(done);
    handle.AddCompleted(done);
    return handle;
}

bool CAudioManager::ReleaseIfDestroyed(AssetHandle& handle) {
    if (!IsDestroyed()) return false;
    if (handle.IsValid()) AssetService::Get().Release(handle);
    return true;
}

// Music and the looping track load the same way; only the request type, the slot of the loading
// request and the completion handler differ.
template <class TAudio>
void CAudioManager::LoadDedicated(const std::string& _audioName, bool _isLoop, float _volume, AudioType audioType,
                                  float pitch, const Completion& done, std::shared_ptr<TAudio>& loadingSlot) {
    if (_audioName.empty()) return;
    if (!isPlayBgmAudio && !isPlayEffectAudio && !_isLoop) return;
    AssetHandle handle = StartLoad(_audioName, done, /*nameInWarning=*/true);
    if (!handle.IsValid()) return;
    // A load still pending here is superseded: its completion would play nothing, so it is
    // given back now.
    auto request = MakeRequest<TAudio>(_audioName, audioType, _isLoop, _volume, pitch, handle);
    auto replaced = std::exchange(loadingSlot, std::move(request));
    ReleaseIfUnreached(replaced);
}

// Only the load of the latest request may start: an older load never plays its clip under a
// newer request's name.
template <class TAudio>
void CAudioManager::DedicatedCompleted(AssetHandle obj, std::shared_ptr<TAudio>& loadingSlot,
                                       std::shared_ptr<TAudio>& currentSlot) {
    if (IsDestroyed() && loadingSlot && loadingSlot->OperationHandle == obj) loadingSlot.reset();
    if (ReleaseIfDestroyed(obj)) return;
    if (WarnIfFailed(obj)) return;
    if (loadingSlot && loadingSlot->OperationHandle == obj) {
        auto clip = obj.Result();
        if (!Present(clip)) return;
        // A looping track replaces the music switch until StopLoop; the music that plays is
        // switched off only by the next music volume change.
        if constexpr (std::is_same_v<TAudio, CLoopAudio>) isPlayBgmAudio = false;
        auto replaced = std::exchange(currentSlot, loadingSlot);
        currentSlot->Play(clip);
        ReleaseIfUnreached(replaced);
        return;
    }
    if (!HoldsLoad(obj)) AssetService::Get().Release(obj);
}

void CAudioManager::LoadBGM(const std::string& _audioName, bool _isLoop, float _volume, bool /*isRestart*/,
                            AudioType audioType, float pitch) {
    LoadDedicated(_audioName, _isLoop, _volume, audioType, pitch,
                  Completion::Bind<&CAudioManager::BGMInstantiateCompleted>(Self()), loadingBGM);
}

void CAudioManager::BGMInstantiateCompleted(AssetHandle obj) { DedicatedCompleted(obj, loadingBGM, mCurrentBGM); }

// --- the looping track ---

void CAudioManager::PlayLoop(const std::string& audioName) {
    if (mCurrentLoop && mCurrentLoop->isPlaying && !audioName.empty() && mCurrentLoop->audioName == audioName) return;
    StopLoop();
    if (audioName.empty()) return;
    curLoopName = audioName;
    // Unlike music, a loop asked for at music volume 0 is not loaded later either.
    if (bgmAudioVolume > 0) LoadLoop(audioName, true, bgmAudioVolume, false, AudioType::Loop, 1);
}

void CAudioManager::StopLoop() {
    isPlayBgmAudio = true;
    if (!mCurrentLoop) return;
    auto current = std::move(mCurrentLoop);
    current->Hide();
    if (current->OperationHandle.IsValid()) AssetService::Get().Release(current->OperationHandle);
    curLoopName.clear();
}

void CAudioManager::LoadLoop(const std::string& _audioName, bool _isLoop, float _volume, bool /*isRestart*/,
                             AudioType audioType, float pitch) {
    LoadDedicated(_audioName, _isLoop, _volume, audioType, pitch,
                  Completion::Bind<&CAudioManager::LoopInstantiateCompleted>(Self()), loadingLoop);
}

void CAudioManager::LoopInstantiateCompleted(AssetHandle obj) { DedicatedCompleted(obj, loadingLoop, mCurrentLoop); }
