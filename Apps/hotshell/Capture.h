#pragma once
// The host's pictures of its screen: the screen size to boot with, a screenshot of the last frame
// at exit and a recording of every Nth frame. Nothing is drawn unless one was asked for.
#include <cstddef>
#include <string>

struct CaptureOptions {
    std::string screenshot;  // --screenshot FILE.png
    std::string recordDir;   // --record DIR
    long long recordEvery = 1;  // --record-every N
    int screenWidth = 0, screenHeight = 0;  // --screen WxH; 0 keeps the engine's default
};

// Stores the value of a capture flag (--screen, --screenshot, --record, --record-every); false with a message for a bad value.
bool SetCaptureOption(const std::string& flag, const std::string& value, CaptureOptions& options, std::string& error);

class Capture {
public:
    explicit Capture(CaptureOptions options);
    // Sets the screen size, makes the recording folder and loads the drawing module; false with a
    // message when it cannot.
    bool Prepare(std::string& error);
    // After each frame: records it when it is due.
    void AfterFrame(long long frame);
    // At exit, before the scene goes: the screenshot. False when it could not be written.
    bool Finish();

private:
    bool Write(const std::string& path);
    CaptureOptions mOptions;
    using WriteFn = int (*)(const char* path, char* error, std::size_t errorSize, int* missingGlyphs);
    WriteFn mWrite = nullptr;  // from the drawing module, once loaded
    bool mFailed = false;
    bool mWarnedGlyphs = false;
};
