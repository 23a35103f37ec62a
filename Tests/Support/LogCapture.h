#pragma once
// Captures the engine log for the life of the object; entries compare as "LEVEL text".
#include <string>
#include <vector>

#include "Engine/Core/Log.h"

namespace testing_support {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Entry {
        engine::LogLevel level;
        std::string text;
    };
    const std::vector<Entry>& entries() const { return mEntries; }
    // Every entry as "INFO text", "WARNING text" or "ERROR text".
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& line) const;  // an exact "LEVEL text" line
    std::vector<std::string> Texts(engine::LogLevel level) const;
    void Clear() { mEntries.clear(); }

private:
    std::vector<Entry> mEntries;
    engine::Log::Sink mPrevious;
};

}  // namespace testing_support
