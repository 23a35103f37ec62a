#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/Core/GameObject.h"
#include "Engine/Core/Routine.h"
#include "Tests/Support/EngineFixture.h"

using namespace engine;

namespace {

struct Host : Component {};

struct Probe {
    std::vector<std::string>* trace;
    ~Probe() { trace->push_back("probe destroyed"); }
};

Routine Child(std::vector<std::string>& trace) {
    trace.push_back("child start");
    co_await NextFrame{};
    trace.push_back("child end");
}

Routine Parent(std::vector<std::string>& trace) {
    trace.push_back("parent start");
    co_await Child(trace);
    trace.push_back("parent after child");
}

Routine Forever(std::vector<std::string>& trace) {
    Probe probe{&trace};
    for (;;) {
        trace.push_back("tick");
        co_await NextFrame{};
    }
}

Routine Throws() {
    co_await NextFrame{};
    throw std::runtime_error("boom");
}

Routine WaitsOn(Wakeup& w, bool& resumed) {
    co_await w;
    resumed = true;
}

}  // namespace

class RoutineTest : public testing_support::EngineTest {
protected:
    ~RoutineTest() override { World::Get().Reset(); }  // before trace goes
    std::vector<std::string> trace;
    std::shared_ptr<Host> host = GameObject::Create("host")->AddComponent<Host>();
};

TEST_F(RoutineTest, RunsToFirstWaitAtStartAndResumesNextFrame) {
    auto h = host->StartCoroutine(Parent(trace));
    EXPECT_EQ(trace, (std::vector<std::string>{"parent start", "child start"}));
    EXPECT_TRUE(h.IsRunning());
    Frames(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"parent start", "child start", "child end", "parent after child"}));
    EXPECT_FALSE(h.IsRunning());
    EXPECT_EQ(host->RunningRoutineCount(), 0u);
}

TEST_F(RoutineTest, StoppedRoutineDestroysItsLocals) {
    auto h = host->StartCoroutine(Forever(trace));
    Frames(2);
    EXPECT_EQ(trace.size(), 3u);
    h.Stop();
    EXPECT_EQ(trace.back(), "probe destroyed");
    Frames(2);
    EXPECT_EQ(trace.size(), 4u);
}

TEST_F(RoutineTest, RoutinesEndWithTheirComponent) {
    auto h = host->StartCoroutine(Forever(trace));
    Object::Destroy(host->gameObject());
    EXPECT_TRUE(h.IsRunning());  // destruction happens at the end of the frame
    Frames(1);
    EXPECT_FALSE(h.IsRunning());
    EXPECT_EQ(trace.back(), "probe destroyed");
}

TEST_F(RoutineTest, FailureEndsTheRoutineWithAnErrorLine) {
    auto h = host->StartCoroutine(Throws());
    Frames(1);
    EXPECT_FALSE(h.IsRunning());
    EXPECT_TRUE(log.Contains("ERROR boom"));
}

TEST_F(RoutineTest, WakeupResumesInTheRoutinePhaseAfterFire) {
    Wakeup w;
    bool resumed = false;
    host->StartCoroutine(WaitsOn(w, resumed));
    Frames(3);
    EXPECT_FALSE(resumed);
    w.Fire();
    EXPECT_FALSE(resumed);
    Frames(1);
    EXPECT_TRUE(resumed);
}

TEST_F(RoutineTest, WaitSecondsFollowsTheFrameClock) {
    bool done = false;
    auto r = [](bool& d) -> Routine {
        co_await WaitSeconds(1.0);
        d = true;
    };
    host->StartCoroutine(r(done));
    Frames(5, 0.1f);
    EXPECT_FALSE(done);
    Frames(6, 0.1f);
    EXPECT_TRUE(done);
}

TEST_F(RoutineTest, SteadyWaitingDoesNotGrowQueues) {
    for (int i = 0; i < 100; ++i) host->StartCoroutine(Forever(trace));
    Frames(3);
    EXPECT_EQ(World::Get().PendingRoutineCount(), 100u);
    host->StopAllCoroutines();
    Frames(1);
    EXPECT_EQ(World::Get().PendingRoutineCount(), 0u);
}

TEST_F(RoutineTest, RoutineThatDestroysItsOwnObjectEndsAtItsNextWait) {
    auto selfDestroying = [](std::shared_ptr<Host> h, std::vector<std::string>& t) -> Routine {
        Probe probe{&t};
        co_await NextFrame{};
        Object::DestroyImmediate(h->gameObject());
        h.reset();
        t.push_back("after destroy");
        co_await NextFrame{};
        t.push_back("never");
    };
    auto handle = host->StartCoroutine(selfDestroying(host, trace));
    host.reset();  // the routine's own copy and the scene are the only owners now
    Frames(3);
    EXPECT_EQ(trace, (std::vector<std::string>{"after destroy", "probe destroyed"}));
    EXPECT_FALSE(handle.IsRunning());
}

TEST_F(RoutineTest, RoutinesOfAComponentDroppedWithoutDestroyEndWithIt) {
    auto loose = std::make_shared<Host>();  // never placed on a scene object
    auto handle = loose->StartCoroutine(Forever(trace));
    Frames(1);
    loose.reset();
    EXPECT_EQ(trace, (std::vector<std::string>{"tick", "tick", "probe destroyed"}));
    EXPECT_FALSE(handle.IsRunning());
    Frames(2);
    EXPECT_EQ(trace.size(), 3u);
    EXPECT_EQ(World::Get().PendingRoutineCount(), 0u);
}

TEST_F(RoutineTest, DetachedRoutineWaitsOnTheFrameLoopToo) {
    auto handle = StartDetachedRoutine(Forever(trace));
    Frames(2);
    EXPECT_EQ(trace.size(), 3u);
    handle.Stop();
    Frames(1);
    EXPECT_EQ(trace.back(), "probe destroyed");
    EXPECT_EQ(World::Get().PendingRoutineCount(), 0u);
}
