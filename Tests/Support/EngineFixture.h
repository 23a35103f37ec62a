#pragma once
// A test fixture that gives each test a fresh world with a manual clock, and drives frames.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Engine/Core/FrameLoopTunablesInternal.h"
#include "Engine/Core/World.h"
#include "Tests/Support/LogCapture.h"

namespace testing_support {

// While it lives, a frame's late rounds may take seconds rather than milliseconds: for tests that
// check what those rounds take up in their frame, not how fast a loaded machine gets to it (a
// preempted main thread or a slow read start easily outlasts the couple of milliseconds).
class WideLateRounds {
public:
    WideLateRounds() { engine::FrameLoopTunables::LateAnswersSeconds = 5; }
    ~WideLateRounds() { engine::FrameLoopTunables::LateAnswersSeconds = mWas; }
    WideLateRounds(const WideLateRounds&) = delete;
    WideLateRounds& operator=(const WideLateRounds&) = delete;

private:
    const double mWas = engine::FrameLoopTunables::LateAnswersSeconds;
};

class EngineTest : public ::testing::Test {
protected:
    EngineTest() { engine::World::Get().Reset(); }
    ~EngineTest() override { engine::World::Get().Reset(); }

    // Runs n frames of dt seconds each (60 frames per second by default).
    static void Frames(int n = 1, float dt = 1.0f / 60.0f) {
        for (int i = 0; i < n; ++i) engine::World::Get().RunFrame(dt);
    }
    // Runs frames until pred() holds or the limit is reached; gives whether it held. Work on
    // worker threads (decoding, transfers) takes real time, so after the first hundred frames
    // each frame also waits a millisecond.
    template <class Pred>
    static bool FramesUntil(Pred pred, int limit = 20000, float dt = 1.0f / 60.0f) {
        for (int i = 0; i < limit; ++i) {
            if (pred()) return true;
            engine::World::Get().RunFrame(dt);
            if (i >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pred();
    }

    // Runs frames, paced in real time, until pred() holds or `seconds` pass: for boots whose
    // transfers and file reads run on real threads.
    template <class Pred>
    static bool RunUntil(Pred pred, double seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Frames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    LogCapture log;
};

}  // namespace testing_support
