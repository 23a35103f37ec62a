// Audio: one manager per process, on a scene object that survives scene loads. Names are asset
// names in the folder the host's --assets gives (bgm_sample.wav is "bgm_sample").
#include "Engine/Core/GameObject.h"
#include "MainScripts/AudioModule/Manager/CAudioManager.h"

void GuideAudio() {
    auto audio = engine::GameObject::Create("AudioManager")->AddComponent<CAudioManager>();
    audio->SetBgmValue(0.6f);     // music volume
    audio->SetEffectValue(0.8f);  // every other category
    audio->PlayBGM("bgm_sample");
    audio->PlayUI("ui_click");
    // Later, from anywhere: CAudioManager::Instance->StopBGM();
}
