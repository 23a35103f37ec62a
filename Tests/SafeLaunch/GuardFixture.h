#pragma once
// A data folder, signed module files, and a small boot that calls the launch guard where the
// boot driver does: Begin, the code-version file, PlanUpdate, a download replacing the kept
// module, BeforeLaunch.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Engine/IO/Files.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "Tests/Support/EngineFixture.h"
#include "Tests/Support/TempDir.h"

namespace launch_test {

namespace fs = std::filesystem;

struct KeyPair {
    hotshell::PublicKey pk{};
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk);
    }
};

// What the folder says about the code.
struct Disk {
    std::optional<std::string> named;     // desc.jpg
    std::optional<std::string> kept;      // the kept module's version, when it verifies
    std::optional<std::string> lastGood;  // the last-good copy's version, when it verifies
    bool keptPresent = false, lastGoodPresent = false;
};

class GuardTest : public testing_support::EngineTest {
protected:
    GuardTest() { fs::create_directories(folder.path() / "table"); }

    CLaunchGuard::Settings Settings() const {
        CLaunchGuard::Settings s;
        s.dataFolder = folder.str();
        s.appVersion = app;
        s.key = keys.pk;
        s.confirmSeconds = 10.0;
        s.maxFailedLaunches = maxFailures;
        return s;
    }
    // A new process: a fresh guard over the same folder.
    CLaunchGuard& NewProcess() {
        guard.reset();
        guard = std::make_unique<CLaunchGuard>(Settings());
        return *guard;
    }

    // The file a verified download of `version` leaves: module bytes, then signature and version.
    std::vector<std::uint8_t> ModuleFile(const std::string& version) const {
        const std::string body = "\x7f" "ELF code of " + version;
        std::vector<std::uint8_t> bytes(body.begin(), body.end());
        const auto sig = hotshell::SignModule(bytes.data(), bytes.size(), version, keys.sk);
        const auto trailer = hotshell::EncodeTrailer(sig, version);
        bytes.insert(bytes.end(), trailer.begin(), trailer.end());
        return bytes;
    }
    void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) const {
        ASSERT_TRUE(engine::files::WriteAllBytes(path, bytes.data(), bytes.size()));
    }

    // A download as the boot makes it, once the guard has kept what it needs.
    void Download(const std::string& version) {
        guard->BeforeReplaceKept();
        const std::string temp = guard->KeptPath() + ".download";
        WriteFile(temp, ModuleFile(version));
        ASSERT_TRUE(engine::files::MoveOver(temp, guard->KeptPath()));
        ASSERT_TRUE(engine::files::ReplaceAtomically(guard->VersionPath(), std::string_view(version)));
    }

    struct Boot {
        std::string entered;
        bool downloaded = false;
        CLaunchGuard::StartReport start;
    };
    // A start up to the entry call; the launch is then in progress.
    Boot Start(const std::string& server) {
        Boot b;
        CLaunchGuard& g = NewProcess();
        b.start = g.Begin();
        std::string local = app;
        if (auto text = engine::files::ReadAllText(g.VersionPath())) local = *text;
        else EXPECT_TRUE(engine::files::ReplaceAtomically(g.VersionPath(), std::string_view(app)));
        // As the boot does: a kept module verified for another version than the file names is
        // an update cut off before the file was rewritten, and the file is brought up to it.
        if (const auto kept = ReadDisk().kept; kept && *kept != local) {
            local = *kept;
            EXPECT_TRUE(engine::files::ReplaceAtomically(g.VersionPath(), std::string_view(local)));
        }
        switch (g.PlanUpdate(server, local)) {
            case CLaunchGuard::Plan::EnterLocal: break;
            case CLaunchGuard::Plan::EnterPackaged: local = app; break;
            case CLaunchGuard::Plan::EnterHeld: local = server; break;
            case CLaunchGuard::Plan::Download:
                Download(server);
                local = server;
                b.downloaded = true;
                break;
        }
        b.entered = local;
        EXPECT_TRUE(g.BeforeLaunch(local));
        return b;
    }

    Disk ReadDisk() const {
        Disk d;
        const std::string base = folder.str();
        if (auto t = engine::files::ReadAllText(base + "/desc.jpg")) d.named = *t;
        d.keptPresent = fs::exists(base + "/table/vantrel.bytes");
        d.lastGoodPresent = fs::exists(base + "/table/vantrel.lastgood.bytes");
        d.kept = hotshell::VerifiedFileVersion(base + "/table/vantrel.bytes", keys.pk);
        d.lastGood = hotshell::VerifiedFileVersion(base + "/table/vantrel.lastgood.bytes", keys.pk);
        return d;
    }

    // What the boot relies on: the code-version file names verified code (the packaged module,
    // or the kept one), nothing given up is kept, and any last-good copy verifies.
    void ExpectRunnable(const CLaunchGuard& g) const {
        const Disk d = ReadDisk();
        if (d.named && *d.named != app) {
            EXPECT_EQ(d.kept, d.named) << "the code-version file names code that is not there";
        }
        if (d.keptPresent) {
            ASSERT_TRUE(d.kept) << "an unverified kept module";
            EXPECT_FALSE(g.IsBad(*d.kept)) << "a given-up version is kept: " << *d.kept;
        }
        if (d.lastGoodPresent) {
            ASSERT_TRUE(d.lastGood) << "an unverified last-good copy";
            EXPECT_FALSE(g.IsBad(*d.lastGood));
        }
    }

    testing_support::TempDir folder;
    KeyPair keys;
    std::string app = "1.0.0";
    int maxFailures = 2;
    std::unique_ptr<CLaunchGuard> guard;
};

}  // namespace launch_test
