#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <string>
#include <vector>

#include "Engine/Core/Application.h"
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

// Writes its id each frame; a Probe reports when its locals go.
Routine Numbered(int id, std::vector<int>& order, std::vector<std::string>& trace) {
    Probe probe{&trace};
    for (;;) {
        order.push_back(id);
        co_await NextFrame{};
    }
}

// More routines than one run of the resume walk hands over in a row.
constexpr int kMany = 150;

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

// The walk resumes routines in the order they waited, across runs of hand-overs and around the
// ones that wait on something else or are started meanwhile: one that leaves for a wakeup comes
// back behind the others, one started during the routine phase or in an Update runs from the next
// frame's phase.
TEST_F(RoutineTest, ResumesInTheOrderOfWaiting) {
    std::vector<int> order;
    Wakeup wakeup;
    for (int i = 0; i < kMany; ++i) {
        if (i == 70) {
            host->StartCoroutine([](Wakeup& w, std::vector<int>& o) -> Routine {
                o.push_back(70);
                co_await NextFrame{};
                o.push_back(70);
                co_await w;
                for (;;) {
                    o.push_back(70);
                    co_await NextFrame{};
                }
            }(wakeup, order));
        } else if (i == 100) {
            host->StartCoroutine([](std::shared_ptr<Host> h, std::vector<int>& o,
                                    std::vector<std::string>& t) -> Routine {
                o.push_back(100);
                co_await NextFrame{};
                o.push_back(100);
                h->StartCoroutine(Numbered(-1, o, t));  // runs to its wait at once
                for (;;) {
                    co_await NextFrame{};
                    o.push_back(100);
                }
            }(host, order, trace));
        } else {
            host->StartCoroutine(Numbered(i, order, trace));
        }
    }
    std::vector<int> all(kMany);
    for (int i = 0; i < kMany; ++i) all[i] = i;
    EXPECT_EQ(order, all);

    order.clear();
    Frames(1);
    std::vector<int> expected = all;
    expected.insert(expected.begin() + 101, -1);
    EXPECT_EQ(order, expected);

    // The wakeup fires in an Update, and another routine starts there: the woken one resumes in
    // this frame's phase, after everything already queued; the new one from the next frame.
    struct Firer : Component {
        Wakeup* wakeup = nullptr;
        std::vector<int>* order = nullptr;
        std::vector<std::string>* trace = nullptr;
        void Update() override {
            if (!wakeup || wakeup->Fired()) return;
            wakeup->Fire();
            StartCoroutine(Numbered(-2, *order, *trace));
        }
    };
    auto firer = GameObject::Create("firer")->AddComponent<Firer>();
    firer->wakeup = &wakeup;
    firer->order = &order;
    firer->trace = &trace;
    order.clear();
    Frames(1);
    expected = all;
    expected.erase(expected.begin() + 70);
    expected.insert(expected.begin() + 99, -1);  // it waited before 100 waited again
    expected.insert(expected.begin(), -2);  // ran to its first wait in Update
    expected.push_back(70);
    EXPECT_EQ(order, expected);

    order.clear();
    Frames(1);
    expected.erase(expected.begin());
    expected.insert(expected.begin(), -2);  // its next-frame wait came before this phase
    EXPECT_EQ(order, expected);
}

// Stopping routines from inside the walk: one already resumed this frame and one still ahead
// both end at once, locals and all, and never run again; one that stops itself ends at its wait.
// The others keep running in order.
TEST_F(RoutineTest, RoutinesStoppedDuringTheWalkEndAtOnce) {
    std::vector<int> order;
    std::vector<RoutineHandle> handles;
    for (int i = 0; i < kMany; ++i) {
        if (i == 80) {
            handles.push_back(host->StartCoroutine([](std::vector<RoutineHandle>& hs, std::vector<int>& o,
                                                      std::vector<std::string>& t) -> Routine {
                Probe probe{&t};
                o.push_back(80);
                co_await NextFrame{};
                const auto before = t.size();
                hs[10].Stop();   // resumed earlier this frame
                hs[120].Stop();  // still ahead
                t.push_back(t.size() == before + 2 ? "both gone" : "still there");
                hs[80].Stop();   // itself: ends at its next wait
                t.push_back("self stopped");
                o.push_back(80);
                co_await NextFrame{};
                o.push_back(-80);  // never
            }(handles, order, trace)));
        } else {
            handles.push_back(host->StartCoroutine(Numbered(i, order, trace)));
        }
    }
    order.clear();
    Frames(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"probe destroyed", "probe destroyed", "both gone", "self stopped",
                                               "probe destroyed"}));
    std::vector<int> expected;
    for (int i = 0; i < kMany; ++i)
        if (i != 120) expected.push_back(i);
    EXPECT_EQ(order, expected);
    for (int frame = 0; frame < 2; ++frame) {
        order.clear();
        Frames(1);
        expected.clear();
        for (int i = 0; i < kMany; ++i)
            if (i != 10 && i != 80 && i != 120) expected.push_back(i);
        EXPECT_EQ(order, expected);
    }
    EXPECT_EQ(World::Get().PendingRoutineCount(), static_cast<std::size_t>(kMany - 3));
    EXPECT_FALSE(handles[80].IsRunning());
}

// A routine that destroys another component during the walk ends that component's routines,
// queued ahead of it or behind, before they run again; a nested routine in the middle of the
// queue waits and ends as it should.
TEST_F(RoutineTest, ComponentDestroyedDuringTheWalkTakesItsRoutines) {
    std::vector<int> order;
    auto other = GameObject::Create("other")->AddComponent<Host>();
    for (int i = 0; i < kMany; ++i) {
        if (i == 5 || i == 140) other->StartCoroutine(Numbered(i, order, trace));
        else if (i == 60)
            host->StartCoroutine([](std::vector<int>& o) -> Routine {
                auto child = [](std::vector<int>& oc) -> Routine {
                    co_await NextFrame{};
                    oc.push_back(-60);
                    co_await NextFrame{};
                };
                co_await child(o);
                for (;;) {
                    o.push_back(60);
                    co_await NextFrame{};
                }
            }(order));
        else if (i == 90)
            host->StartCoroutine([](std::shared_ptr<Host> victim, std::vector<int>& o) -> Routine {
                co_await NextFrame{};
                Object::DestroyImmediate(victim->gameObject());
                victim.reset();
                for (;;) {
                    o.push_back(90);
                    co_await NextFrame{};
                }
            }(other, order));
        else host->StartCoroutine(Numbered(i, order, trace));
    }
    other.reset();
    Frames(1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "probe destroyed"), 2);
    order.clear();
    Frames(2);
    std::vector<int> once;
    for (int i = 0; i < kMany; ++i)
        if (i != 5 && i != 140) once.push_back(i);
    std::vector<int> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(order, expected);
}

// The paced loop asks before the first frame and right after each one, so a quit asked for in a
// frame ends the loop without sleeping the frame out: at one frame a second the test would
// otherwise wait a whole second.
TEST_F(RoutineTest, PacedLoopEndsRightAfterTheFrameThatQuits) {
    const int fps = Application::targetFrameRate();
    Application::SetTargetFrameRate(1);
    int asked = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto frames = World::Get().RunPaced([&] { return ++asked < 2; });
    const auto took = std::chrono::steady_clock::now() - start;
    Application::SetTargetFrameRate(fps);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(asked, 2);
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(World::Get().RunPaced([] { return false; }), 0);
}
