/*
 * Checks when two delegates count as the same callback, and what follows from that for the lists
 * that hold them. The equality table comes first, and the list tests after it lean on its result:
 * they remove a handler by passing a freshly built delegate that must compare equal to the stored
 * one. The random test drives a real multicast list and a plain vector model through the same
 * script of changes and compares them after each invocation. The last tests repeat the removal
 * case on button clicks, the canvas pre-render list and asset completion.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Engine/Assets/AssetService.h"
#include "Engine/Core/Delegate.h"
#include "Engine/Core/World.h"
#include "Engine/UI/Button.h"
#include "Engine/UI/Canvas.h"
#include "Tests/Support/EngineFixture.h"
#include "Tests/Support/TempDir.h"

using namespace engine;

namespace {

using D = Delegate<void()>;

// One plain and one virtual method, so the equality table covers both kinds of member pointer. The
// counter shows whether a call reached the right object.
struct Base {
    int shown = 0;
    virtual ~Base() = default;
    void OnShow() { ++shown; }
    virtual void OnHide() {}
    D FromBase() { return D::Bind<&Base::OnShow>(this); }
};
// The array and the virtual table pointer take up room ahead of the second base, which is what
// forces the pointer adjustment.
struct Padding {
    long pad[3] = {};
    virtual ~Padding() = default;
};
// Base sits at a non-zero offset inside Derived, so a Derived* and its Base* differ.
struct Derived : Padding, Base {
    void OnHide() override {}
    D FromDerived() { return D::Bind<&Base::OnShow>(this); }
    // The type of &Derived::OnShow is void (Base::*)(), because Derived inherits the method
    // without overriding it. The delegate must therefore reduce to the same adjusted pointer and
    // method as the two forms above.
    D FromDerivedName() { return D::Bind<&Derived::OnShow>(this); }  // names Base::OnShow
};

// The steps 1 and 100 tell the two functions apart in one total: 1 means FreeA ran once, 100 means
// FreeB did.
int gFree = 0;
void FreeA() { gFree += 1; }
void FreeB() { gFree += 100; }

}  // namespace

// The same operation on the same object is one callback, however it was written.
TEST(DelegateEquality, SameOperationOnSameTargetAndNothingElse) {
    Derived obj, other;
    // Each lambda expression has a type of its own, so the empty lambda written inside the table
    // differs from this one although the bodies match.
    const auto lambda = [] {};
    struct Case {
        const char* name;
        D a, b;
        bool equal;
    } cases[] = {
        {"bound in the base and in the derived class", obj.FromBase(), obj.FromDerived(), true},
        {"the derived class naming the inherited method", obj.FromBase(), obj.FromDerivedName(), true},
        {"bound at compile time and at run time", D::Bind<&Base::OnShow>(&obj), D(&obj, &Base::OnShow), true},
        {"run time through the derived pointer", D(static_cast<Base*>(&obj), &Base::OnShow),
         D(&obj, &Derived::OnShow), true},
        {"virtual method, both forms", D::Bind<&Base::OnHide>(&obj), D(&obj, &Base::OnHide), true},
        {"other object", obj.FromBase(), other.FromDerived(), false},
        {"other method", D::Bind<&Base::OnShow>(&obj), D::Bind<&Base::OnHide>(&obj), false},
        {"other method, run-time form", D(&obj, &Base::OnShow), D(&obj, &Base::OnHide), false},
        {"free functions", D(&FreeA), D(&FreeA), true},
        {"other free functions", D(&FreeA), D(&FreeB), false},
        {"callable function pointers", D::FromCallable(&obj, &FreeA), D::FromCallable(&obj, &FreeA), true},
        {"callable, other function pointers", D::FromCallable(&obj, &FreeA), D::FromCallable(&obj, &FreeB), false},
        {"callable function pointer and plain function", D::FromCallable(nullptr, &FreeA), D(&FreeA), true},
        {"one lambda", D::FromCallable(&obj, lambda), D::FromCallable(&obj, lambda), true},
        {"two lambdas", D::FromCallable(&obj, lambda), D::FromCallable(&obj, [] {}), false},
        {"empty", D(), D(), true},
        {"empty and bound", D(), obj.FromBase(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;

    // The bound forms also call the right object.
    D(&obj, &Derived::OnShow)();
    obj.FromDerived()();
    // Both calls must land on the one counter in obj. With an unadjusted pointer the increment
    // would hit Padding instead.
    EXPECT_EQ(obj.shown, 2);
}

TEST(DelegateEquality, RemovalAndDuplicateTestsFollowEquality) {
    Derived obj;
    MulticastDelegate<void()> list;
    list.Add(obj.FromBase());
    // The handler is added in one spelling, looked up in a second and removed in a third, so the
    // list has to compare delegates by equality.
    EXPECT_TRUE(list.Contains(obj.FromDerived()));
    EXPECT_TRUE(list.Remove(D(&obj, &Derived::OnShow)));
    EXPECT_TRUE(list.Empty());

    list.Add(D::FromCallable(&obj, &FreeA));
    EXPECT_FALSE(list.Remove(D::FromCallable(&obj, &FreeB)));
    // The counter is global and keeps its value between calls, so it is zeroed before the check. A
    // result of 1 proves that the failed removal left FreeA in place and added nothing.
    gFree = 0;
    list.Invoke();
    EXPECT_EQ(gFree, 1);
}

namespace {
// A target that gives up its own last outside reference in the middle of a call. The destroyed
// flag lives in the test and the result is static, because both are read after the object is gone.
struct Dropper {
    std::shared_ptr<Dropper>* owner = nullptr;
    bool* destroyed = nullptr;
    bool aliveAfterDrop = false;
    ~Dropper() { *destroyed = true; }
    void Run() {
        owner->reset();  // the last strong reference outside the call
        // This writes to a member after the reset, so it is valid memory only if the delegate
        // holds a strong reference while it calls.
        aliveAfterDrop = !*destroyed;
        result = aliveAfterDrop;
    }
    static inline bool result = false;
};
}  // namespace

TEST(DelegateWeakTarget, TargetStaysAliveForTheCall) {
    bool destroyed = false;
    auto target = std::make_shared<Dropper>();
    // Points at the test's own variable, so the reset inside Run empties target and leaves the
    // delegate with nothing to lock later.
    target->owner = &target;
    target->destroyed = &destroyed;
    const auto d = D::Bind<&Dropper::Run>(target);
    d();
    EXPECT_TRUE(Dropper::result);  // not destroyed in the middle of its own call
    EXPECT_TRUE(destroyed);        // but once the call returned
    d();                           // and a later call does nothing
}

// The removal rule of every list, against a model: a handler present when an invocation began is
// called at its turn unless it was removed before; one added meanwhile waits for the next
// invocation. Handlers change the list while they run, also by invoking it again.
namespace {

enum class Act { None, Add, Remove, Clear, Nested };
// One scripted change, used up by one handler call. The op matters for Add and Remove and is
// ignored by the other actions.
struct Step {
    Act act;
    int op;
};

class ListModel {
public:
    struct Token {
        int op;
        bool live;
    };
    std::vector<Token> tokens;

    void Add(int op) { tokens.push_back({op, true}); }
    // Takes out the first live match and no more, so duplicates go one at a time: with 2, 3, 2
    // live, removing 2 leaves 3, 2.
    void Remove(int op) {
        for (auto& t : tokens)
            if (t.live && t.op == op) {
                t.live = false;
                return;
            }
    }
    void Clear() {
        for (auto& t : tokens) t.live = false;
    }
    std::vector<int> Live() const {
        std::vector<int> out;
        for (const auto& t : tokens)
            if (t.live) out.push_back(t.op);
        return out;
    }
    // Positions are indices into `tokens`, which only grows: removals mark.
    void Invoke(const std::vector<Step>& steps, std::size_t& next, std::vector<int>& calls, int depth) {
        // The length is fixed before the first call, so tokens added meanwhile are not reached. If
        // the first of two handlers adds one, this loop still ends at 2, while a nested invocation
        // started afterwards sees 3.
        const std::size_t n = tokens.size();
        for (std::size_t i = 0; i < n; ++i) {
            // Liveness is read at the token's turn, not at the start, so a removal by an earlier
            // handler or a nested invocation takes effect here.
            if (!tokens[i].live) continue;
            calls.push_back(tokens[i].op);
            // The position is shared by reference with nested invocations, so both draw from one
            // script. Past its end the handlers do nothing.
            const Step s = next < steps.size() ? steps[next++] : Step{Act::None, 0};
            Apply(s, steps, next, calls, depth);
        }
    }
    void Apply(const Step& s, const std::vector<Step>& steps, std::size_t& next, std::vector<int>& calls, int depth) {
        switch (s.act) {
            case Act::Add: Add(s.op); break;
            case Act::Remove: Remove(s.op); break;
            case Act::Clear: Clear(); break;
            case Act::Nested:
                // Nesting stops at one level. A Nested step drawn inside a nested invocation is
                // used up without effect, and Harness applies the same limit.
                if (depth == 0) Invoke(steps, next, calls, depth + 1);
                break;
            case Act::None: break;
        }
    }
};

struct Harness;
struct Op {
    int id = 0;
    Harness* h = nullptr;
    void Run();
};
// The real list with the same script and bookkeeping as the model. The delegates point into ops,
// so a harness must stay where it was built while its list is in use.
struct Harness {
    MulticastDelegate<void()> list;
    Op ops[5];
    std::vector<Step> steps;
    std::size_t next = 0;
    std::vector<int> calls;
    int depth = 0;
    Harness() {
        for (int i = 0; i < 5; ++i) ops[i] = Op{i, this};
    }
    // Builds a new delegate on each call, so a removal finds its handler by equality and not by
    // identity.
    D Of(int op) { return D::Bind<&Op::Run>(&ops[op]); }
    void Apply(const Step& s) {
        switch (s.act) {
            case Act::Add: list.Add(Of(s.op)); break;
            case Act::Remove: list.Remove(Of(s.op)); break;
            case Act::Clear: list.Clear(); break;
            case Act::Nested:
                if (depth == 0) {
                    ++depth;
                    list.Invoke();
                    --depth;
                }
                break;
            case Act::None: break;
        }
    }
    // The live handlers in order: a copy invoked while the handlers only record.
    std::vector<int> Live() {
        MulticastDelegate<void()> copy(list);
        std::vector<int> seen;
        recording = &seen;
        copy.Invoke();
        recording = nullptr;
        return seen;
    }
    // While set, Op::Run notes its id here and returns before it takes a step, so looking at the
    // list neither changes it nor uses up the script.
    std::vector<int>* recording = nullptr;
};
void Op::Run() {
    if (h->recording) {
        h->recording->push_back(id);
        return;
    }
    h->calls.push_back(id);
    const Step s = h->next < h->steps.size() ? h->steps[h->next++] : Step{Act::None, 0};
    h->Apply(s);
}

}  // namespace

TEST(DelegateListModel, RandomChangesDuringInvocationFollowTheRemovalRule) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        Harness real;
        ListModel model;
        const int initial = static_cast<int>(rng() % 6);
        for (int k = 0; k < initial; ++k) {
            const int op = static_cast<int>(rng() % 5);
            real.list.Add(real.Of(op));
            model.Add(op);
        }
        // The list and the model carry over between the three invocations, so handlers added
        // during one are checked in the next.
        for (int inv = 0; inv < 3; ++inv) {
            std::vector<Step> steps;
            for (int k = 0; k < 24; ++k) {
                const unsigned r = rng() % 100;
                const int op = static_cast<int>(rng() % 5);
                // The thresholds are cumulative: 30% None, 25% Add, 33% Remove, 6% Clear and 6%
                // Nested. A draw of 60 is a Remove, for example.
                steps.push_back({r < 30 ? Act::None : r < 55 ? Act::Add : r < 88 ? Act::Remove : r < 94 ? Act::Clear
                                                                                                    : Act::Nested,
                                 op});
            }
            real.steps = steps;
            real.next = 0;
            real.calls.clear();
            real.list.Invoke();
            std::vector<int> expected;
            std::size_t next = 0;
            model.Invoke(steps, next, expected, 0);
            ASSERT_EQ(real.calls, expected) << "round " << round << ", invocation " << inv;
            // The calls alone would miss a handler that is dead but still counted, or live but out
            // of order, so the count and the remaining order are compared too.
            ASSERT_EQ(real.list.Count(), model.Live().size()) << "round " << round;
            ASSERT_EQ(real.Live(), model.Live()) << "round " << round;
        }
    }
}

// The same rule on the engine's own lists: a handler removed by an earlier one in the same
// invocation is not called.
class EngineListRemoval : public testing_support::EngineTest {
public:
    ~EngineListRemoval() override {
        // The destructor body runs while trace still exists, so the singletons are reset before
        // the memory that handlers write to goes away.
        World::Get().Reset();
        AssetService::Get().Reset();
    }
    std::string trace;
    void First() { trace += 'a'; }
    void Second() { trace += 'b'; }
};

TEST_F(EngineListRemoval, ButtonListenersAndPreRender) {
    const auto second = D::Bind<&EngineListRemoval::Second>(this);
    ButtonClickedEvent click;
    click.AddListener(D::FromCallable(this, [&] {
        trace += 'a';
        click.RemoveListener(second);
    }));
    click.AddListener(second);
    click.Invoke();
    EXPECT_EQ(trace, "a");
    click.Invoke();
    // The second click adds one more 'a' and no 'b', so the removal lasts beyond the invocation in
    // which it happened.
    EXPECT_EQ(trace, "aa");

    trace.clear();
    Canvas::AddWillRenderCanvases(D::FromCallable(this, [&] {
        trace += 'a';
        Canvas::RemoveWillRenderCanvases(second);
    }));
    Canvas::AddWillRenderCanvases(second);
    // The first frame covers the removal during the walk, the second that it holds: one 'a' from
    // each.
    Frames(2);
    EXPECT_EQ(trace, "aa");
}

TEST_F(EngineListRemoval, AssetCompletionHandlers) {
    testing_support::TempDir assets;
    assets.Write("x.wav", "not a sound");  // a failed load still completes
    AssetService::Get().SetRoot(assets.str());
    using Completion = Delegate<void(AssetHandle)>;
    const auto second = Completion::FromCallable(this, [this](AssetHandle) { trace += 'b'; });
    AssetHandle handle = AssetService::Get().LoadAudioClip("x");
    ASSERT_TRUE(handle.IsValid());
    handle.AddCompleted(Completion::FromCallable(&trace, [&](AssetHandle h) {
        trace += 'a';
        h.RemoveCompleted(second);
    }));
    handle.AddCompleted(second);
    FramesUntil([&] { return !trace.empty(); }, 2000);
    // Two further frames give a wrongly kept second handler the chance to show up in the trace.
    Frames(2);
    EXPECT_EQ(trace, "a");
    AssetService::Get().Release(handle);
}
