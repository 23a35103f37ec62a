#pragma once
// The audio service that the game code calls: it loads clips by asset name through the
// asset-loading service and plays them by category, with one background music track and one
// looping track on dedicated players and the short sounds (talk, interface, battle) on a pool
// of players. It owns every request, load handle and player that it makes.
//
// CAudioManager.cpp holds set-up, the pool, the volumes, the music and the looping track;
// CAudioManager_Other.cpp the short sounds and the stop and release operations.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Engine/Assets/AssetService.h"
#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Transform.h"
#include "MainScripts/AudioModule/AudioType.h"
#include "MainScripts/AudioModule/CAudio.h"
#include "MainScripts/AudioModule/CAudioMono.h"
#include "MainScripts/AudioModule/CBGMAudio.h"
#include "MainScripts/AudioModule/CLoopAudio.h"
#include "MainScripts/AudioModule/Manager/CMonoQueue.h"

class CEventHandlerMgr;

class HOTSHELL_API CAudioManager : public engine::Component {
public:
    // The manager woken last; never cleared.
    static inline std::shared_ptr<CAudioManager> Instance;

    float BGMAudioVolume() const noexcept { return bgmAudioVolume; }
    float EffectAudioVolume() const noexcept { return effectAudioVolume; }
    // The transform under which every player object is created: the manager's own.
    std::shared_ptr<engine::Transform> Root();
    bool IsLockBGM() const noexcept { return isLockBGM; }
    void SetIsLockBGM(bool locked) noexcept { isLockBGM = locked; }

    // The player pool.
    void AddAudioMono(const std::shared_ptr<CAudioMono>& mono);
    std::shared_ptr<CAudioMono> GetAudioMono();
    void ReleaseAudioMono(const std::shared_ptr<CAudioMono>& tempAudio);

    void SetBgmValue(float bgmValue);
    void SetEffectValue(float effectValue);

    void PlayBGM(const std::string& audioName);
    void StopBGM();
    void PlayLoop(const std::string& audioName);
    void StopLoop();

    void PlayTalk(const std::string& audioName, float pitch);
    void PlayUI(const std::string& audioName);
    void PlayBattle(const std::string& audioName);
    void StopBattle(const std::shared_ptr<CAudio>& effect);
    void StopAllBattle();
    void StopStory();
    void StopClick();
    void ReleaseAudio(const std::shared_ptr<CAudio>& cAduio);
    void CloseAllUnlimited();
    void ClearData();

    // Shell-internal; the game code uses ClearData and the operations above.
    void ReleaseAllAudio();
    void DestroyAudio(const std::shared_ptr<CAudio>& cAudio);

protected:
    void Awake() override;
    void OnDestroy() override;
    void InitData();

private:
    using Completion = engine::Delegate<void(engine::AssetHandle)>;
    // Requests by asset name, enumerated in the order the names were first filed; a name
    // filed again keeps its place. The tables stay small, so a vector serves.
    class AudioTable {
    public:
        // Files value under name and gives back the request it replaced, if any.
        std::shared_ptr<CAudio> Set(const std::string& name, std::shared_ptr<CAudio> value);
        std::shared_ptr<CAudio> Remove(const std::string& name);
        bool Holds(const CAudio* audio) const noexcept;
        bool HoldsLoad(const engine::AssetHandle& handle) const noexcept;
        std::vector<std::shared_ptr<CAudio>> Values() const;
        const std::vector<std::pair<std::string, std::shared_ptr<CAudio>>>& Entries() const noexcept { return mEntries; }
        void Clear() noexcept { mEntries.clear(); }

    private:
        std::vector<std::pair<std::string, std::shared_ptr<CAudio>>> mEntries;
    };

    std::shared_ptr<CAudioManager> Self();

    void LoadBGM(const std::string& _audioName, bool _isLoop, float _volume, bool isRestart, AudioType audioType,
                 float pitch);
    void LoadLoop(const std::string& _audioName, bool _isLoop, float _volume, bool isRestart, AudioType audioType,
                  float pitch);
    void BGMInstantiateCompleted(engine::AssetHandle obj);
    void LoopInstantiateCompleted(engine::AssetHandle obj);

    void PlayUnlimited(const std::string& _audioName, AudioType audioType, bool _isLoop, float _volume, float pitch,
                       std::function<void(const std::shared_ptr<CAudio>&)> onComplete);
    void InstantiateUnlimitedCompleted(engine::AssetHandle resOpera);
    void PlayInstantiateUnlimited(const std::shared_ptr<CAudio>& loadAudio,
                                  const std::shared_ptr<engine::AudioClip>& clip);
    void StopAudio(const std::shared_ptr<CAudio>& audio);
    std::int32_t GetActivedAduioNum() const;
    void ClearDictionary(AudioTable& dict);

    // Every load handle that a request holds is given back by the manager. These keep that
    // true for requests that drop out of every table and slot without being stopped.
    std::array<const CAudio*, 6> Slots() const noexcept;  // the single-request fields
    bool Reaches(const CAudio* audio) const;
    bool HoldsLoad(const engine::AssetHandle& handle) const;
    void ReleaseIfUnreached(const std::shared_ptr<CAudio>& audio);
    template <class TAudio>
    void LoadDedicated(const std::string& _audioName, bool _isLoop, float _volume, AudioType audioType, float pitch,
                       const Completion& done, std::shared_ptr<TAudio>& loadingSlot);
    template <class TAudio>
    void DedicatedCompleted(engine::AssetHandle obj, std::shared_ptr<TAudio>& loadingSlot,
                            std::shared_ptr<TAudio>& currentSlot);
    // Asks for the clip with `done` as the load's one completion handler; invalid warns and gives
    // an invalid handle.
    engine::AssetHandle StartLoad(const std::string& _audioName, const Completion& done, bool nameInWarning);
    // A new request of type TAudio for what is to be played and the load that brings its clip.
    template <class TAudio>
    std::shared_ptr<TAudio> MakeRequest(const std::string& _audioName, AudioType audioType, bool _isLoop,
                                        float _volume, float pitch, const engine::AssetHandle& handle) {
        auto audio = std::make_shared<TAudio>();
        audio->Init(Self());
        audio->audioName = _audioName;
        audio->audioType = audioType;
        audio->isLoop = _isLoop;
        audio->volume = _volume;
        audio->pitch = pitch;
        audio->OperationHandle = handle;
        return audio;
    }
    // A load that completes after the manager was destroyed is given back and builds nothing.
    bool ReleaseIfDestroyed(engine::AssetHandle& handle);

    // Not done or failed: the warning is written and the completion goes no further.
    static bool WarnIfFailed(const engine::AssetHandle& handle);

    // The fields: public ones are the flags and players the game code reads.
private:
    static constexpr std::int32_t audioMaxNum = 3;
    AudioTable mLoadingAudioDic;
    AudioTable mLoadedAudioDic;
    AudioTable mLoadingUnLimitDic;
    AudioTable mLoadedUnlimitedAudioDic;
    std::vector<std::shared_ptr<CAudioMono>> mActivedMonoList;
    CMonoQueue mNoActivedMonoList;
    std::string curBGMName;
    std::string beforeBGMName;

public:
    bool isPlayBgmAudio = false;

private:
    std::shared_ptr<CBGMAudio> mCurrentBGM;
    std::shared_ptr<CBGMAudio> loadingBGM;
    float bgmAudioVolume = 0;

public:
    std::shared_ptr<CAudioMono> bgmMono;

private:
    std::string curLoopName;
    std::shared_ptr<CLoopAudio> mCurrentLoop;
    std::shared_ptr<CLoopAudio> loadingLoop;

public:
    std::shared_ptr<CAudioMono> loopMono;

private:
    float effectAudioVolume = 0;

public:
    bool isPlayEffectAudio = false;

protected:
    // For derived managers; this class never sets or reads them.
    std::shared_ptr<CEventHandlerMgr> ServerEvent;
    std::shared_ptr<CEventHandlerMgr> ClientEvent;

private:
    bool isLockBGM = false;
    std::shared_ptr<engine::Transform> mRoot;
    std::shared_ptr<CAudio> mCurrentTalk;
    std::shared_ptr<CAudio> mCurrentClick;
};
