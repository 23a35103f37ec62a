#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Core/Application.h"
#include "Engine/Core/Expected.h"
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

// --- Typed routines ------------------------------------------------------------------------------

namespace {

// Each level waits a frame, then hands up what the level below gave, with its own mark added.
RoutineOf<std::string> Leaf(Wakeup& w, std::vector<std::string>& trace) {
    Probe probe{&trace};
    co_await w;
    co_return "leaf";
}

RoutineOf<std::unique_ptr<std::string>> Middle(Wakeup& w, std::vector<std::string>& trace) {
    Probe probe{&trace};
    co_await NextFrame{};
    auto text = std::make_unique<std::string>(co_await Leaf(w, trace) + "<middle");
    co_return text;  // a named move-only local leaves as an rvalue
}

RoutineOf<int> Counted(int n) {
    co_await NextFrame{};
    co_return n;
}

template <class R>
concept Startable = requires(Component& c, R r) { c.StartCoroutine(std::move(r)); };
static_assert(Startable<Routine>);
static_assert(!Startable<RoutineOf<int>>, "a typed routine runs only when awaited");

}  // namespace

TEST_F(RoutineTest, TypedValuesPassUpThroughNestedAwaits) {
    Wakeup w;
    std::optional<std::string> got;
    auto top = [](Wakeup& wk, std::vector<std::string>& t, std::optional<std::string>& out) -> Routine {
        auto text = co_await Middle(wk, t);
        int sum = 0;
        for (int i = 1; i <= 3; ++i) sum += co_await Counted(i);  // one frame each
        out = *text + "<top " + std::to_string(sum);
    };
    auto h = host->StartCoroutine(top(w, trace, got));
    Frames(3);
    EXPECT_EQ(got, std::nullopt);  // the leaf waits for its wakeup
    EXPECT_TRUE(trace.empty());
    w.Fire();
    Frames(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"probe destroyed", "probe destroyed"}));  // leaf, middle
    EXPECT_EQ(got, std::nullopt);
    Frames(3);
    EXPECT_EQ(got, "leaf<middle<top 6");
    EXPECT_FALSE(h.IsRunning());
}

// A failure thrown at one depth reaches the co_await of every level above it, up to the level that
// catches it, or out of the top-level routine into the log; every frame on the way is destroyed.
// Levels below the catcher hand up nothing; the catcher goes on and gives its own value.
struct FailureCase {
    const char* name;
    int throwAt;    // depth of the level that throws (1 is the routine awaited by the top)
    int catchAt;    // depth of the level that catches it, 0 for none
    bool atOnce;    // thrown before the level's first wait, during its parent's resume
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RoutineFailureTest : public RoutineTest, public testing::WithParamInterface<FailureCase> {};

namespace {

RoutineOf<int> Level(int depth, const FailureCase& c, std::vector<std::string>& trace) {
    Probe probe{&trace};
    if (!(c.atOnce && depth == c.throwAt)) co_await NextFrame{};
    if (depth == c.throwAt) throw std::runtime_error("fault at depth " + std::to_string(depth));
    if (depth != c.catchAt) co_return 10 * co_await Level(depth + 1, c, trace) + depth;
    try {
        co_return 10 * co_await Level(depth + 1, c, trace) + depth;
    } catch (const std::runtime_error& e) {
        trace.push_back(std::string("caught at ") + std::to_string(depth) + ": " + e.what());
    }
    co_return -depth;
}

}  // namespace

TEST_P(RoutineFailureTest, FailureReachesTheNearestCatcherThroughEveryAwait) {
    const FailureCase& c = GetParam();
    std::optional<int> got;
    auto top = [](const FailureCase& fc, std::vector<std::string>& t, std::optional<int>& out) -> Routine {
        out = co_await Level(1, fc, t);
    };
    auto sibling = host->StartCoroutine(Forever(trace));
    auto h = host->StartCoroutine(top(c, trace, got));
    Frames(c.throwAt + 1);
    EXPECT_FALSE(h.IsRunning());
    const std::string fault = "fault at depth " + std::to_string(c.throwAt);
    std::vector<std::string> expected;  // past the sibling's ticks
    for (int d = c.throwAt; d > c.catchAt; --d) expected.push_back("probe destroyed");
    if (c.catchAt > 0) {
        expected.push_back("caught at " + std::to_string(c.catchAt) + ": " + fault);
        for (int d = c.catchAt; d >= 1; --d) expected.push_back("probe destroyed");
        int value = -c.catchAt;  // the catcher's own, then each level above adds its mark
        for (int d = c.catchAt - 1; d >= 1; --d) value = 10 * value + d;
        EXPECT_EQ(got, value);
        EXPECT_FALSE(log.Contains("ERROR " + fault));
    } else {
        EXPECT_EQ(got, std::nullopt);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR " + fault});
    }
    std::vector<std::string> seen;
    std::copy_if(trace.begin(), trace.end(), std::back_inserter(seen), [](const auto& l) { return l != "tick"; });
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(sibling.IsRunning());  // a failure ends its own routine alone
}

INSTANTIATE_TEST_SUITE_P(
    Depths, RoutineFailureTest,
    testing::Values(FailureCase{"FirstLevelUncaught", 1, 0, false}, FailureCase{"DeepUncaught", 4, 0, false},
                    FailureCase{"DeepAtOnceUncaught", 4, 0, true}, FailureCase{"CaughtRightAbove", 3, 2, false},
                    FailureCase{"CaughtFarAbove", 4, 1, false}, FailureCase{"AtOnceCaughtFarAbove", 3, 1, true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Stopping a routine while it awaits a typed child destroys both frames, the child's first, and
// the child's value is never handed to anyone; the same when the component goes.
TEST_F(RoutineTest, StopWhileAwaitingATypedChildDestroysBothFrames) {
    struct Named {
        std::vector<std::string>* trace;
        const char* name;
        ~Named() { trace->push_back(std::string(name) + " destroyed"); }
    };
    auto child = [](std::vector<std::string>& t) -> RoutineOf<std::unique_ptr<Named>> {
        Named local{&t, "child"};
        for (;;) co_await NextFrame{};
        co_return std::make_unique<Named>(&t, "value");
    };
    auto parent = [child](std::vector<std::string>& t) -> Routine {
        Named local{&t, "parent"};
        auto value = co_await child(t);
        t.push_back("parent resumed");
    };
    for (bool byComponent : {false, true}) {
        SCOPED_TRACE(byComponent ? "component destroyed" : "handle stopped");
        trace.clear();
        auto h = host->StartCoroutine(parent(trace));
        Frames(2);
        EXPECT_TRUE(trace.empty());
        if (byComponent) Object::DestroyImmediate(host->gameObject());
        else h.Stop();
        EXPECT_EQ(trace, (std::vector<std::string>{"child destroyed", "parent destroyed"}));
        EXPECT_FALSE(h.IsRunning());
        Frames(1);
        EXPECT_EQ(trace.size(), 2u);
        EXPECT_EQ(World::Get().PendingRoutineCount(), 0u);
    }
}

// A child that ends without waiting hands its value over within its parent's own resume, and a
// named routine that has ended gives its value (or its failure) again at once, with no frame
// passing: by reference while named, moved out when awaited as an rvalue.
TEST_F(RoutineTest, FinishedChildGivesItsValueInTheSameFrame) {
    auto now = [](int n) -> RoutineOf<std::unique_ptr<int>> { co_return std::make_unique<int>(n); };
    auto failsNow = []() -> RoutineOf<int> {
        throw std::runtime_error("no value");
        co_return 0;
    };
    std::vector<std::string> steps;
    auto top = [&](std::vector<std::string>& out) -> Routine {
        out.push_back("first " + std::to_string(*co_await now(1)));
        auto named = now(2);
        std::unique_ptr<int>& ref = co_await named;
        out.push_back("named " + std::to_string(*ref));
        out.push_back(std::string("again the same ") + (&co_await named == &ref ? "value" : "copy"));
        std::unique_ptr<int> taken = co_await std::move(named);
        out.push_back("taken " + std::to_string(*taken) + (ref ? ", left behind" : ", none left behind"));
        auto failing = failsNow();
        for (int i = 0; i < 2; ++i) {
            try {
                co_await failing;
            } catch (const std::runtime_error& e) {
                out.push_back(e.what());
            }
        }
        co_await NextFrame{};
        out.push_back("next frame");
    };
    host->StartCoroutine(top(steps));
    EXPECT_EQ(steps, (std::vector<std::string>{"first 1", "named 2", "again the same value", "taken 2, none left behind",
                                               "no value", "no value"}));
    Frames(1);
    EXPECT_EQ(steps.back(), "next frame");
}

// The boot's steps give a value or a reason as an Expected; a step that waits gives it as well.
TEST_F(RoutineTest, StepsGiveExpectedResults) {
    auto step = [](bool works) -> RoutineOf<Expected<std::unique_ptr<int>, std::string>> {
        co_await NextFrame{};
        if (!works) co_return Unexpected("unreachable");
        co_return std::make_unique<int>(7);
    };
    std::vector<std::string> out;
    auto pass = [step](std::vector<std::string>& o) -> Routine {
        for (bool works : {true, false}) {
            auto result = co_await step(works);
            o.push_back(result ? "value " + std::to_string(**result) : "error " + result.error());
        }
    };
    host->StartCoroutine(pass(out));
    Frames(2);
    EXPECT_EQ(out, (std::vector<std::string>{"value 7", "error unreachable"}));
}

// Misuse fails where it happens instead of leaving a routine waiting for ever: an empty typed
// routine has no value; a routine already awaited by another cannot be awaited by a second one
// (it would take the first one's place), and the first still gets its value.
TEST_F(RoutineTest, AwaitingWithoutAValueToGiveFails) {
    std::vector<std::string> out;
    auto empty = [](std::vector<std::string>& o) -> Routine {
        try {
            co_await RoutineOf<int>();
        } catch (const InvalidOperationError& e) {
            o.push_back(e.what());
        }
    };
    host->StartCoroutine(empty(out));
    EXPECT_EQ(out, std::vector<std::string>{"awaited an empty routine"});

    out.clear();
    RoutineOf<int> shared = Counted(5);
    auto first = [](RoutineOf<int>& r, std::vector<std::string>& o) -> Routine {
        o.push_back("first got " + std::to_string(co_await r));
    };
    auto second = [](RoutineOf<int>& r, std::vector<std::string>& o) -> Routine {
        try {
            co_await r;
        } catch (const InvalidOperationError& e) {
            o.push_back(e.what());
        }
    };
    host->StartCoroutine(first(shared, out));
    host->StartCoroutine(second(shared, out));
    EXPECT_EQ(out, std::vector<std::string>{"a routine is awaited by one routine only"});
    Frames(1);
    EXPECT_EQ(out.back(), "first got 5");

    // Its waiter stopped, a named routine held elsewhere would resume nobody: it fails too.
    out.clear();
    RoutineOf<int> held = Counted(6);
    host->StartCoroutine(first(held, out)).Stop();
    host->StartCoroutine(second(held, out));
    Frames(1);
    EXPECT_EQ(out, std::vector<std::string>{"a routine is awaited by one routine only"});
}

// Typed routines against a small model of their timing: random trees of nested routines, each
// level waiting some frames, awaiting its children in turn, summing their values, sometimes
// failing, sometimes catching its children's failures; started on components or detached,
// stopped, and ended with their components, at once or at the end of the next frame. After every
// step each routine's live frames (one per level still running), its end and its value or logged
// failure match the model.
namespace {

struct PlanNode {
    int id = 0;
    int waits = 0;
    std::vector<PlanNode> children;
    bool fails = false;     // after its waits and children, it fails instead of giving its sum
    bool catches = false;   // a child's failure counts as 0 and it goes on
    bool awaitsNamed = false;  // awaits its children as named routines, each twice
};

struct PlanOutcome {
    int frames = 0;           // from the start to the end
    std::optional<long> sum;  // none: failed
    int failedId = 0;
};

PlanOutcome Outcome(const PlanNode& n) {
    PlanOutcome o{n.waits, n.id, 0};
    for (const auto& c : n.children) {
        const PlanOutcome co = Outcome(c);
        o.frames += co.frames;
        if (co.sum) *o.sum += *co.sum;
        else if (!n.catches) return {o.frames, std::nullopt, co.failedId};
    }
    if (n.fails) return {o.frames, std::nullopt, n.id};
    return o;
}

// Levels alive `elapsed` frames after the start, while the node still runs.
int LiveLevels(const PlanNode& n, int elapsed) {
    if (elapsed < n.waits) return 1;
    elapsed -= n.waits;
    for (const auto& c : n.children) {
        const int frames = Outcome(c).frames;
        if (elapsed < frames) return 1 + LiveLevels(c, elapsed);
        elapsed -= frames;
    }
    return 1;  // not reached while the node runs
}

struct Alive {
    int* count;
    explicit Alive(int& c) : count(&c) { ++*count; }
    ~Alive() { --*count; }
};

RoutineOf<std::unique_ptr<long>> RunPlan(const PlanNode& n, int& live) {
    Alive alive(live);
    for (int i = 0; i < n.waits; ++i) co_await NextFrame{};
    long sum = n.id;
    for (const auto& c : n.children) {
        try {
            if (n.awaitsNamed) {
                auto child = RunPlan(c, live);
                const long first = *co_await child;
                if (*co_await child != first) throw std::logic_error("a finished routine changed its value");
                sum += *co_await std::move(child);
            } else {
                sum += *co_await RunPlan(c, live);
            }
        } catch (const std::runtime_error&) {
            if (!n.catches) throw;
        }
    }
    if (n.fails) throw std::runtime_error("plan " + std::to_string(n.id) + " failed");
    co_return std::make_unique<long>(sum);
}

struct Started {
    PlanNode plan;
    PlanOutcome outcome;
    int startFrame = 0;
    std::optional<int> cutoff;  // the frame count after which it was stopped
    int host = -1;              // -1: detached
    RoutineHandle handle;
    int live = 0;
    std::optional<long> got;
};

Routine RunTop(Started& s) {
    s.got = *co_await RunPlan(s.plan, s.live);
}

PlanNode RandomPlan(std::mt19937& rng, int depth, int& nextId) {
    PlanNode n;
    n.id = ++nextId;
    n.waits = static_cast<int>(rng() % 4);
    n.fails = rng() % 8 == 0;
    n.catches = rng() % 3 == 0;
    n.awaitsNamed = rng() % 4 == 0;
    const int children = depth < 3 ? static_cast<int>(rng() % 3) : 0;
    for (int i = 0; i < children; ++i) n.children.push_back(RandomPlan(rng, depth + 1, nextId));
    return n;
}

}  // namespace

TEST_F(RoutineTest, TypedRoutinesFollowTheModelUnderRandomStartsAndStops) {
    std::mt19937 rng(2806);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        World::Get().Reset();
        log.Clear();
        std::vector<std::shared_ptr<Host>> hosts;
        for (int i = 0; i < 3; ++i) hosts.push_back(GameObject::Create("host")->AddComponent<Host>());
        std::vector<std::unique_ptr<Started>> all;  // stable addresses: routines write into them
        struct EndRoutinesFirst {
            ~EndRoutinesFirst() { World::Get().Reset(); }  // before `all`, which they write into
        } endRoutinesFirst;
        int frame = 0, nextId = 0;
        for (int step = 0; step < 60; ++step) {
            const unsigned op = rng() % 100;
            std::vector<Started*> running;
            for (auto& s : all)
                if (s->handle.IsRunning()) running.push_back(s.get());
            if (op < 40) {
                auto& s = *all.emplace_back(std::make_unique<Started>());
                s.plan = RandomPlan(rng, 0, nextId);
                s.outcome = Outcome(s.plan);
                s.startFrame = frame;
                s.host = static_cast<int>(rng() % 4) - 1;
                s.handle = s.host < 0 ? StartDetachedRoutine(RunTop(s)) : hosts[s.host]->StartCoroutine(RunTop(s));
            } else if (op < 50 && !running.empty()) {
                Started& s = *running[rng() % running.size()];
                s.handle.Stop();
                s.cutoff = frame;
            } else if (op < 58) {
                // Ends the component's routines now, or at the end of the next frame, after they ran in it.
                const int h = static_cast<int>(rng() % hosts.size());
                const bool now = rng() % 2 == 0;
                if (now) Object::DestroyImmediate(hosts[h]->gameObject());
                else Object::Destroy(hosts[h]->gameObject());
                for (auto& s : all)
                    if (s->host == h && !s->cutoff) s->cutoff = now ? frame : frame + 1;
                for (auto& s : all)
                    if (s->host == h) s->host = -2;  // no longer on a live host
                hosts[h] = GameObject::Create("host")->AddComponent<Host>();
            } else {
                const int n = 1 + static_cast<int>(rng() % 3);
                Frames(n);
                frame += n;
            }
            for (auto& sp : all) {
                const Started& s = *sp;
                const int until = s.cutoff ? std::min(*s.cutoff, frame) : frame;
                const bool ended = until - s.startFrame >= s.outcome.frames;
                const bool stopped = s.cutoff && *s.cutoff <= frame && !ended;
                const std::string what = "routine of plan " + std::to_string(s.plan.id) + " at step " +
                                         std::to_string(step);
                ASSERT_EQ(s.handle.IsRunning(), !ended && !stopped) << what;
                ASSERT_EQ(s.live, ended || stopped ? 0 : LiveLevels(s.plan, frame - s.startFrame)) << what;
                ASSERT_EQ(s.got, ended ? s.outcome.sum : std::nullopt) << what;
                if (ended && !s.outcome.sum) {
                    ASSERT_TRUE(log.Contains("ERROR plan " + std::to_string(s.outcome.failedId) + " failed")) << what;
                }
            }
        }
    }
}

// Work posted while the routines run (a worker's answer) is delivered late in that frame, and the
// routines it wakes resume in it: a chain of such answers is taken in one frame, not one a frame.
TEST_F(RoutineTest, AnswerPostedDuringTheFrameResumesItsRoutineInThatFrame) {
    const testing_support::WideLateRounds wide;
    constexpr int kChain = 5;
    std::vector<Wakeup> answers(kChain);
    std::vector<std::int64_t> resumedAt;
    auto chain = [](std::vector<Wakeup>& w, std::vector<std::int64_t>& at) -> Routine {
        co_await NextFrame{};
        for (std::size_t i = 0; i < w.size(); ++i) {
            // As a request whose worker answers at once: posted, never fired in place.
            Wakeup& answer = w[i];
            World::Get().Post([&answer] { answer.Fire(); });
            co_await answer;
            at.push_back(Time::frameCount());
        }
        co_await NextFrame{};
        at.push_back(Time::frameCount());
    };
    host->StartCoroutine(chain(answers, resumedAt));
    Frames(1);
    const std::int64_t frame = Time::frameCount();
    EXPECT_EQ(resumedAt, std::vector<std::int64_t>(kChain, frame));
    Frames(1);
    ASSERT_EQ(resumedAt.size(), std::size_t(kChain + 1));
    EXPECT_EQ(resumedAt.back(), frame + 1) << "a next-frame wait made late in a frame still sits out that frame";
}

// A routine that posts again each time it is woken is taken up a bounded number of times per
// frame: the frame ends, and the rest goes on in the next frames. (The rounds' count bounds it
// here, not their time.)
TEST_F(RoutineTest, EndlessLateAnswersDoNotHoldTheFrame) {
    const testing_support::WideLateRounds wide;
    int resumes = 0;
    auto endless = [](int& n) -> Routine {
        for (;;) {
            Wakeup w;
            World::Get().Post([&w] { w.Fire(); });
            co_await w;
            ++n;
        }
    };
    host->StartCoroutine(endless(resumes));
    Frames(1);
    const int first = resumes;
    EXPECT_GT(first, 1);
    EXPECT_LT(first, 1000);
    Frames(1);
    EXPECT_GT(resumes, first);
    World::Get().Reset();
}

// Between frames run back to back the main thread waits for a worker's answer instead of spinning
// through empty frames, but never while the next frame has something to do already.
TEST_F(RoutineTest, WaitForWorkSleepsOnlyWhenTheNextFrameHasNothingToDo) {
    auto& world = World::Get();
    EXPECT_TRUE(world.WaitForWork(60)) << "a component waits to start";
    auto h = host->StartCoroutine(Forever(trace));
    Frames(1);
    EXPECT_TRUE(world.WaitForWork(60)) << "a routine waits for the next frame";
    h.Stop();
    Frames(1);
    EXPECT_FALSE(world.WaitForWork(0.01)) << "nothing due, nothing posted";
    world.Post([] {});
    EXPECT_TRUE(world.WaitForWork(60)) << "work is posted already";
    Frames(1);

    // Nothing due: the wait ends when a worker posts, and the next frame delivers it.
    bool delivered = false;
    std::thread worker([&delivered] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        World::Get().Post([&delivered] { delivered = true; });
    });
    EXPECT_TRUE(world.WaitForWork(60));
    worker.join();
    EXPECT_FALSE(delivered);
    Frames(1);
    EXPECT_TRUE(delivered);
}
