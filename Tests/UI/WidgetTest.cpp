/*
 * Drives sliders, buttons, canvas scalers and canvas pre-render handlers through real scene
 * objects and checks the results they report. Each widget test builds its objects with
 * GameObject::Create and attaches the component under test, while the pre-render tests register on
 * Canvas itself and advance time with Frames. Callbacks are delegates bound to local counters, so
 * a count shows exactly how often a handler ran. Steps within a test build on each other, and the
 * expected counts are running totals that are not reset.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Engine/Core/GameObject.h"
#include "Engine/UI/Button.h"
#include "Engine/UI/Canvas.h"
#include "Engine/UI/CanvasScaler.h"
#include "Engine/UI/RectTransform.h"
#include "Engine/UI/Slider.h"
#include "Tests/Support/EngineFixture.h"

using namespace engine;

namespace {

// Delegates are bound to a counter's address, so a counter has to stay alive for as long as its
// handler can be raised.
struct Counter {
    int n = 0;
    void Inc() { ++n; }
};

using Handler = Delegate<void()>;

}  // namespace

class WidgetTest : public testing_support::EngineTest {};

TEST_F(WidgetTest, SliderValueStaysWithinItsRange) {
    struct Case {
        float min, max, set, expected;
    };
    // The rows cover values below, inside and above the range. In -5..-1 a set value of 0 lies
    // above the maximum and becomes -1, and in 3..3 only 3 is possible.
    const Case cases[] = {
        {0, 1, -1, 0},       {0, 1, 0.25f, 0.25f}, {0, 1, 2, 1},
        {10, 20, 5, 10},     {10, 20, 15, 15},     {10, 20, 25, 20},
        {-5, -1, 0, -1},     {3, 3, 7, 3},
        {5, 2, 9, 5},  // a maximum below the minimum collapses the range onto the minimum
    };
    for (const auto& c : cases) {
        // A new slider per row keeps an earlier range or value from affecting the next result.
        auto slider = GameObject::Create<RectTransform>("slider")->AddComponent<Slider>();
        slider->SetRange(c.min, c.max);
        slider->SetValue(c.set);
        EXPECT_FLOAT_EQ(slider->value(), c.expected) << "range " << c.min << ".." << c.max << " set " << c.set;
        // The 5, 2 row gives this check its point: reporting the bounds as passed in would compare
        // 5 <= 2 and fail.
        EXPECT_LE(slider->minValue(), slider->maxValue());
    }
}

TEST_F(WidgetTest, NarrowingTheSliderRangePullsTheValueIn) {
    auto slider = GameObject::Create<RectTransform>("slider")->AddComponent<Slider>();
    slider->SetRange(0, 100);
    slider->SetValue(80);
    // SetValue is not called again, so SetRange itself has to move the value: 80 drops to 50 here,
    // then 50 rises to 60 when the minimum passes it.
    slider->SetRange(0, 50);
    EXPECT_FLOAT_EQ(slider->value(), 50);
    slider->SetRange(60, 70);
    EXPECT_FLOAT_EQ(slider->value(), 60);
}

TEST_F(WidgetTest, RemoveAllListenersKeepsTheSceneListeners) {
    auto button = GameObject::Create<RectTransform>("button")->AddComponent<Button>();
    Counter scene, runtimeA, runtimeB;
    button->onClick.AddPersistentListener(Handler::Bind<&Counter::Inc>(&scene));
    button->onClick.AddListener(Handler::Bind<&Counter::Inc>(&runtimeA));
    button->onClick.AddListener(Handler::Bind<&Counter::Inc>(&runtimeB));
    button->Click();
    EXPECT_EQ(scene.n + runtimeA.n + runtimeB.n, 3);

    // Removing one runtime listener by an equal delegate leaves the others.
    button->onClick.RemoveListener(Handler::Bind<&Counter::Inc>(&runtimeA));
    // The second click brings scene and runtimeB to 2 while runtimeA stays at 1.
    button->Click();
    EXPECT_EQ(runtimeA.n, 1);
    EXPECT_EQ(runtimeB.n, 2);

    button->onClick.RemoveAllListeners();
    EXPECT_EQ(button->onClick.RuntimeListenerCount(), 0u);
    EXPECT_EQ(button->onClick.PersistentListenerCount(), 1u);
    // Only the persistent listener is left to run, so scene reaches 3 and runtimeB stays at 2.
    button->Click();
    EXPECT_EQ(scene.n, 3);
    EXPECT_EQ(runtimeB.n, 2);

    // A scene listener is not a run-time one: RemoveListener does not take it out.
    button->onClick.RemoveListener(Handler::Bind<&Counter::Inc>(&scene));
    button->Click();
    EXPECT_EQ(scene.n, 4);
}

TEST_F(WidgetTest, ButtonIgnoresClicksWhileItCannotBeClicked) {
    auto go = GameObject::Create<RectTransform>("button");
    auto button = go->AddComponent<Button>();
    Counter c;
    button->onClick.AddListener(Handler::Bind<&Counter::Inc>(&c));
    // The two blocking conditions are tried one at a time: first not interactable on an active
    // object, then interactable on an inactive one.
    button->interactable = false;
    button->Click();
    button->interactable = true;
    go->SetActive(false);
    button->Click();
    EXPECT_EQ(c.n, 0);
    go->SetActive(true);
    // This click shows the listener was attached all along, and a count of 1 rather than 3 shows
    // that blocked clicks are dropped, not saved up.
    button->Click();
    EXPECT_EQ(c.n, 1);
}

TEST_F(WidgetTest, NearestCanvasScalerIsFoundOnTheObjectOrItsAncestors) {
    auto root = GameObject::Create<RectTransform>("root");
    auto canvas = GameObject::Create<RectTransform>("canvas", root);
    auto panel = GameObject::Create<RectTransform>("panel", canvas);
    auto leaf = GameObject::Create<RectTransform>("leaf", panel);
    EXPECT_EQ(leaf->GetComponentInParent<CanvasScaler>(), nullptr);

    auto outer = root->AddComponent<CanvasScaler>();
    EXPECT_EQ(leaf->GetComponentInParent<CanvasScaler>(), outer);
    // From leaf the search now meets canvas before root, so inner hides outer for everything below
    // canvas, while root still finds its own.
    auto inner = canvas->AddComponent<CanvasScaler>();
    EXPECT_EQ(leaf->GetComponentInParent<CanvasScaler>(), inner);
    EXPECT_EQ(canvas->GetComponentInParent<CanvasScaler>(), inner);  // on the object itself
    EXPECT_EQ(root->GetComponentInParent<CanvasScaler>(), outer);

    // The scaler's object holds the canvas rectangle.
    EXPECT_NE(std::dynamic_pointer_cast<RectTransform>(inner->transform()), nullptr);

    // Immediate destruction matters because the next line searches without advancing a frame. The
    // canvas object stays in the chain, so the search goes on through it to root.
    Object::DestroyImmediate(inner);
    EXPECT_EQ(leaf->GetComponentInParent<CanvasScaler>(), outer);
    leaf->SetParent(nullptr);
    EXPECT_EQ(leaf->GetComponentInParent<CanvasScaler>(), nullptr);
}

TEST_F(WidgetTest, PreRenderHandlersRunOncePerFrameAndAreRemovedByEquality) {
    Counter a, b;
    Canvas::AddWillRenderCanvases(Handler::Bind<&Counter::Inc>(&a));
    Canvas::AddWillRenderCanvases(Handler::Bind<&Counter::Inc>(&b));
    EXPECT_EQ(a.n, 0);  // raised by the frame, not by adding
    Frames(3);
    EXPECT_EQ(a.n, 3);
    EXPECT_EQ(b.n, 3);

    // A freshly made delegate of the same operation on the same object removes the registration.
    Canvas::RemoveWillRenderCanvases(Handler::Bind<&Counter::Inc>(&a));
    EXPECT_FALSE(Canvas::HasWillRenderCanvases(Handler::Bind<&Counter::Inc>(&a)));
    EXPECT_TRUE(Canvas::HasWillRenderCanvases(Handler::Bind<&Counter::Inc>(&b)));
    // Two more frames take b from 3 to 5, while a keeps the 3 it had when removed.
    Frames(2);
    EXPECT_EQ(a.n, 3);
    EXPECT_EQ(b.n, 5);
}

TEST_F(WidgetTest, PreRenderHandlerMayRemoveItselfWhileRaised) {
    // Binding to this inside OnRender yields a delegate equal to the one registered with &first,
    // which is what lets the handler remove itself.
    struct SelfRemoving {
        int n = 0;
        void OnRender() {
            ++n;
            Canvas::RemoveWillRenderCanvases(Handler::Bind<&SelfRemoving::OnRender>(this));
        }
    } first;
    Counter after;
    // The self-removing handler is added first so that the list changes while a later handler is
    // still waiting its turn. Over three frames first runs once and after runs three times.
    Canvas::AddWillRenderCanvases(Handler::Bind<&SelfRemoving::OnRender>(&first));
    Canvas::AddWillRenderCanvases(Handler::Bind<&Counter::Inc>(&after));
    Frames(3);
    EXPECT_EQ(first.n, 1);
    EXPECT_EQ(after.n, 3);  // the frame that removed it still reached the next handler
}
