#include "MainScripts/Update/LaunchGuard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "Engine/Core/Application.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "Engine/Core/World.h"
#include "Engine/IO/Digest.h"
#include "Engine/IO/Files.h"
#include "Engine/IO/Json.h"
#include "MainScripts/Manager/ConfirmLaunch.h"
#include "MainScripts/Update/ModuleSource.h"

using engine::Log;
namespace files = engine::files;

namespace {

// The record is a few hundred bytes, up to some 120 KiB with every count in use; anything
// larger is not ours.
constexpr std::size_t kMaxRecordBytes = 128 * 1024;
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

// Whatever stands where a bookkeeping file belongs and is not a regular file (a link, a folder
// of folders, a pipe) goes, without following it, so that the file can be written again. A folder
// with a file in it is not ours to remove: it stays, and writing the file there fails and says so.
void ClearNonFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    if (S_ISLNK(st.st_mode)) Log::Error("Refused a link in the data folder: " + path + " (removed)");
    files::RemoveEntry(path);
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

std::uint64_t DigestOf(const std::string& version) {
    const auto d = engine::Sha256::Of(version.data(), version.size());
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | d[static_cast<std::size_t>(i)];
    return v;
}

// The counts in the record: one text, entries newest first and apart by a space, each the digest
// as 16 hex digits, then ':' (still counting) or '!' (given up), then the count.
constexpr std::size_t kDigestDigits = 16;

template <class Count>
std::string EncodeCounts(const std::vector<Count>& counts) {
    std::string text;
    text.reserve(counts.size() * (kDigestDigits + 3));
    for (const auto& c : counts) {
        char digits[kDigestDigits + 1];
        auto [end, ec] = std::to_chars(digits, digits + kDigestDigits, c.digest, 16);
        if (!text.empty()) text += ' ';
        text.append(kDigestDigits - static_cast<std::size_t>(end - digits), '0');
        text.append(digits, end);
        text += c.givenUp ? '!' : ':';
        text += std::to_string(c.failures);
    }
    return text;
}

template <class Count>
void DecodeCounts(std::string_view text, std::size_t limit, std::vector<Count>& out) {
    // An entry that does not read as one is skipped: the others still count.
    std::unordered_set<std::uint64_t> seen;
    while (!text.empty() && out.size() < limit) {
        const std::size_t space = text.find(' ');
        const std::string_view entry = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        if (entry.size() < kDigestDigits + 2 || entry.size() > kDigestDigits + 8) continue;
        const auto whole = [](const char* from, const char* to, auto& value, int base) {
            const auto [ptr, ec] = std::from_chars(from, to, value, base);
            return ec == std::errc{} && ptr == to;
        };
        Count c;
        const char* first = entry.data();
        const char* end = first + entry.size();
        const char mark = entry[kDigestDigits];
        if (!whole(first, first + kDigestDigits, c.digest, 16) || (mark != ':' && mark != '!') ||
            !whole(first + kDigestDigits + 1, end, c.failures, 10) || c.failures < 0)
            continue;
        c.failures = std::min(c.failures, kMaxCount);
        c.givenUp = mark == '!';
        if (seen.insert(c.digest).second) out.push_back(c);
    }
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
    if (const auto* entered = engine::json::Find(*root, "entered"); entered && entered->is_boolean())
        mRecord.entered = mRecord.launching && entered->get<bool>();
    if (const auto* counts = engine::json::Find(*root, "counts"); counts && counts->is_string())
        DecodeCounts(counts->get_ref<const std::string&>(), kMaxCounted, mRecord.counts);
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
            // A record of the earlier form names its given-up versions only here.
            if (!FindCount(*version) && mRecord.counts.size() < kMaxCounted)
                mRecord.counts.push_back({DigestOf(*version), mRecord.bad.back().failures, true});
        }
    }
    // "unconfirmed" is the launching version's count; a record of the earlier form has no other.
    int unconfirmed = 0;
    if (const auto* n = engine::json::Find(*root, "unconfirmed")) unconfirmed = CountOf(*n);
    if (mRecord.launching && !FindCount(*mRecord.launching) && unconfirmed > 0)
        TouchCount(*mRecord.launching).failures = unconfirmed;
    if (mRecord.launching && FailedLaunches(*mRecord.launching) == 0) mRecord.launching.reset();
    // Given up is final: a record that also calls such a version good is not believed there.
    std::erase_if(mRecord.good, [&](const std::string& v) { return IsBad(v); });
}

bool CLaunchGuard::Save() {
    engine::json::Value root = engine::json::Value::object();
    if (mRecord.app) root["app"] = *mRecord.app;
    if (mRecord.launching) {
        root["launching"] = *mRecord.launching;
        root["unconfirmed"] = FailedLaunches(*mRecord.launching);
        if (mRecord.entered) root["entered"] = true;
    }
    root["good"] = mRecord.good;
    auto& bad = root["bad"] = engine::json::Value::array();
    for (const auto& b : mRecord.bad) bad.push_back({{"version", b.version}, {"failures", b.failures}});
    root["counts"] = EncodeCounts(mRecord.counts);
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
    for (const auto& [folder, prefix] : Layout().Temporaries()) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(prefix, 0) == 0) files::DeleteFile(it->path().string());
        }
    }
}

bool CLaunchGuard::IsBad(const std::string& version) const {
    const Count* c = FindCount(version);
    return c && c->givenUp;
}

int CLaunchGuard::FailedLaunches(const std::string& version) const {
    const Count* c = FindCount(version);
    return c ? c->failures : 0;
}

const CLaunchGuard::Count* CLaunchGuard::FindCount(const std::string& version) const {
    const std::uint64_t digest = DigestOf(version);
    for (const auto& c : mRecord.counts)
        if (c.digest == digest) return &c;
    return nullptr;
}

CLaunchGuard::Count& CLaunchGuard::TouchCount(const std::string& version) {
    const std::uint64_t digest = DigestOf(version);
    auto& counts = mRecord.counts;
    const auto it = std::find_if(counts.begin(), counts.end(), [&](const Count& c) { return c.digest == digest; });
    if (it != counts.end()) {
        std::rotate(counts.begin(), it, it + 1);
    } else {
        counts.insert(counts.begin(), Count{digest, 0, false});
        if (counts.size() > kMaxCounted) counts.pop_back();
    }
    return counts.front();
}

bool CLaunchGuard::HadGoodLaunch(const std::string& version) const {
    return std::find(mRecord.good.begin(), mRecord.good.end(), version) != mRecord.good.end();
}

void CLaunchGuard::MarkBad(const std::string& version, int failures) {
    Count& count = TouchCount(version);
    count.failures = std::max(count.failures, failures);
    count.givenUp = true;
    std::erase_if(mRecord.bad, [&](const Bad& b) { return b.version == version; });
    std::erase(mRecord.good, version);
    mRecord.bad.insert(mRecord.bad.begin(), Bad{version, count.failures});
    if (mRecord.bad.size() > kMaxMarks) mRecord.bad.resize(kMaxMarks);
    if (mRecord.launching == version) {
        mRecord.launching.reset();
        mRecord.entered = false;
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
    std::string diedReason;
    if (mRecord.launching) {
        const std::string version = *mRecord.launching;
        const int failures = FailedLaunches(version);
        diedReason = mRecord.entered ? "crash_entry" : "crash_load";
        Tell({"failed", version, {}, diedReason});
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
        Tell({"rolledback", report.runsInstead, report.failedVersion, diedReason});
    } else if (instead) {
        // A fall-back that a killed process had begun.
        report.recovered = true;
        report.failedVersion = mFellBackFrom;
        report.failures = FailedLaunches(mFellBackFrom);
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
    DropStaged();
    files::SyncFolder(Layout().ModuleFolder());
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
    // First, so that whatever the plan, a staged module the server no longer names goes.
    const bool staged = EnterStaged(serverVersion, localVersion);
    if (IsBad(serverVersion)) {
        const int failures = FailedLaunches(serverVersion);
        mRecoveredFrom = serverVersion;
        Log::Error("The server names code version " + serverVersion + ", which failed to start " +
                   std::to_string(failures) + (failures == 1 ? " time" : " times") + "; entering " +
                   Describe(localVersion) + " instead");
        return Plan::EnterLocal;
    }
    switch (hotshell::ChooseCode(serverVersion, localVersion, mSettings.appVersion)) {
        case hotshell::CodeChoice::Local: return Plan::EnterLocal;
        case hotshell::CodeChoice::Packaged: PutPackagedInPlace(); return Plan::EnterPackaged;
        case hotshell::CodeChoice::Download: break;
    }
    if (staged || EnterHeld(serverVersion)) return Plan::EnterHeld;
    return Plan::Download;
}

void CLaunchGuard::DropStaged() {
    const std::string staged = StagedPath();
    files::DeleteFile(staged);
    files::DeleteFile(hotshell::DataFolderLayout::PartialRecordFor(staged));
    const std::string partial = hotshell::DataFolderLayout::PartialFor(staged);
    if (files::EntryExists(partial)) files::RemoveEntry(partial);
}

bool CLaunchGuard::EnterStaged(const std::string& serverVersion, const std::string& localVersion) {
    const std::string staged = StagedPath();
    ClearNonFile(staged);
    if (IsMissing(staged)) {
        // A partial download of a version the server no longer names is of no more use.
        const auto record = files::ReadSmallText(hotshell::DataFolderLayout::PartialRecordFor(staged), 4096);
        const auto parsed = record ? engine::json::Parse(*record) : std::nullopt;
        const auto version = parsed && parsed->is_object() ? engine::json::GetString(*parsed, "version") : std::nullopt;
        if (!record) return false;
        using Layout = hotshell::DataFolderLayout;
        if (version != serverVersion || serverVersion == localVersion || IsBad(serverVersion)) {
            DropStaged();
            return false;
        }
        // Cut off while the game ran (a kill, a quit): the boot's own download goes on from
        // there. The part first, its record last: cut off between the two, the part without a
        // record is discarded, never taken for another file.
        std::string error;
        ClearNonFile(Layout::PartialFor(KeptPath()));
        if (files::MoveOver(Layout::PartialFor(staged), Layout::PartialFor(KeptPath()), &error) &&
            files::MoveOver(Layout::PartialRecordFor(staged), Layout::PartialRecordFor(KeptPath()), &error))
            Log::Info("The download begun during the last run goes on from where it stopped");
        DropStaged();
        return false;
    }
    const auto trailer = hotshell::ReadFileTrailer(staged);
    const bool wanted = trailer && trailer->version == serverVersion && serverVersion != localVersion &&
                        serverVersion != mSettings.appVersion && !IsBad(serverVersion);
    if (!wanted) {
        Log::Info("The update downloaded during the last run is not the code the server names now (" +
                  (trailer ? trailer->version : std::string("unreadable")) + "); it is not entered");
        DropStaged();
        return false;
    }
    if (!mSettings.key || hotshell::VerifiedFileVersion(staged, *mSettings.key) != serverVersion) {
        Log::Warning("The update downloaded during the last run does not verify as code version " + serverVersion +
                     "; it is not entered");
        DropStaged();
        return false;
    }
    // As a download replaces the kept module: the kept module is the commit point, and a start
    // killed before the code-version file follows finishes the update as one cut off.
    BeforeReplaceKept();
    std::string error;
    if (!files::MoveAtomically(staged, KeptPath(), &error)) {
        Log::Error("Cannot put code version " + serverVersion + " in place: " + error);
        DropStaged();
        return false;
    }
    if (!WriteVersionFile(serverVersion)) return false;
    Log::Info("Code version " + serverVersion + " was downloaded during the last run: entering it without a download");
    return true;
}

bool CLaunchGuard::MayStage(const std::string& version) const {
    if (version.empty() || IsBad(version) || version == mSettings.appVersion) return false;
    if (mEnteredVersion && *mEnteredVersion == version) return false;
    // Held as a good copy: the next start enters it from there.
    if (HadGoodLaunch(version) && (KeptVersion(KeptPath()) == version || KeptVersion(LastGoodPath()) == version))
        return false;
    return true;
}

void CLaunchGuard::PutPackagedInPlace() {
    // The app carries this code already. A kept module left in place would be taken for an
    // update cut off before its version file, so it goes aside first.
    if (const auto kept = KeptVersion(KeptPath()); kept && HadGoodLaunch(*kept) && !IsBad(*kept)) {
        std::string error;
        if (!files::MoveAtomically(KeptPath(), LastGoodPath(), &error)) Log::Error(error);
    }
    files::DeleteFile(KeptPath());
    files::SyncFolder(Layout().ModuleFolder());
    WriteVersionFile(mSettings.appVersion);
}

bool CLaunchGuard::EnterHeld(const std::string& version) {
    if (!mSettings.key || !HadGoodLaunch(version)) return false;
    const auto signedFor = [&](const std::string& path) {
        // The trailer first: only a copy of this very version is worth hashing.
        const auto trailer = hotshell::ReadFileTrailer(path);
        return trailer && trailer->version == version && hotshell::VerifiedFileVersion(path, *mSettings.key) == version;
    };
    if (signedFor(KeptPath())) return WriteVersionFile(version);
    if (!signedFor(LastGoodPath())) return false;
    // The kept module changes places with the last-good copy when it had a good launch too, so
    // that a server switching between two good versions costs no download either. The kept
    // module is the commit point, as for a download: killed after the copy is in place, the
    // next start finds it verified for another version than the code-version file names, and
    // brings the file up to it (a second name left beside the copy is a leftover and goes).
    const auto kept = KeptVersion(KeptPath());
    const std::string aside = Layout().LastGoodSwap();
    bool swap = kept && HadGoodLaunch(*kept) && !IsBad(*kept);
    std::string error;
    if (swap && !files::LinkOver(KeptPath(), aside, &error)) {
        Log::Error("Cannot keep code version " + *kept + " as the last good code: " + error);
        swap = false;
    }
    if (!files::MoveAtomically(LastGoodPath(), KeptPath(), &error)) {
        Log::Error("Cannot put code version " + version + " in place: " + error);
        if (swap) files::DeleteFile(aside);
        return false;
    }
    if (swap && !files::MoveAtomically(aside, LastGoodPath(), &error)) {
        Log::Error("Cannot keep code version " + *kept + " as the last good code: " + error);
        files::DeleteFile(aside);
    }
    if (!WriteVersionFile(version)) return false;
    Log::Info("Code version " + version + " started well before and is still kept: entering it without a download");
    return true;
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
    mEnteredVersion = version;
    StopWatching();
    mRunSeconds = 0.0;
    mPendingVersion.reset();
    mRecord.entered = false;
    mLaunched = version;
    if (HadGoodLaunch(version)) {
        if (!mRecord.launching) return true;
        mRecord.launching.reset();
        return Save();
    }
    // Counted before it runs: a launch that dies is a failure whatever the next start does.
    Count& count = TouchCount(version);
    count.failures = std::min(kMaxCount, count.failures + 1);
    mRecord.launching = version;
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
    // Its failed launches no longer matter: a version that ran well is not counted again.
    const std::uint64_t digest = DigestOf(version);
    std::erase_if(mRecord.counts, [&](const Count& c) { return c.digest == digest && !c.givenUp; });
    mRecord.launching.reset();
    mRecord.entered = false;
    Save();
    Tell({"confirmed", version, {}, {}});
    const char* how = by == ConfirmedBy::Game ? "confirmed by the game"
                      : by == ConfirmedBy::Quit ? "the game quit"
                                                : "ran its window";
    Log::Info("Code version " + version + " started well (" + how + ")");
}

void CLaunchGuard::Tell(LaunchEvent event) {
    if (OnLaunchEvent) OnLaunchEvent(event);
}

void CLaunchGuard::WatchFrames() {
    // Called once the entry is about to run: the launch is entered.
    if (mLaunched) Tell({"entered", *std::exchange(mLaunched, std::nullopt), {}, {}});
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
    if (mRunSeconds >= mSettings.confirmSeconds) {
        Confirm(ConfirmedBy::Window);
        return;
    }
    // Past its entry call: a death from here on is a crash after entry. Written in the first
    // frame after the entry, not before it.
    if (!mRecord.entered && mRecord.launching == mPendingVersion) {
        mRecord.entered = true;
        Save();
    }
}

std::optional<std::string> CLaunchGuard::LoadFailed(const std::string& version, const std::string& why) {
    StopWatching();
    mLaunched.reset();
    mPendingVersion.reset();
    if (version == mSettings.appVersion) {
        Log::Error("The packaged code " + version + " cannot be loaded (" + why + "); there is no older code to enter");
        return std::nullopt;
    }
    MarkBad(version, std::max(1, FailedLaunches(version)));
    Save();
    const auto instead = Reconcile().value_or(mSettings.appVersion);
    mRecoveredFrom = version;
    Log::Error("Code version " + version + " cannot be loaded (" + why + "); entering " + Describe(instead) +
               " instead");
    Tell({"failed", version, {}, "load_failure"});
    Tell({"rolledback", instead, version, "load_failure"});
    return instead;
}
