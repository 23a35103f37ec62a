#pragma once
// The release side of one process: the install id, the channel, the rollout decision the boot
// takes, and the launch-health reports (queued in the data folder, sent after the entry).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"
#include "MainScripts/Update/Beacons.h"
#include "MainScripts/Update/LaunchGuard.h"
#include "MainScripts/Update/Release.h"

class CServerConfig_Summary;
namespace engine {
class WebRequest;
}
namespace hotshell {
struct ProcessState;
}

class HOTSHELL_TOOLS_API CRelease {
public:
    // Created on first access; it then hears the launch guard's outcomes.
    static CRelease& Instance();
    ~CRelease();

    const std::string& InstallId();
    // Fixed for the process at first use.
    const std::string& Channel();
    std::optional<std::uint32_t> Bucket() const noexcept { return mBucket; }

    // After the guard's Begin: the version this device runs (written into config.ServerDllVersion).
    hotshell::ReleaseChoice Choose(CServerConfig_Summary& config, const CLaunchGuard& guard);
    // The same choice for a configuration that is not the boot's (a check during play): the
    // version it gives this device, with nothing of the boot's release state changed.
    hotshell::ReleaseChoice Preview(const CServerConfig_Summary& config, const CLaunchGuard& guard);

    // The configuration was refused (signature, sequence, a field it gets wrong): reported to the
    // address of the last one taken.
    void ConfigurationRefused();
    void Report(const CLaunchGuard::LaunchEvent& event);

    // For tests: what is queued.
    hotshell::BeaconQueue Queued() { return LoadQueue(); }
    bool Sending() const noexcept { return mTicking; }

private:
    hotshell::ReleaseChoice Decide(const CServerConfig_Summary& config, const CLaunchGuard& guard,
                                   std::optional<std::uint32_t>& bucket);
    CRelease();
    hotshell::DataFolderLayout Layout() const;
    hotshell::BeaconQueue& LoadQueue();
    bool ReportsOn();
    void Take(const CLaunchGuard::LaunchEvent& event);
    void Flush();
    void StartSending();
    void StopSending();
    void OnPreRender();

    static inline std::shared_ptr<CRelease> sInstance;
    friend struct hotshell::ProcessState;

    std::optional<std::string> mInstallId;
    std::optional<std::string> mChannel;
    std::optional<std::uint32_t> mBucket;
    std::string mPrevious;  // the version the code-version file named at this start

    std::optional<hotshell::BeaconQueue> mQueue;
    std::vector<CLaunchGuard::LaunchEvent> mDeferred;  // taken up in the next frame
    bool mDirty = false;
    std::size_t mAdded = 0;  // reports this start added
    std::size_t mSent = 0;   // requests this start sent
    bool mGaveUp = false;    // the report server did not answer: the rest wait for the next start
    bool mTicking = false;
    // Sent together: a report is a few hundred bytes, and a game may quit a few frames in.
    struct InFlight {
        std::shared_ptr<engine::WebRequest> request;
        std::string query;
    };
    std::vector<InFlight> mInFlight;
    std::map<std::string, std::size_t> mTried;  // sent this start, by text: each report once
};

namespace hotshell {
// The boot's target version from the configuration's release fields: one call, after the
// launch guard's Begin, before the plan.
HOTSHELL_TOOLS_API void ChooseCodeVersion(CServerConfig_Summary& config, const CLaunchGuard& guard);
}  // namespace hotshell
