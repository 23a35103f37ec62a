#pragma once
// How code module files are named and stored: the packer and the loader share these, so that
// what one writes the other finds.
#include <cstdint>
#include <string>
#include <vector>

#include "Engine/Code/ModuleImage.h"

namespace hotshell {

// The main code module: versioned by the server, downloaded when out of date, entered last.
inline constexpr const char* kMainModule = "vantrel";

// The modules whose supplementary metadata the shell loads before the game code runs, as at
// process start (the server may add more); "Main" is the shell itself.
inline std::vector<std::string> BuiltInMetadataModules() { return {"hotshell_engine", "stdc++", "protobuf", "Main"}; }

// Where a module's file lies within a data folder: "table/<name>.bytes".
inline std::string ModuleFile(const std::string& name) { return "table/" + name + ".bytes"; }
// Where one version of a module's file lies on the content server: "table/<name>.<version>.bytes".
inline std::string VersionedModuleFile(const std::string& name, const std::string& version) {
    return "table/" + name + "." + version + ".bytes";
}

// The two modules "vantrel" and "Main" are stored with their second byte raised by this amount
// (modulo 256); the loader lowers it again right after reading.
inline constexpr std::uint8_t kModuleDisguise = 0x5B;

// Whether a module file's name gets the disguise.
inline bool IsDisguisedModule(const std::string& name) { return name == kMainModule || name == "Main"; }

// Applies (+1) or removes (-1) the disguise in place; false when the file is shorter than two bytes.
inline bool ApplyDisguise(std::vector<std::uint8_t>& bytes, int direction) {
    if (bytes.size() < 2) return false;
    bytes[1] = static_cast<std::uint8_t>(bytes[1] + direction * kModuleDisguise);
    return true;
}
// The same on a module staged for loading.
inline bool ApplyDisguise(engine::code::ModuleImage& image, int direction) {
    std::uint8_t second = 0;
    if (image.size() < 2 || image.Read(1, {&second, 1}) != 1) return false;
    second = static_cast<std::uint8_t>(second + direction * kModuleDisguise);
    return image.Write(1, {&second, 1});
}

}  // namespace hotshell
