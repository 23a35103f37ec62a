// Game modules for safe-launch tests: each says which code version it is, then behaves as
// MODULE_LAUNCH picks. They run in a host child process that the tests boot again and again.
//   crash    a segmentation fault inside the entry call
//   abort    aborts a few frames after entry
//   exit     ends the process a few frames after entry, neither confirming nor asking to quit
//   hang     never returns from the entry call
//   confirm  confirms the launch at entry, then asks the engine to quit a few frames later
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "Engine/Code/Export.h"
#include "Engine/Core/Application.h"
#include "Engine/Core/Component.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Time.h"
#include "MainScripts/Manager/ConfirmLaunch.h"

namespace {

constexpr std::string_view kBehaviour = MODULE_LAUNCH;
constexpr int kFramesAfterEntry = 3;

// Kept out of the compiler's sight, so the store below is a real fault and not a trap it inserts.
int* volatile gNowhere = nullptr;

class LaunchBehaviour : public engine::Component {
protected:
    void Update() override {
        if (++mFrames < kFramesAfterEntry) return;
        const std::string_view act = kBehaviour == "confirm" ? "quit" : kBehaviour;
        engine::Log::Info(std::string("module ") + MODULE_CODE_VERSION + ": " + std::string(act) + " now");
        if (kBehaviour == "abort") std::abort();
        if (kBehaviour == "exit") std::_Exit(0);
        if (kBehaviour == "confirm") engine::Application::Quit(0);
    }

private:
    int mFrames = 0;
};

}  // namespace

class CHotFixManager {
public:
    static void OpenNewChapter() {
        engine::Log::Info(std::string("entered module ") + MODULE_CODE_VERSION);
        if (kBehaviour == "crash") *gNowhere = 1;
        if (kBehaviour == "hang")
            for (;;) ::pause();
        if (kBehaviour == "confirm") hotshell::ConfirmLaunch();
        auto go = engine::GameObject::Create("LaunchBehaviour");
        go->MarkDontDestroyOnLoad();
        go->AddComponent<LaunchBehaviour>();
    }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)
