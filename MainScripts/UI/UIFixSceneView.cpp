#include "MainScripts/UI/UIFixSceneView.h"

#include <array>

#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/Utf8.h"
#include "Engine/Net/WebRequest.h"
#include "Engine/UI/Texture.h"
#include "MainScripts/Tools/CompositeFormat.h"
#include "MainScripts/Tools/ModuleName.h"

#include "MainScripts/Manager/CDLLHotFixManager.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/ProjectScript/CAppInfo.h"

namespace {

using Listener = engine::Delegate<void()>;

}  // namespace

void UIFixSceneView::Start() {
    auto self = std::static_pointer_cast<UIFixSceneView>(shared_from_this());
    Instance = self;

    // Only the retry button is cleared: listeners stored in the scene stay, run-time ones go.
    updateBtn->onClick.RemoveAllListeners();
    updateBtn->onClick.AddListener(Listener::Bind<&UIFixSceneView::UpdateBtnClick>(self));
    btShiLing->onClick.AddListener(Listener::Bind<&UIFixSceneView::ShiLingClick>(self));
    btnCloseAge->onClick.AddListener(Listener::Bind<&UIFixSceneView::CloseAgeClick>(self));
    btnRepair->onClick.AddListener(Listener::Bind<&UIFixSceneView::RepairClick>(self));
}

void UIFixSceneView::ShowErrorPanel(const std::string& prompt, engine::Delegate<void()> callback) {
    txtErrorInfo->SetText(texts.Shown(prompt));
    mFailedAction = std::move(callback);
    networkErrorTips->SetActive(true);
}

void UIFixSceneView::UpdateBtnClick() {
    // Hidden before the action runs: an action that fails at once may call ShowErrorPanel again,
    // and hiding afterwards would close that new panel.
    networkErrorTips->SetActive(false);
    // The action stays stored: a second failure with no new panel would retry the same way.
    if (mFailedAction) mFailedAction();
}

void UIFixSceneView::UpdateProgress(std::int32_t curCount, std::int32_t totalCount, const std::string& tips) {
    // 3 of 4 gives 0.75, while 0 of 0 gives a full bar instead of a division by zero. The quotient
    // is not clamped here, so 5 of 4 passes 1.25 on.
    const float value = totalCount <= 0 ? 1.0f : static_cast<float>(curCount) / static_cast<float>(totalCount);
    progressSlider->SetValue(value);
    const std::array<std::int32_t, 2> args{curCount, totalCount};
    txtLoading->SetText(hotshell::composite_format::Format(tips, args));  // throws before the text is touched
}

void UIFixSceneView::UpdateProgressPercent(float value, const std::string& tips) {
    progressSlider->SetValue(value);
    txtLoading->SetText(tips);
}

std::string UIFixSceneView::VersionText(const std::optional<std::string>& resVersion,
                                        const std::optional<std::string>& appVersion,
                                        const std::optional<std::string>& dllVersion) {
    // The values come from the server configuration and the packaged files.
    const auto add = [](std::string& text, const std::optional<std::string>& value) {
        if (!value) return;
        const std::string_view kept = engine::Utf8Prefix(*value, kMaxVersionValueBytes);
        text += kept;
        if (kept.size() < value->size()) text += "…";
    };
    std::string text = "ResVersion: ";
    add(text, resVersion);
    text += "\nAppVersion: ";
    add(text, appVersion);
    text += " - ";
    add(text, dllVersion);
    return text;
}

void UIFixSceneView::SetVersionNumber() {
    auto& config = CServerConfig_Summary::Instance();
    // Once entered, the code that runs: after a recovery it is not the version the server names.
    std::optional<std::string> code = config.ServerDllVersion;
    if (CDLLHotFixManager::EntryCalled() && CDLLHotFixManager::Instance)
        code = CDLLHotFixManager::Instance->LocalDLLVersion();
    txtVersion->SetText(VersionText(config.ResourceShowVersion(), CAppInfo::Instance().AppVersion(), code));
}

void UIFixSceneView::ShiLingClick() {
    uiAgeTipPanel->SetActive(true);
    // Asked on each opening, so a picture that failed to load is tried again the next time.
    StartLoadAgeTipImg(CServerConfig_Summary::Instance().TitlesNum());
}

void UIFixSceneView::CloseAgeClick() { uiAgeTipPanel->SetActive(false); }

void UIFixSceneView::StartLoadVersionNumImg(const std::string& end) {
    StartCoroutine(LoadVersionNumImage(end));
}

void UIFixSceneView::StartLoadAgeTipImg(const std::string& end) {
    // Once a picture is shown (loaded, or given by the scene) the panel keeps it.
    if (engine::Present(ageTipImage->texture())) return;
    StartCoroutine(LoadAgeTipImage(end));
}

// The name is taken by value because the coroutine can outlive the string its caller passed by
// reference.
engine::Routine UIFixSceneView::LoadVersionNumImage(std::string end) {
    co_await LoadImage("versionnum.", std::move(end), &UIFixSceneView::versionNumImage);
}

engine::Routine UIFixSceneView::LoadAgeTipImage(std::string end) {
    co_await LoadImage("agetip.", std::move(end), &UIFixSceneView::ageTipImage);
}

// `target` names a member rather than a widget, so the widget is looked up only after the load.
// `kind` is kept as a bare pointer across the wait, so it must outlive the routine, as string
// literals do.
engine::Routine UIFixSceneView::LoadImage(const char* kind, std::string end,
                                          std::shared_ptr<engine::RawImage> UIFixSceneView::*target) {
    // The piece comes from game code or the server configuration ("titlesNum").
    if (!hotshell::IsSafePictureNamePiece(end)) {
        engine::Log::Error("Failed to load image: refused picture name " + end);
        co_return;
    }
    // With "agetip." and "2" the path ends in "/agetip.2.png"; `kind` brings its own dot.
    const std::string location = engine::Application::streamingAssetsPath() + "/" + kind + end + ".png";
    auto request = engine::WebRequest::GetTexture(location);
    request->Send();
    co_await *request;
    if (request->result() == engine::WebRequestResult::Success) {
        auto& image = this->*target;  // the target as the scene has it now
        image->SetTexture(request->texture());
        // A white tint leaves the picture's own colours unchanged.
        image->SetColor(engine::Color::White());
    } else {
        engine::Log::Error("Failed to load image: " + request->error());
    }
    // Reached after success and failure alike, once the texture or the error text has been read.
    request->Dispose();
}
