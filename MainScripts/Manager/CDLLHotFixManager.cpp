#include "MainScripts/Manager/CDLLHotFixManager.h"

#include <algorithm>
#include <cmath>

#include "Engine/Core/Application.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Screen.h"
#include "Engine/Core/World.h"
#include "MainScripts/Manager/BootPassInternal.h"
#include "MainScripts/Manager/BootTunablesInternal.h"
#include "MainScripts/Update/RetryDelay.h"
#include "MainScripts/Manager/CStartupWarmup.h"
#include "MainScripts/UI/UIFixSceneView.h"
#include "MainScripts/Update/ExtraModules.h"
#include "MainScripts/Update/LaunchGuard.h"

using engine::Log;

std::vector<std::string> CDLLHotFixManager::AOTMetaAssemblyNames = hotshell::BuiltInMetadataModules();

CDLLHotFixManager::CDLLHotFixManager() : mPass(std::make_unique<BootPass>(AOTMetaAssemblyNames)) {}
// The loop's frames hold the pass: they go first, while it is still there to clean up after.
CDLLHotFixManager::~CDLLHotFixManager() { mLoop.Stop(); }

const std::string& CDLLHotFixManager::LocalDLLVersion() const noexcept { return mPass->LocalVersion(); }

void CDLLHotFixManager::Start() {
    Instance = std::static_pointer_cast<CDLLHotFixManager>(shared_from_this());
    CStartupWarmup::Run();
    engine::Screen::SetSleepTimeout(engine::SleepTimeout::NeverSleep);
    engine::Application::SetTargetFrameRate(60);
    mLoop = StartCoroutine(BootLoop());
}

engine::Routine CDLLHotFixManager::BootLoop() {
    BootOutcome& outcome = BootPass::Memo().outcome;
    for (;;) {
        mLoopState = LoopState::InPass;
        outcome.state = BootOutcome::State::Running;
        outcome.restartDue = false;
        PassResult ended = co_await mPass->Run();
        mLoopState = LoopState::Idle;
        if (ended || !ShowFailure(std::move(ended).error())) co_return;
        // Until the retry is asked for, or is due by itself. Polled here, in the loop's own
        // frame, so that no frame sees the loop between the wait and the next pass.
        mLoopState = LoopState::Waiting;
        while (!mRetryAsked && !RetryDue(outcome)) co_await engine::NextFrame{};
        mRetryAsked = false;
    }
}

bool CDLLHotFixManager::RetryDue(const BootOutcome& outcome) {
    return outcome.restartDue && engine::World::Get().RealtimeSinceStartup() >= outcome.retryAt;
}

void CDLLHotFixManager::ContinueProcess() {
    BootOutcome& outcome = BootPass::Memo().outcome;
    // Once the game owns the process nothing runs the boot again.
    if (outcome.state == BootOutcome::State::Entered) {
        Log::Info("The game was entered; retry ignored");
        return;
    }
    if (mLoopState == LoopState::InPass || mRetryAsked) {
        Log::Info("Boot routine still running; retry ignored");
        return;
    }
    // The pass counts as running from the click on; a click during the back-off retries at once.
    outcome.state = BootOutcome::State::Running;
    outcome.restartDue = false;
    if (mLoopState == LoopState::Waiting) {
        mRetryAsked = true;
        return;
    }
    mLoop = StartCoroutine(BootLoop());  // the boot had ended: it starts again
}

bool CDLLHotFixManager::ShowFailure(BootFailure failure) {
    BootMemo& memo = BootPass::Memo();
    if (!failure.panel && !failure.restartByItself) {
        EndBoot(std::move(failure));
        return false;
    }
    // One back-off for every retry: the pause grows with each failure in a row, so a server that
    // keeps failing is not hammered; the panel's button retries at once.
    const double wait = hotshell::RetryDelaySeconds(memo.failuresInRow, failure.retryAfterSeconds, hotshell::RetryRandom(),
                                                     {BootTunables::BackoffFirstSeconds, BootTunables::BackoffMaxSeconds});
    ++memo.failuresInRow;
    BootOutcome& outcome = memo.outcome;
    outcome.state = BootOutcome::State::WaitingForRetry;
    outcome.reason = failure.line;
    outcome.cause = std::move(failure.cause);
    outcome.panel = failure.panel;
    outcome.retryAt = engine::World::Get().RealtimeSinceStartup() + wait;
    outcome.restartDue = failure.restartByItself;
    if (failure.panel) {
        if (const auto& view = UIFixSceneView::Instance; engine::Present(view))
            view->ShowErrorPanel(*failure.panel, RetryAction());
        else
            Log::Error("No boot screen to show: " + *failure.panel);
    }
    return true;
}

void CDLLHotFixManager::EndBoot(BootFailure failure) {
    BootOutcome& outcome = BootPass::Memo().outcome;
    outcome.state = BootOutcome::State::Ended;
    outcome.reason = std::move(failure.line);
    outcome.cause = std::move(failure.cause);
    outcome.panel.reset();
    outcome.restartDue = false;
}

BootOutcome CDLLHotFixManager::Outcome() { return BootPass::Memo().outcome; }

bool CDLLHotFixManager::IsBootRunning() {
    return Instance && (Instance->mLoopState == LoopState::InPass || Instance->mRetryAsked);
}

bool CDLLHotFixManager::RestartPending() {
    return Instance && Instance->mLoopState == LoopState::Waiting && !Instance->mRetryAsked &&
           BootPass::Memo().outcome.restartDue;
}

bool CDLLHotFixManager::EntryCalled() { return BootPass::Memo().entered; }

engine::Delegate<void()> CDLLHotFixManager::RetryAction() {
    return engine::Delegate<void()>::Bind<&CDLLHotFixManager::ContinueProcess>(Instance);
}

const std::vector<std::uint8_t>* CDLLHotFixManager::GetAssetData(const std::string& dllName) {
    const auto& fetched = BootPass::Memo().fetched;
    if (auto it = fetched.find(dllName); it != fetched.end()) return &it->second;
    Log::Error("没有对应数据：" + dllName);
    return nullptr;
}
