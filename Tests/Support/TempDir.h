#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return mPath; }
    std::string str() const { return mPath.string(); }
    std::filesystem::path operator/(const std::string& rel) const { return mPath / rel; }
    // Writes a file below the folder (creating parents) and gives its path.
    std::filesystem::path Write(const std::string& rel, const std::string& content) const;

private:
    std::filesystem::path mPath;
};

std::string ReadFile(const std::filesystem::path& p);
// A whole file as bytes; throws when it cannot be read.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& p);

}  // namespace testing_support
