#include "MainScripts/Manager/CRelease.h"

#include <algorithm>
#include <map>
#include <utility>

#include "Engine/Core/Application.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/World.h"
#include "Engine/IO/Files.h"
#include "Engine/Net/WebRequest.h"
#include "MainScripts/Manager/CServerConfig_Summary.h"
#include "MainScripts/Manager/Install.h"
#include "MainScripts/ProjectScript/CAppInfo.h"
#include "MainScripts/Update/CodeSignature.h"

using engine::Log;

namespace {
constexpr int kReportTimeoutSeconds = 5;
constexpr std::uint64_t kMostReportAnswerBytes = 4096;
}  // namespace

CRelease& CRelease::Instance() {
    if (!sInstance) sInstance.reset(new CRelease());
    return *sInstance;
}

CRelease::CRelease() {
    CLaunchGuard::OnLaunchEvent = [](const CLaunchGuard::LaunchEvent& e) {
        if (sInstance) sInstance->Report(e);
    };
}

CRelease::~CRelease() {
    StopSending();
    CLaunchGuard::OnLaunchEvent = nullptr;
}

hotshell::DataFolderLayout CRelease::Layout() const {
    return hotshell::DataFolderLayout(engine::Application::persistentDataPath());
}

const std::string& CRelease::InstallId() {
    if (!mInstallId) mInstallId = hotshell::LoadOrCreateInstallId(Layout());
    return *mInstallId;
}

const std::string& CRelease::Channel() {
    if (!mChannel) mChannel = hotshell::CurrentChannel(Layout(), CAppInfo::Instance().Channel());
    return *mChannel;
}

hotshell::ReleaseChoice CRelease::Decide(const CServerConfig_Summary& config, const CLaunchGuard& guard,
                                         std::optional<std::uint32_t>& bucketOut) {
    hotshell::ReleaseInput input{config.EntryDllVersion.value_or(config.ServerDllVersion.value_or("")), config.Rollout,
                                 config.Withdrawn};
    bucketOut.reset();
    if (input.rollout && !InstallId().empty()) bucketOut = hotshell::BucketOf(InstallId(), input.rollout->salt);
    // Without an install id no bucket is inside any share: the device stays on the other version.
    const std::uint32_t bucket = bucketOut.value_or(hotshell::kBuckets);
    const auto kept = hotshell::ReadFileTrailer(guard.KeptPath());
    const auto lastGood = hotshell::ReadFileTrailer(guard.LastGoodPath());
    hotshell::Holdings held{kept ? std::optional(kept->version) : std::nullopt,
                            lastGood ? std::optional(lastGood->version) : std::nullopt, guard.settings().appVersion};
    return hotshell::ChooseRelease(input, bucket, held);
}

hotshell::ReleaseChoice CRelease::Preview(const CServerConfig_Summary& config, const CLaunchGuard& guard) {
    std::optional<std::uint32_t> bucket;
    return Decide(config, guard, bucket);
}

hotshell::ReleaseChoice CRelease::Choose(CServerConfig_Summary& config, const CLaunchGuard& guard) {
    const hotshell::ReleaseChoice choice = Decide(config, guard, mBucket);
    mPrevious = engine::files::ReadSmallText(guard.VersionPath(), 4096).value_or(guard.settings().appVersion);
    if (config.Rollout || choice.avoided) {
        std::string line = "Release: channel " + Channel();
        if (config.Rollout)
            line += ", bucket " + (mBucket ? std::to_string(*mBucket) : std::string("none")) + ", rollout of " +
                    config.Rollout->version + " at " + hotshell::ShareText(config.Rollout->shareHundredths) + "%";
        line += ": running " + choice.version + (choice.inShare ? " (in the share)" : "") +
                (choice.avoided ? " (a withdrawn version passed over)" : "") +
                (choice.download ? "" : " (held, no download)");
        Log::Info(line);
    }
    config.ServerDllVersion = choice.version;
    return choice;
}

// ---- reports ----

hotshell::BeaconQueue& CRelease::LoadQueue() {
    if (!mQueue) mQueue = hotshell::ReadBeaconQueue(Layout().BeaconQueue());
    return *mQueue;
}

bool CRelease::ReportsOn() {
    auto& config = CServerConfig_Summary::Instance();
    auto& queue = LoadQueue();
    if (config.ProcessSuccess) {
        // The configuration in use says where reports go; none: reports are off, and what waits
        // for an address no longer given goes.
        const std::string url = config.ReportUrl.value_or("");
        if (queue.url != url) {
            queue.url = url;
            if (url.empty()) queue.queries.clear();
            mDirty = true;
        }
    }
    return !queue.url.empty();
}

void CRelease::Report(const CLaunchGuard::LaunchEvent& e) {
    // The entry is told right before the entry call, and a first good launch in a frame: both are
    // taken up in the next frame, so that no report costs the entry a read or a write.
    if (e.event == "entered" || e.event == "confirmed") {
        mDeferred.push_back(e);
        StartSending();
        return;
    }
    Take(e);
    // A failure is written at once: the start may die as well.
    if (!mTicking) Flush();
}

void CRelease::Take(const CLaunchGuard::LaunchEvent& e) {
    if (!ReportsOn()) return;
    if (mAdded >= hotshell::kMaxBeaconsPerStart) return;
    ++mAdded;
    auto& config = CServerConfig_Summary::Instance();
    if (!mBucket && config.Rollout && !InstallId().empty()) mBucket = hotshell::BucketOf(InstallId(), config.Rollout->salt);
    hotshell::BeaconFields f;
    f.event = e.event;
    f.version = e.version;
    f.previous = e.previous.empty() && e.event == "entered" ? mPrevious : e.previous;
    f.channel = Channel();
    f.reason = e.reason;
    f.bucket = mBucket;
    f.app = CAppInfo::Instance().AppVersion().value_or("");
    f.sequence = config.Sequence;
    LoadQueue().Push(hotshell::BeaconQuery(f));
    mDirty = true;
}

void CRelease::ConfigurationRefused() {
    CLaunchGuard::LaunchEvent e{"refused", {}, {}, "config_refused"};
    e.version = engine::files::ReadSmallText(Layout().VersionFile(), 4096).value_or(CAppInfo::Instance().AppVersion().value_or(""));
    Report(e);
}

void CRelease::Flush() {
    if (!mQueue || !mDirty) return;
    std::string error;
    if (!hotshell::WriteBeaconQueue(Layout().BeaconQueue(), *mQueue, &error))
        Log::Warning("Cannot keep the launch reports: " + error);
    mDirty = false;
}

void CRelease::StartSending() {
    if (mTicking) return;
    engine::World::Get().PreRender().Add(engine::Delegate<void()>::Bind<&CRelease::OnPreRender>(this));
    mTicking = true;
}

void CRelease::StopSending() {
    if (!mTicking) return;
    engine::World::Get().PreRender().Remove(engine::Delegate<void()>::Bind<&CRelease::OnPreRender>(this));
    mTicking = false;
}

void CRelease::OnPreRender() {
    for (const auto& e : std::exchange(mDeferred, {})) Take(e);
    if (!ReportsOn() && mInFlight.empty()) {
        Flush();
        StopSending();
        return;
    }
    Flush();
    auto& queue = LoadQueue();
    bool delivered = false;
    std::erase_if(mInFlight, [&](const InFlight& f) {
        if (!f.request->isDone()) return false;
        // Any answer at all means the access log has it; no answer: the server is out of reach,
        // and what is left waits for the next start.
        if (f.request->responseCode() > 0) {
            if (const auto it = std::find(queue.queries.begin(), queue.queries.end(), f.query); it != queue.queries.end())
                queue.queries.erase(it);
            delivered = true;
        } else {
            mGaveUp = true;
        }
        return true;
    });
    if (delivered) {
        mDirty = true;
        Flush();
    }
    if (!mGaveUp && !queue.url.empty()) {
        // Two reports may read alike (two crashes of one version): each is sent, once.
        std::map<std::string, std::size_t> seen;
        for (const auto& query : queue.queries) {
            if (mSent >= hotshell::kMaxQueuedBeacons) break;
            if (++seen[query] <= mTried[query]) continue;
            auto request = engine::WebRequest::Get(hotshell::BeaconUrl(queue.url, query));
            request->SetTimeout(kReportTimeoutSeconds);
            request->SetMaxBodyBytes(kMostReportAnswerBytes);
            request->SetRemoteOnly();
            request->SetRequestHeader("Cache-Control", "no-cache");
            request->Send();
            mInFlight.push_back({std::move(request), query});
            ++mTried[query];
            ++mSent;
        }
    }
    if (mInFlight.empty()) StopSending();
}

// ---- for the boot and the game ----

void hotshell::ChooseCodeVersion(CServerConfig_Summary& config, const CLaunchGuard& guard) {
    CRelease::Instance().Choose(config, guard);
}

std::string hotshell::InstallId() {
    if (engine::Application::persistentDataPath().empty()) return {};
    return CRelease::Instance().InstallId();
}

std::string hotshell::Channel() { return CRelease::Instance().Channel(); }

bool hotshell::SetChannel(std::string_view name) {
    std::string error;
    if (hotshell::KeepChannel(hotshell::DataFolderLayout(engine::Application::persistentDataPath()), name, &error)) {
        Log::Info("Release channel " + std::string(name) + " is taken at the next start");
        return true;
    }
    Log::Error("Cannot keep the release channel: " + error);
    return false;
}
