#pragma once
// Fits a UI panel into the display's safe area (the part not covered by a notch or curved
// corners) in one of five modes chosen per panel in the scene. The panel does nothing until the
// game code arms it with SetAnInfo, which also hands it the display's real size and notch
// height; from then on it is fitted again whenever its canvas changes size, and one frame after
// the screen orientation changes.
//
// Armed panels are raised by a shared walk: each run of panels armed one after another holds
// one handler in the canvas pre-render notification, which walks a dense array of their
// watched state (canvas rectangle, last canvas size, refresh flag, orientation) and calls a
// panel's own handler only when one of them says a step would act. So each panel runs once per
// frame, at the place among the notification's handlers where it was last armed, and a quiet
// frame costs a few compares per panel instead of a call.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Math.h"
#include "Engine/Core/Screen.h"
#include "Engine/UI/RawImage.h"
#include "Engine/UI/RectTransform.h"

class HOTSHELL_API SafeAreaPanel : public engine::Component {
public:
    // Shown to scene authors on the component type; it changes no behaviour.
    static constexpr std::string_view DeprecationNote = "为了跟小游戏端使用同样的适配逻辑，改用FullScreen和AdaptScreen";

    enum class SafeAreaType : std::int32_t {
        AutoSize = 0,             // anchors on the safe rectangle; size and position as in the scene
        FullScreen = 1,           // centred, canvas-sized, shifted to cover the whole screen
        RawImageAutoScale = 2,    // covers the canvas at its raw image's aspect ratio
        HorizontalFullScale = 3,  // canvas-wide, own height kept
        VerticalFullScale = 4,    // canvas-high, own width kept
    };

    // The scene author's view of the mode values: name and editor tooltip.
    struct SafeAreaTypeDescription {
        SafeAreaType value;
        std::string_view name;
        std::string_view tooltip;
    };
    static constexpr std::array<SafeAreaTypeDescription, 5> SafeAreaTypeDescriptions{{
        {SafeAreaType::AutoSize, "AutoSize", "自动尺寸"},
        {SafeAreaType::FullScreen, "FullScreen", "全屏显示"},
        {SafeAreaType::RawImageAutoScale, "RawImageAutoScale", "RawImg自适应等比缩放（要求所有适配锚点x/y保持一致）"},
        {SafeAreaType::HorizontalFullScale, "HorizontalFullScale", "横向全屏拉伸"},
        {SafeAreaType::VerticalFullScale, "VerticalFullScale", "纵向全屏拉伸"},
    }};

    // The scene settings of the panel with the header the editor shows above each; a hidden one
    // is kept with the scene but not offered in the editor.
    struct SettingDescription {
        std::string_view field;
        std::string_view header;
        bool hidden;
    };
    static constexpr std::array<SettingDescription, 3> SceneSettings{{
        {"m_SafeAreaType", "节点自适应", false},
        {"IsAlone", "是否独立（父级无适配脚本）", false},
        {"rawImage", "", true},
    }};

    // Fields in the order the scene stores them.
    bool IsInited = false;                             // everything needed was found; never reset
    std::shared_ptr<engine::RectTransform> RT;         // the panel's own rectangle
    engine::Vector2 m_OlPos;                           // anchored position as laid out in the scene
    std::shared_ptr<engine::RectTransform> mParentCanvesRT;  // rectangle of the nearest canvas scaler
    SafeAreaType m_SafeAreaType = SafeAreaType::AutoSize;   // scene setting
    bool IsAlone = false;  // scene setting: no ancestor is fitted, so no parent offset to undo

private:
    std::int32_t SafeAreaPadding = 0;  // horizontal inset of both safe edges, in pixels

public:
    std::shared_ptr<engine::RawImage> rawImage;  // scene setting; else found at initialisation

private:
    engine::ScreenOrientation m_LastScreenOrientation = engine::ScreenOrientation::Unknown;
    bool invokeRefreshFrame = true;  // a fit is due at the next pre-render
    engine::Vector2 lastCanvasSize;  // canvas size at the last fit caused by a size change
    std::int32_t realWidth = 0;
    std::int32_t realHeight = 0;
    std::int32_t notchHeight = 0;

public:
    ~SafeAreaPanel() override;

    // Stores the display's real sizes in pixels and arms the panel; arming again keeps one
    // registration, moved behind the handlers added since. Ignored once the panel or its object
    // has been destroyed.
    void SetAnInfo(std::int32_t _realWidth, std::int32_t _realHeight, std::int32_t _notchHeight);

protected:
    void OnDisable() override;
    // A panel armed while disabled, or before it ever woke, is still registered when it is
    // destroyed; destruction takes the registration out so that it is never called afterwards.
    void DestroyNow() override;

private:
    void InitInfo();
    void Canvas_preWillRenderCanvases();
    void AutoSetSafeArea();
    void GetAnSafe(float& safeYMin, float& safeYMax, float& safeXMin, float& safeXMax) const;

    // The shared pre-render walk (defined in the source) and this panel's place in it.
    struct PreRenderGroup;
    struct PreRenderRegistry;
    PreRenderGroup* mPreRenderGroup = nullptr;  // null while not armed
    std::uint32_t mPreRenderSlot = 0;           // index of the panel's entry in that group
};
