#pragma once
// A signed main module of a given size in a packed app's content folder, for the benchmarks that
// download one.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MainScripts/Update/CodeSignature.h"
#include "Tests/Support/PackedApp.h"

namespace bench {

// `bytes` as a signed module the content folder holds: vantrel.1.0.1.bytes and its .sig.
inline void WriteSignedModule(testing_support::PackedApp& packed, const std::string& bytes,
                              const std::string& version = "1.0.1") {
    const std::string hex = testing_support::ReadFile(packed.SecretKey());
    std::vector<std::uint8_t> sk;
    for (std::size_t i = 0; i + 1 < hex.size() && sk.size() < hotshell::kSecretKeyBytes; i += 2)
        sk.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const auto sig =
        hotshell::SignModule(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), version, sk.data());
    const std::string file = packed.ContentDir() + "/table/vantrel." + version + ".bytes";
    std::filesystem::create_directories(packed.ContentDir() + "/table");
    std::ofstream(file, std::ios::binary) << bytes;
    std::ofstream(file + ".sig", std::ios::binary)
        .write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
}

// A signed module of `mib` MiB of a repeating byte pattern.
inline void WriteSignedModule(testing_support::PackedApp& packed, std::size_t mib, const std::string& version = "1.0.1") {
    std::string bytes(mib << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    WriteSignedModule(packed, bytes, version);
}

}  // namespace bench
