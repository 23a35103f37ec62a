/*
 * Pins down the order in which the engine calls components and what may be changed while it does
 * so. Recorder components and captureless lambdas append to one trace through a global pointer
 * that the fixture sets, and the tests compare that trace with an exact list after running frames.
 * Activation and immediate destruction show their effects at once, while a plain Destroy takes
 * effect at the end of the next frame. The closing tests cover delegates, multicast lists, and the
 * time and screen values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/Core/Delegate.h"
#include "Engine/Core/Routine.h"
#include "Engine/Core/GameObject.h"
#include "Engine/Core/Screen.h"
#include "Engine/Core/Time.h"
#include "Tests/Support/EngineFixture.h"

using namespace engine;

namespace {

// AddComponent creates the components itself, and captureless lambdas have no state, so both reach
// the trace through this pointer. It must be set before the first of them runs.
std::vector<std::string>* gTrace = nullptr;

// The tag is read at the moment of the call. A callback that runs before the test assigns it is
// therefore recorded with an empty tag, as ".Awake".
struct Recorder : Component {
    std::string tag;
    void Awake() override { gTrace->push_back(tag + ".Awake"); }
    void OnEnable() override { gTrace->push_back(tag + ".OnEnable"); }
    void Start() override { gTrace->push_back(tag + ".Start"); }
    void Update() override { gTrace->push_back(tag + ".Update"); }
    void OnDisable() override { gTrace->push_back(tag + ".OnDisable"); }
    void OnDestroy() override { gTrace->push_back(tag + ".OnDestroy"); }
};

struct Counter {
    int n = 0;
    void Inc() { ++n; }
    void Add(int k) { n += k; }
};

}  // namespace

class ObjectTest : public testing_support::EngineTest {
protected:
    ObjectTest() { gTrace = &trace; }
    // Resetting the world may still run OnDisable and OnDestroy on recorders, and these write to
    // trace.
    ~ObjectTest() override { World::Get().Reset(); }  // before trace goes
    std::vector<std::string> trace;
};

TEST_F(ObjectTest, LifecycleFollowsTheFrameOrder) {
    auto go = GameObject::Create("a");
    auto r = go->AddComponent<Recorder>();
    r->tag = "r";  // Awake and OnEnable ran inside AddComponent, before the tag was set
    EXPECT_EQ(trace, (std::vector<std::string>{".Awake", ".OnEnable"}));
    trace.clear();
    World::Get().PreRender().Add(Delegate<void()>::FromCallable(nullptr, [] { gTrace->push_back("prerender"); }));
    Frames(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"r.Start", "r.Update", "prerender"}));
    trace.clear();
    // OnDisable runs inside this call, not in the frame. The frame that follows then skips Update
    // for the inactive object but still calls the pre-render handler.
    go->SetActive(false);
    Frames(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"r.OnDisable", "prerender"}));
    trace.clear();
    go->SetActive(true);
    // The object takes part in one more full frame before it goes. OnEnable comes from the
    // activation above, and Start is absent because it already ran once.
    Object::Destroy(go);
    Frames(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"r.OnEnable", "r.Update", "prerender", "r.OnDisable", "r.OnDestroy"}));
}

TEST_F(ObjectTest, OneFrameRunsItsPhasesInTheDocumentedOrder) {
    auto go = GameObject::Create("a");
    auto r = go->AddComponent<Recorder>();
    r->tag = "r";
    trace.clear();
    // The trace comes in as a parameter and not as a capture, because a coroutine lambda's
    // captures live in the lambda object and not in the coroutine frame. The wait comes before the
    // write, so the first entry belongs to a frame and not to the start of the routine.
    auto ticker = [](std::vector<std::string>& t) -> Routine {
        for (;;) {
            co_await NextFrame{};
            t.push_back("routine");
        }
    };
    r->StartCoroutine(ticker(trace));
    World::Get().PreRender().Add(Delegate<void()>::FromCallable(nullptr, [] { gTrace->push_back("prerender"); }));
    World::Get().Post([] { gTrace->push_back("posted"); });
    // Queued before the frame runs, so the destruction has to show up after every other phase.
    Object::Destroy(go);
    Frames(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"posted", "r.Start", "r.Update", "routine", "prerender",
                                               "r.OnDisable", "r.OnDestroy"}));

    // Work posted during a frame waits for the start of the next one.
    trace.clear();
    // Pre-render comes after the posted work of the same frame, so what is posted here has missed
    // its turn and must wait.
    World::Get().PreRender().Add(Delegate<void()>::FromCallable(&trace, [] {
        World::Get().Post([] { gTrace->push_back("posted late"); });
    }));
    Frames(1);
    // The routine is missing here as well: it ended with the object that owned it, although its
    // loop has no exit.
    EXPECT_EQ(trace, (std::vector<std::string>{"prerender"}));
    trace.clear();
    Frames(1);
    // Just the first entry is checked, because the pre-render handlers add theirs later in the
    // same frame.
    EXPECT_EQ(trace.front(), "posted late");
}

TEST_F(ObjectTest, DestroyedObjectsAreNotPresentButStaySafeToHold) {
    auto parent = GameObject::Create("parent");
    auto child = GameObject::Create("child", parent);
    auto comp = child->AddComponent<Component>();
    EXPECT_TRUE(Present(comp));
    Object::Destroy(parent);
    // Destroy has only queued the parent, so the child still counts as present until the frame
    // ends. After that the child and its component are gone along with the parent.
    EXPECT_TRUE(Present(child));
    Frames(1);
    EXPECT_FALSE(Present(parent));
    EXPECT_FALSE(Present(child));
    EXPECT_FALSE(Present(comp));
    EXPECT_EQ(child->name(), "child");  // still valid memory
    EXPECT_TRUE(World::Get().roots().empty());
    std::shared_ptr<Component> none;
    // An empty pointer counts as not present, so callers need no null test of their own first.
    EXPECT_FALSE(Present(none));
}

TEST_F(ObjectTest, ActiveInHierarchyFollowsParents) {
    auto parent = GameObject::Create("parent");
    auto child = GameObject::Create("child", parent);
    parent->SetActive(false);
    EXPECT_TRUE(child->activeSelf());
    EXPECT_FALSE(child->activeInHierarchy());
    // Moving the child to the top level removes the inactive parent's influence. Its own flag was
    // true throughout, so it becomes active without a SetActive call.
    child->transform()->SetParent(nullptr);
    EXPECT_TRUE(child->activeInHierarchy());
    child->transform()->SetParent(parent->transform());
    EXPECT_EQ(parent->transform()->childCount(), 1u);
    EXPECT_FALSE(child->activeInHierarchy());
}

TEST_F(ObjectTest, ComponentOnInactiveObjectWakesAtActivation) {
    auto go = GameObject::Create("a");
    go->SetActive(false);
    auto added = go->AddComponent<Recorder>();
    added->tag = "r";
    // Nothing has run yet, so the tag is in place before Awake, unlike on an active object where
    // Awake runs inside AddComponent.
    EXPECT_TRUE(trace.empty());
    go->SetActive(true);
    EXPECT_EQ(trace, (std::vector<std::string>{"r.Awake", "r.OnEnable"}));
}

// Handlers that edit the object's components while it changes activity: every component hears the
// change once, one destroyed meanwhile is freed only after the walk, one added meanwhile waits
// for the object's next activation.
TEST_F(ObjectTest, ActivityHandlersMayEditTheComponentList) {
    struct Editor : Recorder {
        std::weak_ptr<Component> victim;
        void OnDisable() override {
            Recorder::OnDisable();
            // The victim comes later in the walk that is calling this handler. It must get its
            // OnDisable here, together with OnDestroy, and not a second one when the walk reaches
            // its place.
            Object::DestroyImmediate(victim.lock());
            // The object is already inactive at this point, so the new component stays asleep and
            // its tag is set before its Awake.
            gameObject()->AddComponent<Recorder>()->tag = "late";
        }
    };
    auto go = GameObject::Create("a");
    go->AddComponent<Recorder>()->tag = "first";
    auto editor = go->AddComponent<Editor>();
    editor->tag = "editor";
    std::weak_ptr<Component> victim;
    {
        auto v = go->AddComponent<Recorder>();
        v->tag = "victim";
        victim = v;  // the object holds the only reference from here on
    }
    editor->victim = victim;
    go->AddComponent<Recorder>()->tag = "last";
    trace.clear();

    go->SetActive(false);
    EXPECT_EQ(trace, (std::vector<std::string>{"first.OnDisable", "editor.OnDisable", "victim.OnDisable",
                                               "victim.OnDestroy", "last.OnDisable"}));
    // The walk is over, so nothing may hold the victim any longer. A reference left behind by the
    // walk would show here.
    EXPECT_TRUE(victim.expired());
    trace.clear();
    editor->victim.reset();
    go->SetActive(true);
    // The late component wakes in list order after the ones that were there before, and gets Awake
    // first because this is its first activation.
    EXPECT_EQ(trace, (std::vector<std::string>{"first.OnEnable", "editor.OnEnable", "last.OnEnable", "late.Awake",
                                               "late.OnEnable"}));
}

// A handler that destroys the object it sits on while the object is deactivated: the scene
// held the only reference, the rest of the walk still runs, and the object goes after it.
TEST_F(ObjectTest, ActivityHandlerMayDestroyItsOwnObject) {
    struct SelfDestroyer : Recorder {
        void OnDisable() override {
            Recorder::OnDisable();
            Object::DestroyImmediate(gameObject());
        }
    };
    std::weak_ptr<GameObject> weak;
    // A plain pointer, because a shared one would keep the object alive and hide the case under
    // test. It dangles once SetActive returns and is not used after that.
    GameObject* raw = nullptr;
    {
        auto go = GameObject::Create("a");
        go->AddComponent<SelfDestroyer>()->tag = "destroyer";
        go->AddComponent<Recorder>()->tag = "other";
        weak = go;
        raw = go.get();
    }
    trace.clear();
    raw->SetActive(false);
    // The other component still hears OnDisable although its object was destroyed before its turn,
    // and no component hears it twice. OnDestroy runs from the last component back to the first.
    EXPECT_EQ(trace, (std::vector<std::string>{"destroyer.OnDisable", "other.OnDisable", "other.OnDestroy",
                                               "destroyer.OnDestroy"}));
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(World::Get().roots().empty());
}

// The frame loop calls each component's own Update, however its type came by it: declared
// publicly or privately, inherited, or overridden again further down.
TEST_F(ObjectTest, UpdateReachesTheMostDerivedOverride) {
    struct Public : Component {
        void Update() override { gTrace->push_back("public"); }
    };
    struct Hidden : Component {
    private:
        // Access is checked where a call is written, not where it is dispatched, so a private
        // override is still reached through the base class.
        void Update() override { gTrace->push_back("hidden"); }
    };
    struct Inherits : Public {};
    struct InheritsHidden : Hidden {};
    struct Overrides : Public {
        void Update() override { gTrace->push_back("overrides"); }
    };
    // Has no Update of its own and must add nothing to the trace.
    struct None : Component {};
    auto go = GameObject::Create("a");
    go->AddComponent<Public>();
    go->AddComponent<Hidden>();
    go->AddComponent<Inherits>();
    go->AddComponent<InheritsHidden>();
    go->AddComponent<Overrides>();
    go->AddComponent<None>();
    Frames(2);
    // The entries follow the order in which the components were added. Inherits and InheritsHidden
    // repeat the text of their bases, which gives the second "public" and "hidden".
    const std::vector<std::string> once{"public", "hidden", "public", "hidden", "overrides"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(trace, twice);
}

// An Update that destroys a component further down the list and adds another: the destroyed one
// is not called, the new one starts and updates from the next frame.
TEST_F(ObjectTest, UpdateMayEditTheComponentsOfTheWalk) {
    struct Editor : Recorder {
        std::weak_ptr<Component> victim;
        void Update() override {
            Recorder::Update();
            // The lock succeeds in the first frame alone. Later the victim is gone, so a single
            // late component is created however many frames run.
            if (auto v = victim.lock()) {
                Object::DestroyImmediate(v);
                GameObject::Create("b")->AddComponent<Recorder>()->tag = "late";
            }
        }
    };
    auto editor = GameObject::Create("a")->AddComponent<Editor>();
    editor->tag = "editor";
    {
        // The strong reference ends with this block. If the test kept it, the lock in Update would
        // succeed again in the second frame and create another component.
        auto victim = GameObject::Create("v")->AddComponent<Recorder>();
        victim->tag = "victim";
        editor->victim = victim;
    }
    trace.clear();
    Frames(1);
    // The victim still gets its Start, because the starts of a frame run before the first Update.
    // The new component wakes within the same Update, before its tag is set, and does not start in
    // this frame.
    EXPECT_EQ(trace, (std::vector<std::string>{"editor.Start", "victim.Start", "editor.Update", "victim.OnDisable",
                                               "victim.OnDestroy", ".Awake", ".OnEnable"}));
    trace.clear();
    Frames(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"late.Start", "editor.Update", "late.Update"}));
}

TEST_F(ObjectTest, SceneLoadKeepsOnlyMarkedRoots) {
    auto keep = GameObject::Create("keep");
    auto keptChild = GameObject::Create("kept child", keep);
    // The mark is set on the child, but the unmarked root above it survives too, so it counts for
    // the whole tree.
    keptChild->MarkDontDestroyOnLoad();
    auto drop = GameObject::Create("drop");
    World::Get().LoadScene();
    EXPECT_TRUE(Present(keep));
    EXPECT_TRUE(Present(keptChild));
    // No frame runs in between: loading a scene removes the unmarked roots at once.
    EXPECT_FALSE(Present(drop));
}

TEST_F(ObjectTest, GetComponentInParentSearchesNearestFirst) {
    struct Tag : Component {};
    auto root = GameObject::Create("root");
    auto rootTag = root->AddComponent<Tag>();
    auto mid = GameObject::Create("mid", root);
    auto leaf = GameObject::Create("leaf", mid);
    EXPECT_EQ(leaf->GetComponentInParent<Tag>(), rootTag);
    // With a match on both ancestors the nearer one wins, so the result changes from the root's
    // component to this one.
    auto midTag = mid->AddComponent<Tag>();
    EXPECT_EQ(leaf->GetComponentInParent<Tag>(), midTag);
    EXPECT_EQ(GameObject::Create("alone")->GetComponentInParent<Tag>(), nullptr);
}

TEST_F(ObjectTest, DelegatesCompareByOperationAndTarget) {
    Counter a, b;
    using D = Delegate<void()>;
    EXPECT_EQ(D::Bind<&Counter::Inc>(&a), D::Bind<&Counter::Inc>(&a));
    EXPECT_NE(D::Bind<&Counter::Inc>(&a), D::Bind<&Counter::Inc>(&b));
    EXPECT_EQ(D(&a, &Counter::Inc), D(&a, &Counter::Inc));
    auto lambda = [] {};
    EXPECT_EQ(D::FromCallable(&a, lambda), D::FromCallable(&a, lambda));
    EXPECT_NE(D::FromCallable(&a, lambda), D::FromCallable(&b, lambda));
    EXPECT_NE(D::FromCallable(&a, lambda), D::FromCallable(&a, [] {}));

    MulticastDelegate<void()> list;
    list.Add(D::Bind<&Counter::Inc>(&a));
    list.Add(D::Bind<&Counter::Inc>(&b));
    // The same delegate twice in one list is two entries, so one Invoke counts a twice and b once.
    list.Add(D::Bind<&Counter::Inc>(&a));
    list.Invoke();
    EXPECT_EQ(a.n, 2);
    EXPECT_EQ(b.n, 1);
    EXPECT_TRUE(list.Remove(D::Bind<&Counter::Inc>(&a)));  // the first of the two
    EXPECT_EQ(*list.Last(), D::Bind<&Counter::Inc>(&a));  // b, then the second a
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_FALSE(list.Remove(D::FromCallable(&b, lambda)));
}

TEST_F(ObjectTest, SharedTargetDelegateDoesNothingOnceTheTargetIsGone) {
    auto c = std::make_shared<Counter>();
    auto d = Delegate<void()>::Bind<&Counter::Inc>(c);
    d();
    EXPECT_EQ(c->n, 1);
    std::weak_ptr<Counter> w = c;
    // The local was the last strong reference, so the target dies here even though the delegate
    // still exists: a delegate bound to a shared pointer does not own its target.
    c.reset();
    d();  // no call, no crash
    EXPECT_TRUE(w.expired());
}

TEST_F(ObjectTest, HandlersAddedDuringInvokeRunFromTheNextInvoke) {
    MulticastDelegate<void()> list;
    int calls = 0;
    auto second = Delegate<void()>::FromCallable(&calls, [&calls] { calls += 10; });
    // The handler adds another copy on each invocation. After the first, calls is 1 and not 11,
    // because the copy waits for the next one.
    list.Add(Delegate<void()>::FromCallable(nullptr, [&] { ++calls; list.Add(second); }));
    list.Invoke();
    EXPECT_EQ(calls, 1);
    list.Remove(second);
    // One copy was added, so this second removal finds nothing and must leave the first handler
    // alone.
    list.Remove(second);
    EXPECT_EQ(list.Count(), 1u);
}

TEST_F(ObjectTest, TimeAndScreenFollowTheFrameLoop) {
    Frames(3, 0.5f);
    EXPECT_EQ(Time::frameCount(), 3);
    EXPECT_FLOAT_EQ(Time::deltaTime(), 0.5f);
    // Three frames of 0.5 seconds give 1.5, so the clock advances by the simulated step and not by
    // the time the test takes.
    EXPECT_DOUBLE_EQ(Time::realtimeSinceStartup(), 1.5);
    Screen::SetSize(2400, 1080);
    // Setting the size alone makes the safe area the full screen, starting at the origin.
    EXPECT_EQ(Screen::safeArea(), (Rect{0, 0, 2400, 1080}));
}
