#pragma once
// Draws the boot screen as terminal lines: the progress bar and its text, the version text, and
// the error panel with its prompt. On a terminal the bar redraws in place, fits the width (read
// again after a resize) and shows bytes, speed and time left while a download runs; in a pipe it
// prints a line per step instead.
#include <cstdint>
#include <string>
#include <vector>

class UIFixSceneView;

class TerminalScreen {
public:
    // What a running download has done so far; total 0 when not known.
    struct Transfer {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
    };

    // `promptForRetry`: an error panel asks for Enter; `terminal`: standard output is one.
    TerminalScreen(bool promptForRetry, bool terminal);

    // `now` in seconds, from any steady clock.
    void Draw(const UIFixSceneView& view, const Transfer* transfer, double now);
    void ShowPanel(const std::string& message);
    // A whole line of its own; an open progress line is ended first.
    void Line(const std::string& s);
    // Ends an open progress line, so that what follows starts on a line of its own.
    void Finish();
    // The terminal changed size (called from the frame loop after SIGWINCH).
    void Resized();

    // Terminal columns that UTF-8 text takes (East Asian wide characters take two).
    static int Columns(const std::string& text);
    // The longest start of `text` that fits in `columns`, cut between characters.
    static std::string Fit(const std::string& text, int columns);
    // "1.5 MB", "320 KB", "12 B".
    static std::string Bytes(double bytes);

private:
    // Bytes done (/ total), speed, time left: the pieces shown after the progress text.
    std::vector<std::string> TransferText(const Transfer& t, double now);

    bool mPrompt;
    bool mTty;
    int mWidth = 80;
    bool mOpenLine = false;
    std::string mVersion, mText, mDrawn;
    int mPercent = -1;
    // Speed, smoothed over samples at least half a second apart.
    double mSampleAt = -1, mSpeed = 0;
    std::uint64_t mSampleBytes = 0;
};
