#include "Apps/hotshell/TerminalScreen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Engine/Core/Log.h"
#include "Engine/UI/Slider.h"
#include "Engine/UI/Text.h"
#include "MainScripts/UI/UIFixSceneView.h"

namespace {

// Reads one UTF-8 character at `i`; gives its code point and moves `i` past it (a stray byte
// counts as one character of its own).
char32_t Next(const std::string& s, std::size_t& i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative.
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 110 is two bytes, 1110 three, 11110 four. A
    // continuation byte matches none and counts as one.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the string is taken byte by byte, so nothing is read past
    // the end and the callers' loops still advance.
    if (len == 1 || i + len > s.size()) {
        ++i;
        return b;
    }
    // The mask drops the length bits and each later byte adds six: E7 89 88 gives 7, then 0x1c9,
    // then 0x7248.
    char32_t c = b & (0x7f >> len);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += len;
    return c;
}

// Fixed ranges keep the result independent of the process's locale.
int Width(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
    if ((c >= 0x300 && c < 0x370) || (c >= 0x200b && c <= 0x200f)) return 0;  // combining, zero-width
    const bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
                      (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
                      (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1faff) || (c >= 0x20000 && c <= 0x3fffd);
    return wide ? 2 : 1;
}

int TerminalWidth() {
    // The call can succeed and still report 0 columns, hence the second test; COLUMNS and then 80
    // stand in.
    winsize w{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
    if (const char* env = std::getenv("COLUMNS"); env && std::atoi(env) > 0) return std::atoi(env);
    return 80;
}

std::string Flatten(std::string s) {
    for (auto& c : s)
        if (c == '\n') c = ' ';
    // A server's text must not drive the terminal: its other controls (a carriage return
    // included) show escaped.
    return engine::EscapeControlCharacters(s);
}

// A progress text without its numbers.
std::string Label(const std::string& s) {
    // "Loading 12.5%" and "Loading 13%" both become "Loading %", so a changed number alone does
    // not count as new text.
    std::string out;
    for (char c : s)
        if (!(c >= '0' && c <= '9') && c != '.') out += c;
    return out;
}

// "[####      ] " for `percent` of `width` columns. Appended piece by piece: GCC 12 warns
// wrongly about the same built with operator+.
std::string Bar(int percent, int width) {
    // Rounds down, so the bar is full only at 100: 55 percent of 30 columns fills 16. `percent`
    // must lie in 0 to 100, or a count below would turn negative and become huge as a size_t.
    const int filled = percent * width / 100;
    std::string bar;
    bar.reserve(static_cast<std::size_t>(width) + 3);
    bar.push_back('[');
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), ' ');
    bar.append("] ");
    return bar;
}

}  // namespace

int TerminalScreen::Columns(const std::string& text) {
    int n = 0;
    for (std::size_t i = 0; i < text.size();) n += Width(Next(text, i));
    return n;
}

std::string TerminalScreen::Fit(const std::string& text, int columns) {
    int n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // `at` runs ahead and `i` follows only once the character fits, so a wide one with a
        // single column left is dropped whole.
        std::size_t at = i;
        const int w = Width(Next(text, at));
        if (n + w > columns) break;
        n += w;
        i = at;
    }
    return text.substr(0, i);
}

std::string TerminalScreen::Bytes(double bytes) {
    char buf[32];
    // The unit is chosen before rounding: 1572864 gives "1.5 MB", but 1048575 still gives "1024
    // KB".
    if (bytes >= 1024.0 * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f GB", bytes / (1024.0 * 1024 * 1024));
    else if (bytes >= 1024.0 * 1024) std::snprintf(buf, sizeof buf, "%.1f MB", bytes / (1024.0 * 1024));
    else if (bytes >= 1024.0) std::snprintf(buf, sizeof buf, "%.0f KB", bytes / 1024.0);
    else std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    return buf;
}

TerminalScreen::TerminalScreen(bool promptForRetry, bool terminal) : mPrompt(promptForRetry), mTty(terminal) {
    if (mTty) mWidth = TerminalWidth();
}

void TerminalScreen::Resized() {
    if (!mTty) return;
    mWidth = TerminalWidth();
    mDrawn.clear();  // redraw at the new width
}

std::vector<std::string> TerminalScreen::TransferText(const Transfer& t, double now) {
    // A negative time means no sample yet; a falling byte count means another download began, so
    // the old speed is dropped.
    if (mSampleAt < 0 || t.done < mSampleBytes) {
        mSampleAt = now;
        mSampleBytes = t.done;
        mSpeed = 0;
    } else if (now - mSampleAt >= 0.5) {
        const double speed = static_cast<double>(t.done - mSampleBytes) / (now - mSampleAt);
        // The first measurement is taken whole, later ones weigh 30 percent: 1000 followed by 2000
        // gives 1300.
        mSpeed = mSpeed > 0 ? 0.7 * mSpeed + 0.3 * speed : speed;
        mSampleAt = now;
        mSampleBytes = t.done;
    }
    std::vector<std::string> parts{Bytes(static_cast<double>(t.done))};
    if (t.total > 0) parts.front() += " / " + Bytes(static_cast<double>(t.total));
    if (mSpeed > 0) {
        parts.push_back(Bytes(mSpeed) + "/s");
        if (t.total > t.done) {
            // Whole seconds, split below: 125 shows as "2:05 left".
            const long left = std::lround(static_cast<double>(t.total - t.done) / mSpeed);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%ld:%02ld left", left / 60, left % 60);
            parts.push_back(buf);
        }
    }
    return parts;
}

void TerminalScreen::Draw(const UIFixSceneView& view, const Transfer* transfer, double now) {
    if (view.txtVersion && view.txtVersion->text() != mVersion) {
        // Kept raw, because the comparison above is with the view's raw text.
        mVersion = view.txtVersion->text();
        if (!mVersion.empty()) Line(std::string("版本 | ").append(Flatten(mVersion)));
    }
    const float value = view.progressSlider ? view.progressSlider->value() : 0.0f;
    const std::string text = Flatten(view.txtLoading ? view.txtLoading->text() : std::string{});
    // The clamp keeps Bar's range even if the slider's value leaves 0 to 1.
    const int percent = std::clamp(static_cast<int>(std::lround(value * 100)), 0, 100);
    if (text.empty() && percent == 0) return;
    if (!mTty) {
        // A line per 10 percent, or when the text says something new beyond its numbers.
        if (Label(text) == Label(mText) && percent / 10 == mPercent / 10) return;
        // Stored only when a line is printed, so steps count from the last printed one: after 12,
        // 19 stays silent and 20 prints.
        mText = text;
        mPercent = percent;
        Line(Bar(percent, 30) + text);
        return;
    }
    mText = text;
    mPercent = percent;
    // One column is kept free: writing the last one makes some terminals wrap.
    const int room = std::max(mWidth - 1, 8);
    // The transfer's figures go whole or not at all, the least useful (time left) first; the bar
    // takes what is left, from 4 to 30 columns.
    constexpr int kMinBar = 4, kMaxBar = 30;
    std::string tail;
    if (transfer) {
        auto parts = TransferText(*transfer, now);
        for (; !parts.empty(); parts.pop_back()) {
            tail.clear();
            for (const auto& p : parts) tail += "  " + p;
            // The 3 is the bar's brackets and space. With 79 columns of room and 20 of text, the
            // figures may take 52.
            if (Columns(text) + Columns(tail) + 3 + kMinBar <= room) break;
            tail.clear();
        }
    }
    // With 79 of room, 20 of text and 22 of figures, 34 columns remain and the bar takes 30. A
    // long text still gets a bar of 4, and Fit then cuts the line's end.
    const int barWidth = std::clamp(room - Columns(text) - Columns(tail) - 3, kMinBar, kMaxBar);
    std::string line = Bar(percent, barWidth) + text + tail;
    line = Fit(line, room);
    if (line == mDrawn) return;
    mDrawn = line;
    // Returns to the first column and erases the line before writing; with no newline, the flush
    // is what makes it appear.
    std::cout << "\r\033[2K" << line << std::flush;
    mOpenLine = true;
}

void TerminalScreen::ShowPanel(const std::string& message) {
    Line("!! " + Flatten(message));
    if (mPrompt) Line("   按回车重试 (press Enter to retry)");
}

void TerminalScreen::Line(const std::string& s) {
    Finish();
    // Whole lines carry the boot's outcome too, whose cause can name what a server sent.
    std::cout << engine::EscapeControlCharacters(s) << std::endl;
}

void TerminalScreen::Finish() {
    if (mOpenLine) std::cout << std::endl;
    mOpenLine = false;
    // Forgetting the drawn line makes the next Draw write it again even if nothing changed.
    mDrawn.clear();
}
