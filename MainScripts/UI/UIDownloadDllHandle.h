#pragma once
// Downloads the main code module into the persistent data folder while the boot screen shows
// the progress. The file only becomes the module once it is complete and its signature checks
// out: until then it lives in a temporary file beside the module, so a failed, cut or refused
// download leaves the previous module (and the code-version file that names it) in place.
// When the server has a patch from the code version the device holds, the module is built from
// it instead of downloaded whole, and checked the same way; any fault of the patch falls back to
// the whole module in the same attempt.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Component.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/Routine.h"
#include "MainScripts/Manager/BootReport.h"
#include "MainScripts/Update/DataFolderLayout.h"

namespace engine {
class WebRequest;
}
namespace hotshell {
struct ProcessState;
}

class UIDownloadDllHandle : public engine::Component {
public:
    static const std::shared_ptr<UIDownloadDllHandle>& Instance() noexcept { return sInstance; }
    bool ProcessSuccess() const noexcept { return mProcessSuccess; }
    // A kept module that failed its check must be downloaded again, even if this pass's
    // download had succeeded.
    void ForgetSuccess() noexcept { mProcessSuccess = false; }
    // The download in progress, or null (the host shows its bytes).
    const std::shared_ptr<engine::WebRequest>& Request() const noexcept { return req; }

    // Creates the scene object "UIDownloadDllHandle" with this component and makes it Instance.
    static void CreateHandle();

    // Downloads `url` into `savePath` (a routine to await). A failure goes to `reporter`, which
    // shows the panel and starts the next attempt after its back-off.
    engine::Routine StartDownLoadMission(std::string url, std::string savePath, BootReporter& reporter);

    // Whole-request limit of a download, in seconds.
    static inline int TimeoutSeconds = 120;
    // Seconds without a byte after which the module download fails (its part is kept for the
    // next attempt), and the patch request gives way to the whole module.
    static inline int StallSeconds = 30;
    static inline int PatchStallSeconds = 10;
    // A patch must arrive within the app's patch seconds (CAppInfo::PatchSeconds) plus one second
    // for each this many bytes of it that arrived, else the whole module is downloaded: what a
    // slow link still carries, far above a trickle.
    static inline std::uint64_t PatchBytesPerSecond = 4 << 10;

    // The temporary file a download is written to before it replaces `savePath`.
    static std::string TempPathFor(const std::string& savePath) { return hotshell::DataFolderLayout::DownloadFor(savePath); }
    // The file the whole module is downloaded into, kept when the download is cut off (or the
    // process killed) for the next attempt to resume, and the record of what it is.
    static std::string PartialPathFor(const std::string& savePath) { return hotshell::DataFolderLayout::PartialFor(savePath); }
    static std::string PartialRecordPathFor(const std::string& savePath) {
        return hotshell::DataFolderLayout::PartialRecordFor(savePath);
    }
    // The largest patch taken; one beyond it is refused and the whole module downloaded.
    static inline std::uint64_t PatchBytesLimit = std::uint64_t(32) << 20;

protected:
    void Update() override;
    // The progress bar at the current request's progress.
    void ShowProgress();

private:
    // One download attempt into the temporary file beside `savePath`: the signature, then the
    // module (continuing a kept partial download when it fits), checked and given its trailer.
    // `failure` stays empty when the temporary file holds a verified module, else it and `cause`
    // (for the developer) say why; a cut-off download is kept for the next attempt.
    engine::Routine DownloadAttempt(std::string url, std::string savePath, std::string& failure, std::string& cause);
    void Fail(std::string errorText, std::string cause, BootReporter& reporter, const std::string& tempPath);
    // Builds the module of `version` in the temporary file from the module this device holds
    // (`heldPath`, its first `heldSize` bytes when given, at `heldVersion`) and the patch that
    // `patchReq` (sent) fetches, when the server has one. `built` is set when the temporary file
    // holds the verified module; on any failure the log says why and the temporary file is gone,
    // so the caller downloads the whole module.
    engine::Routine PatchAttempt(std::string heldPath, std::optional<std::uint64_t> heldSize, std::string heldVersion,
                                 std::string savePath, std::string version, std::vector<std::uint8_t> signature,
                                 std::shared_ptr<engine::WebRequest> patchReq, bool& built);

    static inline std::shared_ptr<UIDownloadDllHandle> sInstance;
    friend struct hotshell::ProcessState;
    bool mProcessSuccess = false;
    std::shared_ptr<engine::WebRequest> req;
};
