/*
 * Makes a uniquely named folder, fills it with files and clears it away when the object dies; the
 * free functions read files back byte for byte.
 */
#include "Tests/Support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hotshell-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in `tmpl`, so the path can be stored only after
    // it succeeds.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    mPath = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away rights on the folder, which would block the removal. Errors go to
    // `ec` because a destructor must not throw.
    std::filesystem::permissions(mPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(mPath, ec);
}

std::filesystem::path TempDir::Write(const std::string& rel, const std::string& content) const {
    auto p = mPath / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
}

namespace {
std::string ReadAll(std::ifstream& in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    const std::string text = ReadAll(in);
    return {text.begin(), text.end()};
}

// A file that cannot be opened reads as an empty string here, while ReadBytes throws.
std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return ReadAll(in);
}

}  // namespace testing_support
