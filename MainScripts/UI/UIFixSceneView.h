#pragma once
// The boot screen: progress bar and text, error panel with its retry button, version text, the
// version-number picture and the age-tip panel with its picture. A passive view: the boot road
// and the game code reach it through Instance and tell it what to show; the only state it keeps
// is the retry action of the error panel. Widgets are scene references (see BootScreen.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Math.h"
#include "Engine/UI/Button.h"
#include "Engine/UI/Camera.h"
#include "Engine/UI/RawImage.h"
#include "Engine/UI/Slider.h"
#include "Engine/UI/Text.h"
#include "MainScripts/UI/PlayerTexts.h"

class HOTSHELL_API UIFixSceneView : public engine::Component {
public:
    // Set when the engine starts the view; never cleared.
    static inline std::shared_ptr<UIFixSceneView> Instance;

    // Scene references, wired by whoever builds the boot scene.
    std::shared_ptr<engine::GameObject> networkErrorTips, uiAgeTipPanel;
    std::shared_ptr<engine::Button> updateBtn, btShiLing, btnCloseAge, btnRepair;
    std::shared_ptr<engine::Text> txtErrorInfo, txtLoading, txtVersion;
    std::shared_ptr<engine::Slider> progressSlider;
    std::shared_ptr<engine::RawImage> versionNumImage, ageTipImage;
    std::shared_ptr<engine::Camera> UICamera;  // held for the scene; nothing here applies it
    // The player's language's texts for the panel's prompts (the builder also captions the
    // buttons with them); the design's texts when the app has no strings table for it.
    hotshell::PlayerTexts texts;

    // Shows the error panel with `prompt` (in the player's language when `texts` has it); the retry button hides it and runs `callback` (the
    // last one given wins).
    void ShowErrorPanel(const std::string& prompt, engine::Delegate<void()> callback);

    // Bar to curCount / totalCount (1 when totalCount <= 0), text to `tips` with {0} = curCount
    // and {1} = totalCount. A malformed `tips` throws engine::FormatError after the bar is set,
    // and the text keeps what it showed.
    void UpdateProgress(std::int32_t curCount, std::int32_t totalCount, const std::string& tips);
    // Bar and text exactly as given.
    void UpdateProgressPercent(float value, const std::string& tips);

    // "ResVersion: <resource version>\nAppVersion: <app version> - <code version>": the code
    // version that runs once the game is entered (after a recovery, not the server's), the
    // server's before. Only after the server configuration has been decoded.
    void SetVersionNumber();
    // The text SetVersionNumber writes; a missing value adds nothing. A value longer than
    // kMaxVersionValueBytes is cut between characters and ends in "…", so that both lines stay
    // whole within what the screen draws.
    static constexpr std::size_t kMaxVersionValueBytes = 1024;
    static std::string VersionText(const std::optional<std::string>& resVersion,
                                   const std::optional<std::string>& appVersion,
                                   const std::optional<std::string>& dllVersion);

    // Loads <packaged data folder>/versionnum.<end>.png into versionNumImage; every call loads.
    void StartLoadVersionNumImg(const std::string& end);
    // Loads <packaged data folder>/agetip.<end>.png into ageTipImage while it has no texture.
    void StartLoadAgeTipImg(const std::string& end);

protected:
    void Start() override;

private:
    void UpdateBtnClick();
    void ShiLingClick();
    void CloseAgeClick();
    void RepairClick() {}  // the repair button does nothing yet
    engine::Rect GetCameraViewPotRect() const { return engine::Rect{0, 0, 1, 1}; }

    engine::Routine LoadVersionNumImage(std::string end);
    engine::Routine LoadAgeTipImage(std::string end);
    engine::Routine LoadImage(const char* kind, std::string end,
                              std::shared_ptr<engine::RawImage> UIFixSceneView::*target);

    engine::Delegate<void()> mFailedAction;
};
