/*
 * Keeps the two folder paths in function-local statics, built on first use, so other static
 * initialisers may already set or read them.
 */
#include "Engine/Core/Application.h"

#include <utility>

namespace engine {
namespace {

std::string& PersistentPath() {
    static std::string p;
    return p;
}
std::string& StreamingPath() {
    static std::string p;
    return p;
}
// "/data//" becomes "/data", while "/" stays whole because the last character is never removed.
std::string WithoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

const std::string& Application::persistentDataPath() noexcept { return PersistentPath(); }
const std::string& Application::streamingAssetsPath() noexcept { return StreamingPath(); }
void Application::SetPersistentDataPath(std::string path) { PersistentPath() = WithoutTrailingSlash(std::move(path)); }
void Application::SetStreamingAssetsPath(std::string path) { StreamingPath() = WithoutTrailingSlash(std::move(path)); }

}  // namespace engine
