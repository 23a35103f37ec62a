#pragma once
// The component that downloads the main code module while the boot screen shows its progress:
// it starts a hotshell::ModuleDownload with the app's settings, shows how far the request in
// progress has come, and hands a failure to the boot's reporter.
#include <cstdint>
#include <memory>
#include <string>

#include "Engine/Core/Api.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/Routine.h"
#include "MainScripts/Manager/BootReport.h"

namespace engine {
class WebRequest;
}
namespace hotshell {
class ModuleDownload;
struct ProcessState;
}

class HOTSHELL_API UIDownloadDllHandle : public engine::Component {
public:
    static const std::shared_ptr<UIDownloadDllHandle>& Instance() noexcept { return sInstance; }
    bool ProcessSuccess() const noexcept { return mProcessSuccess; }
    // A kept module that failed its check must be downloaded again, even if this pass's
    // download had succeeded.
    void ForgetSuccess() noexcept { mProcessSuccess = false; }
    // The download in progress, or null (the host shows its bytes).
    const std::shared_ptr<engine::WebRequest>& Request() const noexcept;

    // Creates the scene object "UIDownloadDllHandle" with this component and makes it Instance.
    static void CreateHandle();

    // Downloads `url` into `savePath` (a routine to await). A failure goes to `reporter`, which
    // shows the panel and starts the next attempt after its back-off.
    engine::Routine StartDownLoadMission(std::string url, std::string savePath, BootReporter& reporter);
protected:
    void Update() override;

private:
    // The progress bar at `request`'s progress.
    static void ShowProgress(const engine::WebRequest& request);

    static inline std::shared_ptr<UIDownloadDllHandle> sInstance;
    friend struct hotshell::ProcessState;
    bool mProcessSuccess = false;
    std::shared_ptr<hotshell::ModuleDownload> mDownload;
};
