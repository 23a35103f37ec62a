#pragma once
// hotshell-pack preview: the app's boot screen on a phone shape, in one orientation or in all,
// with the cut-out drawn as the device hides it and the safe-area panels fitted.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Apps/hotshell-pack/DeviceProfiles.h"
#include "Engine/Core/Screen.h"
#include "Engine/UI/Render/Painter.h"
#include "Engine/UI/Render/Picture.h"

extern const char* const kPreviewHelp;

struct PreviewPanel {
    std::string name;                 // the panel's object
    engine::render::PixelRect rect;   // where it was fitted, screen pixels from the top left
    bool clearsCutOut = true;
};

struct PreviewShot {
    engine::render::Picture picture;  // the screen, then a caption strip below it
    engine::render::PixelRect cutOut; // screen pixels; empty without one
    std::vector<PreviewPanel> panels;
};

// Colours of the overlay.
inline constexpr engine::Color kPanelOutline{1, 0.2f, 0.85f, 1};
inline constexpr engine::Color kClashOutline{1, 0.15f, 0.1f, 1};
// The caption strip below a screen of that size.
inline int CaptionHeight(int width, int height) { return std::max(48, std::max(width, height) / 30); }

// What the boot screen shows: the progress bar mid-download, the error panel over it, or the
// age-tip panel with its picture.
enum class PreviewState { Progress, Error, AgeTip };

// Renders the boot screen of the app folder `appDir` on `device` held in `orientation`.
PreviewShot RenderPreview(const std::string& appDir, const DeviceProfile& device, engine::ScreenOrientation orientation,
                          PreviewState show = PreviewState::Progress);

// The command: args as the packer parses them ("app", "device", "orientation", "out", "all",
// "cell", "show", "profiles"). Throws std::runtime_error with a message for the user.
int PreviewCommand(const std::map<std::string, std::string>& args);
