#pragma once
// Boots of a packed app whose persistent folder is left behind by a killed process, and the
// checks of what such a folder may hold.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "MainScripts/Update/CodeSignature.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Support/TempDir.h"

namespace crash_test {

namespace fs = std::filesystem;

// What the persistent folder says about the code: the version file and the kept module.
struct DiskState {
    std::optional<std::string> version;         // desc.jpg, when present
    bool modulePresent = false;
    std::optional<std::string> verifiedVersion;  // the kept module's version, when it verifies
};

class CrashTest : public e2e_test::EndToEndTest {
protected:
    std::string VersionFile() const { return packed.DataDir() + "/desc.jpg"; }
    std::string ModuleFile() const { return packed.DataDir() + "/table/vantrel.bytes"; }
    std::string TempModuleFile() const { return ModuleFile() + ".download"; }

    static std::vector<std::uint8_t> Bytes(const fs::path& p) {
        const std::string s = testing_support::ReadFile(p);
        return {s.begin(), s.end()};
    }
    static void WriteBytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    }

    // The file a finished download of `version` leaves at the module's place: the served bytes
    // and their trailer.
    std::vector<std::uint8_t> KeptModule(const std::string& version) const {
        auto bytes = Bytes(packed.ContentDir() + "/table/vantrel." + version + ".bytes");
        const auto sig = Bytes(packed.ContentDir() + "/table/vantrel." + version + ".bytes.sig");
        const auto trailer = hotshell::EncodeTrailer(sig, version);
        bytes.insert(bytes.end(), trailer.begin(), trailer.end());
        return bytes;
    }

    DiskState ReadDisk() const {
        DiskState s;
        if (fs::exists(VersionFile())) s.version = testing_support::ReadFile(VersionFile());
        if (!fs::exists(ModuleFile())) return s;
        s.modulePresent = true;
        const auto bytes = Bytes(ModuleFile());
        const auto key = hotshell::ParsePublicKey(testing_support::ReadFile(packed.PublicKey()));
        const auto trailer = hotshell::ReadTrailer(bytes.data(), bytes.size());
        if (key && trailer &&
            hotshell::VerifySignature(bytes.data(), trailer->moduleSize, trailer->version, trailer->signature, *key))
            s.verifiedVersion = trailer->version;
        return s;
    }
};

}  // namespace crash_test
