#include "Apps/hotshell/Capture.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Engine/Core/Log.h"
#include "Engine/Core/Screen.h"
#include "Engine/IO/Files.h"
#include "Engine/UI/Render/Picture.h"

namespace {

// The drawing module beside the host's libraries: <bin>/../lib in the build tree, <bin>/../<libdir>/hotshell
// when installed. Only the host's own folder is looked in.
void* LoadDrawingModule(std::string& error) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    error = "cannot find libhotshell_capture.so beside " + exe.parent_path().parent_path().string();
    for (const char* dir : {"lib", HS_CAPTURE_LIBDIR}) {
        const auto path = exe.parent_path().parent_path() / dir / "libhotshell_capture.so";
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
        const char* why = ::dlerror();
        error = why ? why : "cannot load " + path.string();
    }
    return nullptr;
}

bool ParseCount(const std::string& v, long long& out) {
    if (v.empty() || v.size() > 12) return false;
    char* end = nullptr;
    out = std::strtoll(v.c_str(), &end, 10);
    return *end == '\0' && out > 0;
}

}  // namespace

bool SetCaptureOption(const std::string& flag, const std::string& value, CaptureOptions& o, std::string& error) {
    if (flag == "--screenshot" || flag == "--record") {
        if (value.empty()) {
            error = flag + " takes a path";
            return false;
        }
        (flag == "--screenshot" ? o.screenshot : o.recordDir) = value;
        return true;
    }
    if (flag == "--record-every") {
        if (!ParseCount(value, o.recordEvery)) {
            error = "--record-every takes a number of frames (1 or more)";
            return false;
        }
        return true;
    }
    // --screen WxH
    const auto x = value.find('x');
    long long w = 0, h = 0;
    if (x == std::string::npos || !ParseCount(value.substr(0, x), w) || !ParseCount(value.substr(x + 1), h) ||
        w > engine::render::kMaxPictureSide || h > engine::render::kMaxPictureSide) {
        error = "--screen takes WIDTHxHEIGHT in pixels, each 1 to " + std::to_string(engine::render::kMaxPictureSide);
        return false;
    }
    o.screenWidth = static_cast<int>(w);
    o.screenHeight = static_cast<int>(h);
    return true;
}

Capture::Capture(CaptureOptions options) : mOptions(std::move(options)) {}

bool Capture::Prepare(std::string& error) {
    if (mOptions.screenWidth > 0) engine::Screen::SetSize(mOptions.screenWidth, mOptions.screenHeight);
    if (!mOptions.recordDir.empty()) {
        struct stat st {};
        // A link in place of the folder is not followed: the pictures go where the name says.
        if (::lstat(mOptions.recordDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            error = "the record folder '" + mOptions.recordDir + "' is not a folder";
            return false;
        }
        std::string why;
        if (!engine::files::CreateDirectory(mOptions.recordDir, &why)) {
            error = "cannot create the record folder '" + mOptions.recordDir + "': " + why;
            return false;
        }
    }
    if (!mOptions.screenshot.empty()) {
        // Found out now rather than after the whole run: the picture's folder must exist.
        const std::string folder = engine::files::DirectoryName(mOptions.screenshot);
        if (engine::files::DirectoryExists(mOptions.screenshot)) {
            error = "cannot write the screenshot '" + mOptions.screenshot + "': it is a folder; give a file name";
            return false;
        }
        if (!folder.empty() && !engine::files::DirectoryExists(folder)) {
            error = "cannot write the screenshot '" + mOptions.screenshot + "': there is no folder '" + folder + "'";
            return false;
        }
    }
    if (mOptions.screenshot.empty() && mOptions.recordDir.empty()) return true;
    std::string why;
    void* module = LoadDrawingModule(why);  // kept for the process's life
    mWrite = module ? reinterpret_cast<WriteFn>(::dlsym(module, "hotshell_capture_write")) : nullptr;
    if (!mWrite) {
        error = "cannot load the picture renderer: " + why;
        return false;
    }
    return true;
}

void Capture::AfterFrame(long long frame) {
    if (mOptions.recordDir.empty() || mFailed || frame % mOptions.recordEvery != 0) return;
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%06lld.png", frame);
    // One failed write (a full disk) stops the recording rather than failing every frame.
    if (!Write(mOptions.recordDir + name)) mFailed = true;
}

bool Capture::Finish() {
    if (mOptions.screenshot.empty()) return true;
    return Write(mOptions.screenshot);
}

bool Capture::Write(const std::string& path) {
    char error[512] = "";
    int missing = 0;
    if (!mWrite(path.c_str(), error, sizeof error, &missing)) {
        engine::Log::Error("cannot write the picture " + path + ": " + error);
        return false;
    }
    if (missing > 0 && !mWarnedGlyphs) {
        mWarnedGlyphs = true;
        engine::Log::Warning("the boot screen's texts have " + std::to_string(missing) +
                             " characters that no installed font has; they are drawn as boxes");
    }
    return true;
}

// Under LeakSanitizer: fontconfig, which the drawing module loads, keeps its font configuration
// for the life of the process by design; that is no leak of ours.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
