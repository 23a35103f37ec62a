#include "Apps/hotshell-pack/Preview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "Engine/Core/Application.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "Engine/IO/Files.h"
#include "Engine/UI/Render/UIRenderer.h"
#include "MainScripts/Tools/ProcessState.h"
#include "MainScripts/UI/BootScreen.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "MainScripts/UI/Utility/SafeAreaPanel.h"

namespace fs = std::filesystem;
using engine::ScreenOrientation;
using engine::render::Painter;
using engine::render::Picture;
using engine::render::PixelRect;

const char* const kPreviewHelp =
    "hotshell-pack preview --app DIR --device NAME --orientation O --out FILE.png [--show S] [--profiles FILE.json]\n"
    "hotshell-pack preview --app DIR --all --out FOLDER [--cell PIXELS] [--show S] [--profiles FILE.json]\n"
    "  Draws the app's boot screen on a phone shape: the cut-out as the device hides it (black),\n"
    "  the safe area (dashed green) and every safe-area panel as it is fitted once the game arms it\n"
    "  with the display's size and notch height (magenta; red where it runs under the cut-out).\n"
    "  O is portrait, landscape-left (device top on the left), landscape-right or\n"
    "  portrait-upside-down. --all writes FOLDER/<device>-<orientation>.png for every device and\n"
    "  orientation, and FOLDER/sheet.png with all of them side by side, each in a square of --cell\n"
    "  pixels (default 440). --profiles adds a team's devices (see the guide,\n"
    "  /usr/share/doc/hotshell-tools/GUIDE.md); one named like a shipped device replaces it.\n"
    "  --show picks what the boot screen shows: progress (the bar\n"
    "  mid-download, the default), error (the error panel) or age-tip (the age-tip panel with the\n"
    "  app's first agetip.*.png).\n";

namespace {

struct OrientationName {
    ScreenOrientation value;
    const char* name;
};
// PreviewCommand renders a device in this order and ContactSheet uses one column number for both
// this table and a row's shots, so the order here is the order of the sheet's columns. The names
// are also the accepted --orientation values and a part of the file names.
constexpr OrientationName kOrientations[] = {
    {ScreenOrientation::Portrait, "portrait"},
    {ScreenOrientation::LandscapeLeft, "landscape-left"},
    {ScreenOrientation::LandscapeRight, "landscape-right"},
    {ScreenOrientation::PortraitUpsideDown, "portrait-upside-down"},
};

const char* NameOf(ScreenOrientation o) {
    for (const auto& n : kOrientations)
        if (n.value == o) return n.name;
    return "?";
}

bool Landscape(ScreenOrientation o) { return o == ScreenOrientation::LandscapeLeft || o == ScreenOrientation::LandscapeRight; }

// A rectangle of the upright device (pixels, top left origin) where it lands on the screen when
// the device is held in `o`. Turned with its top to the left, the device's right side is on top.
PixelRect Turn(const PixelRect& r, const DeviceProfile& d, ScreenOrientation o) {
    // Both sizes are those of the upright device, whatever `o` is. Example on 1000x2000 with a
    // notch at x 400, y 0, 200 wide and 100 high: landscape-left gives {0, 400, 100, 200}, on the
    // left edge; landscape-right gives {1900, 400, 100, 200}, on the right edge of the 2000 wide
    // screen.
    const float w = static_cast<float>(d.width), h = static_cast<float>(d.height);
    switch (o) {
        case ScreenOrientation::PortraitUpsideDown: return {w - r.right(), h - r.bottom(), r.width, r.height};
        case ScreenOrientation::LandscapeLeft: return {r.y, w - r.right(), r.height, r.width};
        case ScreenOrientation::LandscapeRight: return {h - r.bottom(), r.x, r.height, r.width};
        default: return r;
    }
}

// The engine's safe area (pixels, bottom left origin): the insets turn with the device.
engine::Rect SafeArea(const DeviceProfile& d, ScreenOrientation o) {
    const float top = static_cast<float>(d.insetTop), bottom = static_cast<float>(d.insetBottom);
    // Width and height of the screen as held, so swapped in landscape.
    const float W = static_cast<float>(Landscape(o) ? d.height : d.width);
    const float H = static_cast<float>(Landscape(o) ? d.width : d.height);
    // The origin is at the bottom left, so the first inset is the one at the bottom or on the
    // left. With insets 100 and 60 on 1000x2000, portrait gives {0, 60, 1000, 1840}, upside down
    // starts at y 100, landscape-left at x 100 and landscape-right at x 60.
    switch (o) {
        case ScreenOrientation::PortraitUpsideDown: return {0, top, W, H - top - bottom};
        case ScreenOrientation::LandscapeLeft: return {top, 0, W - top - bottom, H};
        case ScreenOrientation::LandscapeRight: return {bottom, 0, W - top - bottom, H};
        default: return {0, bottom, W, H - top - bottom};
    }
}

// Whether two rectangles share more than a sliver (the layout's float arithmetic leaves edges a
// hair off whole pixels).
bool Overlap(const PixelRect& a, const PixelRect& b) {
    constexpr float kSliver = 0.5f;
    // An empty rectangle overlaps nothing, which makes every panel clear on a device without a
    // cut-out. Under a notch that ends at y 100, a panel starting at 99.7 still counts as clear
    // (100.2 is not below 100), one starting at 99 does not.
    return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 && a.x + kSliver < b.right() &&
           b.x + kSliver < a.right() && a.y + kSliver < b.bottom() && b.y + kSliver < a.bottom();
}

void CollectPanels(const std::shared_ptr<engine::GameObject>& go, std::vector<std::shared_ptr<SafeAreaPanel>>& out) {
    // An object's own panels come before those of its children, and `out` is only appended to, so
    // the list follows the hierarchy from the top.
    for (const auto& p : go->GetComponents<SafeAreaPanel>()) out.push_back(p);
    for (const auto& c : go->children()) CollectPanels(c, out);
}

// The app's version from its packaged version file, for the version text.
std::string AppVersion(const fs::path& appDir) {
    std::error_code ec;
    const fs::path file = appDir / "appversion.json";
    // A missing file ends here, and so does one whose size cannot be read, because file_size then
    // returns the largest value, which is above the 64 KiB limit.
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > 64 * 1024) return {};
    auto text = engine::files::ReadAllText(file.string());
    // Parsing runs without exceptions: malformed text gives a discarded value and unreadable text
    // a null one. Neither is an object, so both end as an empty version.
    const auto doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    return doc.is_object() && doc.contains("appversion") && doc["appversion"].is_string() ? doc["appversion"].get<std::string>()
                                                                                           : std::string{};
}

// The name piece of the app's first picture "<prefix><piece>.png" ("versionnum.", "agetip.").
std::string PicturePiece(const fs::path& appDir, const std::string& prefix) {
    std::vector<std::string> pieces;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(appDir, ec)) {
        const std::string name = e.path().filename().string();
        // The size test asks for at least one character between prefix and ".png" and keeps the
        // lengths below from wrapping round. With "agetip.", the name "agetip.en.png" gives "en",
        // while "agetip.png" is too short.
        if (name.size() > prefix.size() + 4 && name.rfind(prefix, 0) == 0 && name.substr(name.size() - 4) == ".png")
            pieces.push_back(name.substr(prefix.size(), name.size() - prefix.size() - 4));
    }
    // A directory is listed in no fixed order; sorting makes the choice the same on every machine.
    std::sort(pieces.begin(), pieces.end());
    return pieces.empty() ? std::string{} : pieces.front();
}

void Frames(int n) {
    for (int i = 0; i < n; ++i) engine::World::Get().RunFrame(1.0f / 60.0f);
}

// Picture loads read their file on the HTTP client's worker; a few seconds at most.
void AwaitLoads(const UIFixSceneView& view) {
    // Each turn runs one frame and then leaves the worker a millisecond. After 5000 turns the wait
    // ends even with routines still running, and the shot shows whatever has arrived by then.
    for (int i = 0; i < 5000 && view.RunningRoutineCount() > 0; ++i) {
        Frames(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

namespace {

// The boot screen mid-download, with the app's version and its version-number picture, in the
// state asked for.
void ShowState(UIFixSceneView& view, const std::string& appDir, PreviewState show) {
    view.UpdateProgressPercent(0.6f, "热更必要数据60%....");
    if (const auto version = AppVersion(appDir); !version.empty()) view.txtVersion->SetText("AppVersion: " + version);
    if (const auto piece = PicturePiece(appDir, "versionnum."); !piece.empty()) view.StartLoadVersionNumImg(piece);
    if (show == PreviewState::Error) view.ShowErrorPanel("更新资源失败！！！！", {});
    if (show == PreviewState::AgeTip) {
        view.uiAgeTipPanel->SetActive(true);
        if (const auto piece = PicturePiece(appDir, "agetip."); !piece.empty()) view.StartLoadAgeTipImg(piece);
    }
    AwaitLoads(view);
}

// Where each safe-area panel lies on the screen, and whether it clears the cut-out.
void MeasurePanels(const std::vector<std::shared_ptr<SafeAreaPanel>>& panels, int W, int H, PreviewShot& shot) {
    for (const auto& p : panels) {
        const auto rect = engine::render::UIRenderer::ScreenRect(*p->gameObject(), W, H);
        if (!rect) continue;
        shot.panels.push_back({p->gameObject()->name(), *rect, !Overlap(*rect, shot.cutOut)});
    }
}

// The display's shape over the rendered screen: rounded corners, the cut-out, the safe area and
// each panel's outline, with a caption that says whether the panels clear the cut-out.
Picture PaintShot(const Picture& ui, const DeviceProfile& d, ScreenOrientation o, int W, int H, const PreviewShot& shot) {
    const int captionHeight = CaptionHeight(W, H);
    Painter painter(W, H + captionHeight);
    painter.Fill({0, 0, 0, 1});
    painter.DrawPicture(ui, {0, 0, static_cast<float>(W), static_cast<float>(H)});
    const PixelRect screen{0, 0, static_cast<float>(W), static_cast<float>(H)};
    painter.FillCorners(screen, static_cast<float>(d.cornerRadius), {0, 0, 0, 1});
    const float nw = static_cast<float>(d.notchWidth), nh = static_cast<float>(d.notchHeight);
    if (d.hole)
        painter.FillEllipse(shot.cutOut, {0, 0, 0, 1});
    else
        painter.FillRect(shot.cutOut, {0, 0, 0, 1}, std::min(nw, nh) / 3);
    const engine::Rect safe = engine::Screen::safeArea();
    const float line = std::max(2.0f, std::round(H / 540.0f));
    painter.StrokeRect({safe.x, H - safe.y - safe.height, safe.width, safe.height}, {0.2f, 0.95f, 0.4f, 0.9f}, line, true);
    bool clear = true;
    std::string verdict = "panels clear the cut-out";
    for (const auto& p : shot.panels) {
        painter.StrokeRect(p.rect, p.clearsCutOut ? kPanelOutline : kClashOutline, line + 1);
        if (!p.clearsCutOut) {
            clear = false;
            verdict = p.name + " runs under the cut-out";
        }
    }
    const std::string caption = d.name + " · " + NameOf(o) + " · " + std::to_string(W) + "×" + std::to_string(H) +
                                " · " + verdict;
    painter.DrawText(caption, {16, static_cast<float>(H), static_cast<float>(W) - 32, static_cast<float>(captionHeight)},
                     captionHeight * 0.5f, clear ? engine::Color::White() : kClashOutline, engine::TextAnchor::MiddleLeft);
    return painter.ToPicture();
}

}  // namespace

PreviewShot RenderPreview(const std::string& appDir, const DeviceProfile& d, ScreenOrientation o, PreviewState show) {
    // Each shot starts as a fresh process: nothing of the last shot's screen is left.
    hotshell::ResetProcessState();

    const int W = Landscape(o) ? d.height : d.width;
    const int H = Landscape(o) ? d.width : d.height;
    engine::Screen::SetSize(W, H);
    engine::Screen::SetSafeArea(SafeArea(d, o));
    engine::Screen::SetOrientation(o);
    engine::Application::SetStreamingAssetsPath(fs::absolute(appDir).string());

    const BootScreen boot = BuildBootScreen();
    Frames(1);
    ShowState(*boot.view, appDir, show);

    // Armed as the game code arms them: the display's real size, landscape, and its notch height.
    std::vector<std::shared_ptr<SafeAreaPanel>> panels;
    CollectPanels(boot.scene, panels);
    for (const auto& p : panels) p->SetAnInfo(std::max(d.width, d.height), std::min(d.width, d.height), d.insetTop);
    Frames(3);  // found, fitted, fitted again for the canvas size

    engine::render::UIRenderer renderer;
    const Picture ui = renderer.RenderScene();

    PreviewShot shot;
    const float nw = static_cast<float>(d.notchWidth), nh = static_cast<float>(d.notchHeight);
    if (nw > 0 && nh > 0)
        shot.cutOut = Turn({(d.width - nw) / 2 + d.notchOffset, static_cast<float>(d.notchTop), nw, nh}, d, o);
    MeasurePanels(panels, W, H, shot);
    shot.picture = PaintShot(ui, d, o, W, H, shot);
    hotshell::ResetProcessState();
    return shot;
}

namespace {

// An option given with an empty value counts as missing. The result refers into `args`, which has
// to outlive it.
const std::string& Need(const std::map<std::string, std::string>& args, const std::string& name) {
    auto it = args.find(name);
    if (it == args.end() || it->second.empty()) throw std::runtime_error("missing --" + name);
    return it->second;
}

void Write(const Picture& p, const fs::path& path) {
    std::string error;
    if (!engine::render::WritePng(p, path.string(), &error)) throw std::runtime_error("cannot write " + path.string() + ": " + error);
}

void Report(const PreviewShot& shot, const DeviceProfile& d, ScreenOrientation o, const fs::path& file) {
    std::cout << "wrote " << file.string() << " (" << d.name << ", " << NameOf(o) << ")";
    for (const auto& p : shot.panels)
        if (!p.clearsCutOut) std::cout << ": " << p.name << " runs under the cut-out";
    std::cout << "\n";
}

// Every shot scaled into a cell, one row per device, one column per orientation, with the
// orientations above and the device names beside; a device with a panel under its cut-out is
// named in red.
Picture ContactSheet(const std::vector<DeviceProfile>& devices, const std::vector<std::vector<PreviewShot>>& rows,
                     float cell) {
    constexpr float kGap = 16, kHeader = 56, kLabel = 200;
    const int columns = static_cast<int>(std::size(kOrientations));
    // rows[r] belongs to devices[r], so both lists need the same length and order. With cell 440
    // and three devices the sheet is 200 + 4 * 456 + 16 = 2040 wide and 56 + 3 * 456 + 16 = 1440
    // high.
    Painter sheet(static_cast<int>(kLabel + columns * (cell + kGap) + kGap),
                  static_cast<int>(kHeader + rows.size() * (cell + kGap) + kGap));
    sheet.Fill({0.16f, 0.17f, 0.2f, 1});
    for (int c = 0; c < columns; ++c)
        sheet.DrawText(kOrientations[c].name, {kLabel + kGap + c * (cell + kGap), 0, cell, kHeader}, std::min(28.0f, cell / 11),
                       engine::Color::White(), engine::TextAnchor::MiddleCenter);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const float top = kHeader + kGap + r * (cell + kGap);
        bool clear = true;
        for (const auto& shot : rows[r])
            for (const auto& p : shot.panels) clear = clear && p.clearsCutOut;
        sheet.DrawText(devices[r].name, {kGap, top, kLabel - kGap, cell}, 28, clear ? engine::Color::White() : kClashOutline,
                       engine::TextAnchor::MiddleLeft);
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const Picture& p = rows[r][c].picture;
            // The smaller ratio fits the whole picture in the cell, and the rest is split evenly
            // on both sides. A 1000x2066 shot in a 440 cell becomes about 213x440 and moves 113.5
            // to the right.
            const float scale = std::min(cell / p.width, cell / p.height);
            const float w = p.width * scale, h = p.height * scale;
            const float x = kLabel + kGap + c * (cell + kGap) + (cell - w) / 2, y = top + (cell - h) / 2;
            sheet.DrawPicture(p, {x, y, w, h});
        }
    }
    return sheet.ToPicture();
}

}  // namespace

namespace {

// The built-in profiles, with the team's own (--profiles) replacing those of the same name.
std::vector<DeviceProfile> Devices(const std::map<std::string, std::string>& args) {
    std::vector<DeviceProfile> devices = BuiltInProfiles();
    if (!args.count("profiles")) return devices;
    for (auto& team : LoadProfiles(args.at("profiles"))) {
        auto same = std::find_if(devices.begin(), devices.end(), [&](const DeviceProfile& d) { return d.name == team.name; });
        if (same != devices.end()) *same = std::move(team);
        else devices.push_back(std::move(team));
    }
    return devices;
}

PreviewState ShowOption(const std::map<std::string, std::string>& args) {
    if (!args.count("show")) return PreviewState::Progress;
    const std::string& v = args.at("show");
    if (v == "error") return PreviewState::Error;
    if (v == "age-tip") return PreviewState::AgeTip;
    if (v != "progress") throw std::runtime_error("--show is progress, error or age-tip");
    return PreviewState::Progress;
}

int CellOption(const std::map<std::string, std::string>& args) {
    if (!args.count("cell")) return 440;
    const std::string& v = args.at("cell");
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 64 || n > 2048) throw std::runtime_error("--cell takes 64 to 2048 pixels");
    return static_cast<int>(n);
}

// --all: every device in every orientation into `out`, and a contact sheet of them.
int PreviewAll(const std::string& app, const std::vector<DeviceProfile>& devices, PreviewState show,
               const fs::path& out, int cell) {
    std::error_code ec;
    fs::create_directories(out, ec);
    if (!fs::is_directory(out)) throw std::runtime_error("cannot create the folder " + out.string());
    std::vector<std::vector<PreviewShot>> rows;
    for (const auto& d : devices) {
        rows.emplace_back();
        for (const auto& o : kOrientations) {
            auto shot = RenderPreview(app, d, o.value, show);
            const fs::path file = out / (d.name + "-" + o.name + ".png");
            Write(shot.picture, file);
            Report(shot, d, o.value, file);
            rows.back().push_back(std::move(shot));
        }
    }
    Write(ContactSheet(devices, rows, static_cast<float>(cell)), out / "sheet.png");
    std::cout << "wrote " << (out / "sheet.png").string() << "\n";
    return 0;
}

}  // namespace

int PreviewCommand(const std::map<std::string, std::string>& args) {
    const std::string app = Need(args, "app");
    if (!fs::is_directory(app)) throw std::runtime_error("the app folder '" + app + "' does not exist");
    const std::vector<DeviceProfile> devices = Devices(args);
    const fs::path out = Need(args, "out");
    const PreviewState show = ShowOption(args);
    if (args.count("all")) return PreviewAll(app, devices, show, out, CellOption(args));

    const std::string name = Need(args, "device");
    auto device = std::find_if(devices.begin(), devices.end(), [&](const DeviceProfile& d) { return d.name == name; });
    if (device == devices.end()) {
        std::string known;
        for (const auto& d : devices) known += " " + d.name;
        throw std::runtime_error("unknown device '" + name + "'; known:" + known);
    }
    const std::string oname = Need(args, "orientation");
    const auto* o = std::find_if(std::begin(kOrientations), std::end(kOrientations),
                                 [&](const OrientationName& n) { return oname == n.name; });
    if (o == std::end(kOrientations))
        throw std::runtime_error("--orientation is portrait, landscape-left, landscape-right or portrait-upside-down");
    const auto shot = RenderPreview(app, *device, o->value, show);
    Write(shot.picture, out);
    Report(shot, *device, o->value, out);
    return 0;
}
