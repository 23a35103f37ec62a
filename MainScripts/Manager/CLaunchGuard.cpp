#include "MainScripts/Manager/CLaunchGuard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Engine/Core/Application.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Manager/ConfirmLaunch.h"

using engine::Log;
namespace files = engine::files;

namespace {

// The record is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// A code-version file holds one version.
constexpr std::size_t kMaxVersionFileBytes = 4096;
// Saturates rather than wraps, however long a version keeps failing.
constexpr int kMaxCount = 1000000;

bool UsableVersion(const std::string& v) {
    if (v.empty() || v.size() > hotshell::kMaxTrailerVersion) return false;
    return std::none_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

std::optional<std::string> VersionText(const engine::json::Value& root, const char* key) {
    auto v = engine::json::GetString(root, key);
    if (v && !UsableVersion(*v)) return std::nullopt;
    return v;
}

int CountOf(const engine::json::Value& v) {
    if (!v.is_number_integer()) return 0;
    return static_cast<int>(std::clamp<long long>(v.get<long long>(), 0, kMaxCount));
}

// Whatever stands where a bookkeeping file belongs and is not a regular file (a link, a folder,
// a pipe) goes, without following it, so that the file can be written again.
void ClearNonFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    if (S_ISLNK(st.st_mode)) Log::Error("Refused a link in the data folder: " + path + " (removed)");
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) std::filesystem::remove_all(path, ec);
    else files::DeleteFile(path);
}

std::optional<std::string> KeptVersion(const std::string& path) {
    auto trailer = hotshell::ReadFileTrailer(path);
    if (!trailer) return std::nullopt;
    return trailer->version;
}

bool IsMissing(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

CLaunchGuard::CLaunchGuard(Settings settings) : mSettings(std::move(settings)) {
    mSettings.maxFailedLaunches = std::max(1, mSettings.maxFailedLaunches);
}

CLaunchGuard::~CLaunchGuard() {
    StopWatching();
    if (sActive == this) sActive = nullptr;
}

CLaunchGuard* CLaunchGuard::Active() noexcept { return sActive; }
void CLaunchGuard::SetActive(CLaunchGuard* guard) noexcept { sActive = guard; }

void hotshell::ConfirmLaunch() {
    if (auto* guard = CLaunchGuard::Active()) guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
}

// ---- the record ----

void CLaunchGuard::Load() {
    mRecord = {};
    const std::string path = RecordPath();
    if (IsMissing(path)) return;
    std::string error;
    const auto text = files::ReadSmallText(path, kMaxRecordBytes, &error);
    const auto root = text ? engine::json::Parse(*text, &error) : std::nullopt;
    if (!root || !root->is_object()) {
        Log::Warning("Launch record " + path + " is damaged (" + (root ? "not an object" : error) +
                     "); starting a new one");
        ClearNonFile(path);
        return;
    }
    mRecord.app = VersionText(*root, "app");
    mRecord.launching = VersionText(*root, "launching");
    if (const auto* n = engine::json::Find(*root, "unconfirmed")) mRecord.unconfirmed = CountOf(*n);
    if (!mRecord.launching || mRecord.unconfirmed == 0) {
        mRecord.launching.reset();
        mRecord.unconfirmed = 0;
    }
    if (const auto* good = engine::json::Find(*root, "good"); good && good->is_array()) {
        for (const auto& v : *good) {
            if (v.is_string() && UsableVersion(v.get<std::string>()) && mRecord.good.size() < kMaxMarks)
                mRecord.good.push_back(v.get<std::string>());
        }
    }
    if (const auto* bad = engine::json::Find(*root, "bad"); bad && bad->is_array()) {
        for (const auto& v : *bad) {
            auto version = VersionText(v, "version");
            if (!version || mRecord.bad.size() >= kMaxMarks) continue;
            const auto* failures = engine::json::Find(v, "failures");
            mRecord.bad.push_back({*version, failures ? CountOf(*failures) : 0});
        }
    }
}

bool CLaunchGuard::Save() {
    engine::json::Value root = engine::json::Value::object();
    if (mRecord.app) root["app"] = *mRecord.app;
    if (mRecord.launching) {
        root["launching"] = *mRecord.launching;
        root["unconfirmed"] = mRecord.unconfirmed;
    }
    root["good"] = mRecord.good;
    auto& bad = root["bad"] = engine::json::Value::array();
    for (const auto& b : mRecord.bad) bad.push_back({{"version", b.version}, {"failures", b.failures}});
    ClearNonFile(RecordPath());
    std::string error;
    // Never throws: a version that is not UTF-8 is written with replacement characters (and then
    // simply matches nothing when read back).
    const std::string text = root.dump(-1, ' ', false, engine::json::Value::error_handler_t::replace);
    if (files::ReplaceAtomically(RecordPath(), std::string_view(text), &error)) return true;
    Log::Error("Cannot write the launch record: " + error);
    return false;
}

void CLaunchGuard::RemoveLeftovers() const {
    // Temporaries of the files the boot replaces (this guard's, the code-version file, the
    // configuration sequence, the kept module) and a download that was cut off; one process at a
    // time uses the folder, so any that exist were left by one that was killed. A download's
    // temporary goes too; a partial download kept with its record for resuming stays.
    const std::pair<std::string, std::string> leftovers[] = {
        {mSettings.dataFolder, "launch.json.tmp-"},
        {mSettings.dataFolder, "desc.jpg.tmp-"},
        {mSettings.dataFolder, "config.seq.tmp-"},
        {mSettings.dataFolder + "/table", "vantrel.lastgood.bytes.tmp-"},
        {mSettings.dataFolder + "/table", "vantrel.bytes.tmp-"},
        {mSettings.dataFolder + "/table", "vantrel.bytes.download"},
    };
    for (const auto& [folder, prefix] : leftovers) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(prefix, 0) == 0) files::DeleteFile(it->path().string());
        }
    }
}

bool CLaunchGuard::IsBad(const std::string& version) const { return FindBad(version) != nullptr; }

const CLaunchGuard::Bad* CLaunchGuard::FindBad(const std::string& version) const {
    for (const auto& b : mRecord.bad)
        if (b.version == version) return &b;
    return nullptr;
}

bool CLaunchGuard::HadGoodLaunch(const std::string& version) const {
    return std::find(mRecord.good.begin(), mRecord.good.end(), version) != mRecord.good.end();
}

void CLaunchGuard::MarkBad(const std::string& version, int failures) {
    std::erase_if(mRecord.bad, [&](const Bad& b) { return b.version == version; });
    std::erase(mRecord.good, version);
    mRecord.bad.insert(mRecord.bad.begin(), Bad{version, failures});
    if (mRecord.bad.size() > kMaxMarks) mRecord.bad.resize(kMaxMarks);
    if (mRecord.launching == version) {
        mRecord.launching.reset();
        mRecord.unconfirmed = 0;
    }
}

// ---- texts ----

std::string CLaunchGuard::Describe(const std::string& version) const {
    return (version == mSettings.appVersion ? "the packaged code " : "the last good code ") + version;
}

std::string CLaunchGuard::FailureLine(const std::string& failed, int failures, const std::string& instead) const {
    return "Code version " + failed + " failed to start " + std::to_string(failures) +
           (failures == 1 ? " time" : " times") + "; entering " + Describe(instead) + " instead";
}

// ---- start ----

CLaunchGuard::StartReport CLaunchGuard::Begin() {
    StartReport report;
    RemoveLeftovers();
    // A link or other non-file at a name the boot relies on is removed, never followed; what it
    // stood for is rebuilt or fetched again.
    for (const auto& path : {VersionPath(), KeptPath(), LastGoodPath()}) ClearNonFile(path);
    Load();

    bool save = false;
    if (mRecord.app && *mRecord.app != mSettings.appVersion) {
        Log::Info("The app is now version " + mSettings.appVersion + " (was " + *mRecord.app +
                  "): code downloaded for the older app is dropped");
        DropDownloadedCode();
        report.appChanged = true;
    } else if (!mRecord.app) {
        mRecord.app = mSettings.appVersion;
        save = true;
    }

    // A record still standing means the last launch of that version died before it was good.
    if (mRecord.launching) {
        const std::string version = *mRecord.launching;
        const int failures = mRecord.unconfirmed;
        if (version == mSettings.appVersion) {
            // The packaged code is the last resort: it is never given up.
            if (failures >= mSettings.maxFailedLaunches)
                Log::Error("The packaged code " + version + " did not start well " + std::to_string(failures) +
                           " times; there is no older code to enter");
        } else if (failures >= mSettings.maxFailedLaunches) {
            MarkBad(version, failures);
            save = true;
            report.failedVersion = version;
            report.failures = failures;
        } else {
            Log::Info("The last launch of code version " + version + " did not finish (" + std::to_string(failures) +
                      " of " + std::to_string(mSettings.maxFailedLaunches) + "); trying it again");
        }
    }
    // The mark is the commit point: once it is on disk, a killed process finishes the fall-back
    // at its next start.
    if (save) Save();

    const auto instead = Reconcile();
    if (!report.failedVersion.empty()) {
        report.recovered = true;
        // Normally the given-up version was the kept one and Reconcile fell back from it; else
        // what the code-version file names runs.
        const auto named = NamedVersion();
        report.runsInstead = instead ? *instead : named.value_or(mSettings.appVersion);
        mRecoveredFrom = report.failedVersion;
        Log::Error(FailureLine(report.failedVersion, report.failures, report.runsInstead));
    } else if (instead) {
        // A fall-back that a killed process had begun.
        const Bad* bad = FindBad(mFellBackFrom);
        report.recovered = true;
        report.failedVersion = mFellBackFrom;
        report.failures = bad ? bad->failures : 0;
        report.runsInstead = *instead;
        mRecoveredFrom = report.failedVersion;
        Log::Error(FailureLine(report.failedVersion, report.failures, report.runsInstead));
    }
    return report;
}

void CLaunchGuard::DropDownloadedCode() {
    // The record is written last: cut off before it, the next start still sees the old app and
    // drops what is left. The deletions reach the disk first, or a power loss could bring the old
    // app's module back beside a record that no longer says it is foreign.
    files::DeleteFile(VersionPath());
    files::DeleteFile(KeptPath());
    files::DeleteFile(LastGoodPath());
    files::SyncFolder(mSettings.dataFolder + "/table");
    mRecord = {};
    mRecord.app = mSettings.appVersion;
    Save();
}

std::optional<std::string> CLaunchGuard::Reconcile() {
    const auto kept = KeptVersion(KeptPath());
    if (kept && IsBad(*kept)) {
        mFellBackFrom = *kept;
        return FallBack();
    }

    if (const auto last = KeptVersion(LastGoodPath()); last && IsBad(*last)) files::DeleteFile(LastGoodPath());

    const auto named = NamedVersion();
    if (!named || *named == mSettings.appVersion) return std::nullopt;
    if (IsBad(*named)) {
        mFellBackFrom = *named;
        // Cut off between putting the last-good copy in place and rewriting the version file.
        const auto verified = mSettings.key ? hotshell::VerifiedFileVersion(KeptPath(), *mSettings.key) : std::nullopt;
        const std::string target = verified && !IsBad(*verified) ? *verified : mSettings.appVersion;
        if (target == mSettings.appVersion) files::DeleteFile(KeptPath());
        WriteVersionFile(target);
        return target;
    }
    if (IsMissing(KeptPath())) {
        // Names downloaded code that is not there: start again from the packaged code.
        Log::Warning("The code-version file names " + *named + " but no kept module is there; starting from " +
                     Describe(mSettings.appVersion));
        WriteVersionFile(mSettings.appVersion);
    }
    return std::nullopt;
}

std::optional<std::string> CLaunchGuard::FallBack() {
    const auto last = mSettings.key ? hotshell::VerifiedFileVersion(LastGoodPath(), *mSettings.key) : std::nullopt;
    std::string error;
    if (last && !IsBad(*last) && files::MoveAtomically(LastGoodPath(), KeptPath(), &error)) {
        // One rename puts the last good code in place; the version file follows. Cut off between
        // the two, the next start finds the version file naming a given-up version and ends the job.
        WriteVersionFile(*last);
        return last;
    }
    if (!error.empty()) Log::Error("Cannot put the last good code in place: " + error);
    // The packaged module is the last resort. Version file first: cut off before the kept module
    // goes, the next start still finds a given-up version kept and goes on from here.
    files::DeleteFile(LastGoodPath());
    WriteVersionFile(mSettings.appVersion);
    files::DeleteFile(KeptPath());
    return mSettings.appVersion;
}

std::optional<std::string> CLaunchGuard::NamedVersion() const {
    if (IsMissing(VersionPath())) return std::nullopt;
    return files::ReadSmallText(VersionPath(), kMaxVersionFileBytes);
}

bool CLaunchGuard::WriteVersionFile(const std::string& version) {
    ClearNonFile(VersionPath());
    std::string error;
    if (files::ReplaceAtomically(VersionPath(), std::string_view(version), &error)) return true;
    Log::Error("Cannot write " + VersionPath() + ": " + error);
    return false;
}

// ---- the boot's steps ----

CLaunchGuard::Plan CLaunchGuard::PlanUpdate(const std::string& serverVersion, const std::string& localVersion) {
    if (const Bad* bad = FindBad(serverVersion)) {
        mRecoveredFrom = serverVersion;
        Log::Error("The server names code version " + serverVersion + ", which failed to start " +
                   std::to_string(bad->failures) + (bad->failures == 1 ? " time" : " times") + "; entering " +
                   Describe(localVersion) + " instead");
        return Plan::EnterLocal;
    }
    if (serverVersion == localVersion) return Plan::EnterLocal;
    if (serverVersion == mSettings.appVersion) {
        // The app carries this code already. A kept module left in place would be taken for an
        // update cut off before its version file, so it goes aside first.
        if (const auto kept = KeptVersion(KeptPath()); kept && HadGoodLaunch(*kept) && !IsBad(*kept)) {
            std::string error;
            if (!files::MoveAtomically(KeptPath(), LastGoodPath(), &error)) Log::Error(error);
        }
        files::DeleteFile(KeptPath());
        files::SyncFolder(mSettings.dataFolder + "/table");
        WriteVersionFile(mSettings.appVersion);
        return Plan::EnterPackaged;
    }
    return Plan::Download;
}

bool CLaunchGuard::BeforeReplaceKept() {
    const auto kept = KeptVersion(KeptPath());
    if (!kept || !HadGoodLaunch(*kept) || IsBad(*kept)) return true;
    ClearNonFile(LastGoodPath());
    std::string error;
    if (files::LinkOver(KeptPath(), LastGoodPath(), &error)) return true;
    Log::Error("Cannot keep code version " + *kept + " as the last good code: " + error);
    return false;
}

bool CLaunchGuard::BeforeLaunch(const std::string& version) {
    StopWatching();
    mRunSeconds = 0.0;
    mPendingVersion.reset();
    if (HadGoodLaunch(version)) {
        if (!mRecord.launching) return true;
        mRecord.launching.reset();
        mRecord.unconfirmed = 0;
        return Save();
    }
    if (mRecord.launching == version) {
        mRecord.unconfirmed = std::min(kMaxCount, mRecord.unconfirmed + 1);
    } else {
        mRecord.launching = version;
        mRecord.unconfirmed = 1;
    }
    mPendingVersion = version;
    return Save();
}

void CLaunchGuard::Confirm(ConfirmedBy by) {
    if (!mPendingVersion) return;
    const std::string version = *mPendingVersion;
    mPendingVersion.reset();
    StopWatching();
    std::erase(mRecord.good, version);
    mRecord.good.insert(mRecord.good.begin(), version);
    if (mRecord.good.size() > kMaxMarks) mRecord.good.resize(kMaxMarks);
    mRecord.launching.reset();
    mRecord.unconfirmed = 0;
    Save();
    const char* how = by == ConfirmedBy::Game ? "confirmed by the game"
                      : by == ConfirmedBy::Quit ? "the game quit"
                                                : "ran its window";
    Log::Info("Code version " + version + " started well (" + how + ")");
}

void CLaunchGuard::WatchFrames() {
    if (mWatching || !mPendingVersion) return;
    engine::World::Get().PreRender().Add(engine::Delegate<void()>::Bind<&CLaunchGuard::OnPreRender>(this));
    mWatching = true;
}

void CLaunchGuard::StopWatching() {
    if (!mWatching) return;
    engine::World::Get().PreRender().Remove(engine::Delegate<void()>::Bind<&CLaunchGuard::OnPreRender>(this));
    mWatching = false;
}

void CLaunchGuard::OnPreRender() {
    AdvanceFrame(engine::Time::deltaTime(), engine::Application::IsQuitRequested());
}

void CLaunchGuard::AdvanceFrame(double seconds, bool quitRequested) {
    if (!mPendingVersion) return;
    if (quitRequested) {
        Confirm(ConfirmedBy::Quit);
        return;
    }
    if (seconds > 0.0) mRunSeconds += seconds;
    if (mRunSeconds >= mSettings.confirmSeconds) Confirm(ConfirmedBy::Window);
}

std::optional<std::string> CLaunchGuard::LoadFailed(const std::string& version, const std::string& why) {
    StopWatching();
    mPendingVersion.reset();
    if (version == mSettings.appVersion) {
        Log::Error("The packaged code " + version + " cannot be loaded (" + why + "); there is no older code to enter");
        return std::nullopt;
    }
    MarkBad(version, mRecord.launching == version ? std::max(1, mRecord.unconfirmed) : 1);
    Save();
    const auto instead = Reconcile().value_or(mSettings.appVersion);
    mRecoveredFrom = version;
    Log::Error("Code version " + version + " cannot be loaded (" + why + "); entering " + Describe(instead) +
               " instead");
    return instead;
}
