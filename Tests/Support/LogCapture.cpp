/*
 * Installs a log sink that appends to mEntries and puts the former sink back at the end; since the
 * sink holds this object's address, the object must stay in place while installed.
 */
#include "Tests/Support/LogCapture.h"

#include <algorithm>

namespace testing_support {

LogCapture::LogCapture() {
    mPrevious = engine::Log::SetSink([this](engine::LogLevel level, std::string_view text) {
        mEntries.push_back({level, std::string(text)});
    });
}

// Nested captures must end in reverse order, or an outdated sink would be put back.
LogCapture::~LogCapture() { engine::Log::SetSink(std::move(mPrevious)); }

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> out;
    for (const auto& e : mEntries) out.push_back(std::string(engine::LogLevelName(e.level)) + " " + e.text);
    return out;
}

bool LogCapture::Contains(const std::string& line) const {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> LogCapture::Texts(engine::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : mEntries)
        if (e.level == level) out.push_back(e.text);
    return out;
}

}  // namespace testing_support
