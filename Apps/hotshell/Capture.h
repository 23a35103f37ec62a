#pragma once
// The host's pictures of its screen: the screen size to boot with, a screenshot of the last frame
// at exit and a recording of every Nth frame. Nothing is drawn unless one was asked for.
#include <memory>
#include <string>

namespace engine::render {
class UIRenderer;
}

struct CaptureOptions {
    std::string screenshot;  // --screenshot FILE.png
    std::string recordDir;   // --record DIR
    long long recordEvery = 1;  // --record-every N
    int screenWidth = 0, screenHeight = 0;  // --screen WxH; 0 keeps the engine's default
};

// Whether `flag` is one of the capture flags (each takes a value).
bool IsCaptureFlag(const std::string& flag);
// Stores the value of a capture flag; false with a message for a bad value.
bool SetCaptureOption(const std::string& flag, const std::string& value, CaptureOptions& options, std::string& error);
// Help lines for the capture flags.
extern const char* const kCaptureUsage;

class Capture {
public:
    explicit Capture(CaptureOptions options);
    ~Capture();
    // Sets the screen size and makes the recording folder; false with a message when it cannot.
    bool Prepare(std::string& error);
    // After each frame: records it when it is due.
    void AfterFrame(long long frame);
    // At exit, before the scene goes: the screenshot. False when it could not be written.
    bool Finish();

private:
    bool Write(const std::string& path);
    CaptureOptions mOptions;
    std::unique_ptr<engine::render::UIRenderer> mRenderer;
    bool mFailed = false;
    bool mWarnedGlyphs = false;
};
