/*
 * Pins down how an event bus treats the callbacks it keeps for an event ID: the order they run in,
 * which registration a removal takes, and what a change made by a running callback does to this
 * dispatch and the next. Several tests use a harness whose owners add their letter to a shared
 * trace and can run scripted steps on the bus, so an expected order is a short string such as CBA.
 * Others use callables with captures to check equality, shared data, lifetime and exceptions.
 */
#include <gtest/gtest.h>

#include <any>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MainScripts/EventModule/CBaseEvent.h"

using Callback = CBaseEvent::Callback;

namespace {

constexpr int32_t kID = 12;

// One owner of a callback: records its calls and, on its first call only, runs its steps.
struct Step {
    enum Kind { Remove, Add, RemoveAll, Dispatch } kind;
    char who = 0;  // the callback that Remove and Add name
};

struct Harness;

struct Owner {
    char name = 0;
    Harness* h = nullptr;
    std::vector<Step> steps;
    // Stays set for the life of the harness, so a second dispatch runs no steps and shows just the
    // list that the first one left.
    bool fired = false;
    void On(int32_t eventID, EventData* data);
    // Builds a new callback on each call. Removal still finds the registered one, because equality
    // goes by the bound method and the target's address; an owner must therefore stay where it is
    // while registered.
    Callback cb() { return Callback::Bind<&Owner::On>(this); }
};

// The owners point back to this object and the bus holds the owners' addresses, so a harness must
// not be copied or moved once built.
struct Harness {
    CBaseEvent bus;
    std::array<Owner, 5> owners;  // 'A' to 'E'
    std::string trace;

    Harness() {
        for (std::size_t i = 0; i < owners.size(); ++i) {
            owners[i].name = static_cast<char>('A' + i);
            owners[i].h = this;
        }
    }
    Owner& operator[](char who) { return owners[static_cast<std::size_t>(who - 'A')]; }
    // Clears the trace first, so the result covers one outer dispatch. A Dispatch step goes
    // straight to the bus and so adds to the same trace.
    std::string Dispatch() {
        trace.clear();
        bus.ProcessEvent(kID, nullptr);
        return trace;
    }
};

void Owner::On(int32_t eventID, EventData*) {
    EXPECT_EQ(eventID, kID);
    h->trace += name;
    if (fired) return;
    // Set before the steps, not after: a Dispatch step calls this owner again, and that inner call
    // must stop at the test above instead of dispatching without end.
    fired = true;
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::Remove: h->bus.UnregisterMessage(kID, (*h)[s.who].cb()); break;
            case Step::Add: h->bus.RegisterMessage(kID, (*h)[s.who].cb()); break;
            case Step::RemoveAll: h->bus.UnregisterMessage(kID); break;
            case Step::Dispatch: h->bus.ProcessEvent(kID, nullptr); break;
        }
    }
}

struct Counter {
    int n = 0;
    void Inc(int32_t, EventData*) { ++n; }
    void Dec(int32_t, EventData*) { --n; }
};

void FreeA(int32_t, EventData*) {}
void FreeB(int32_t, EventData*) {}

}  // namespace

// Removal relies on this equality, so each row is checked both ways round. The row with three
// parts expects combinations to compare as a flat sequence: (inc x, dec x) then inc y equals inc x
// then (dec x, inc y), while swapping two parts makes them differ.
TEST(CallbackTest, EqualWhenSameOperationOnSameTarget) {
    Counter x, y;
    const Callback incX = Callback::Bind<&Counter::Inc>(&x);
    const Callback incY = Callback::Bind<&Counter::Inc>(&y);
    const Callback decX = Callback::Bind<&Counter::Dec>(&x);
    const auto lambda = [](int32_t, EventData*) {};
    struct Case {
        const char* what;
        Callback a, b;
        bool equal;
    } cases[] = {
        {"same member, same target", incX, Callback::Bind<&Counter::Inc>(&x), true},
        {"same member, other target", incX, incY, false},
        {"other member, same target", incX, decX, false},
        {"same free function", &FreeA, &FreeA, true},
        {"other free function", &FreeA, &FreeB, false},
        {"same callable, same target", Callback::FromCallable(&x, lambda), Callback::FromCallable(&x, lambda), true},
        {"same callable, other target", Callback::FromCallable(&x, lambda), Callback::FromCallable(&y, lambda), false},
        {"combined, same order", Callback::Combine(incX, decX), Callback::Combine(incX, decX), true},
        {"combined, other order", Callback::Combine(incX, decX), Callback::Combine(decX, incX), false},
        {"combined of three, grouped differently", Callback::Combine(Callback::Combine(incX, decX), incY),
         Callback::Combine(incX, Callback::Combine(decX, incY)), true},
        {"combined against one of its parts", Callback::Combine(incX, decX), incX, false},
        {"combined with nothing is the part", Callback::Combine(incX, Callback()), incX, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    }
}

// A combination is one registration whose parts run first to last, the reverse of how separate
// registrations in the list run.
TEST(CallbackTest, CombinedCallsItsOperationsInOrder) {
    std::string trace;
    const Callback ab = Callback::Combine(Callback::FromCallable(nullptr, [&trace](int32_t, EventData*) { trace += 'a'; }),
                                          Callback::FromCallable(nullptr, [&trace](int32_t, EventData*) { trace += 'b'; }));
    CBaseEvent bus;
    bus.RegisterMessage(kID, ab);
    bus.ProcessEvent(kID, nullptr);
    EXPECT_EQ(trace, "ab");
    bus.UnregisterMessage(kID, Callback(ab));  // an equal combination, not the same object
    bus.ProcessEvent(kID, nullptr);
    EXPECT_EQ(trace, "ab");
}

TEST(CBaseEventTest, DispatchRunsLastRegisteredFirstAndCountsDuplicates) {
    Harness h;
    EXPECT_EQ(h.Dispatch(), "");  // never registered
    EXPECT_EQ(h.bus.Find(kID), nullptr);

    h.bus.RegisterMessage(kID, h['A'].cb());
    h.bus.RegisterMessage(kID, h['B'].cb());
    h.bus.RegisterMessage(kID, h['C'].cb());
    h.bus.RegisterMessage(kID, h['A'].cb());
    EXPECT_EQ(h.Dispatch(), "ACBA");
    h.bus.ProcessEvent(kID + 1, nullptr);  // another ID reaches none of them
    // Read from the trace directly, since Dispatch would clear it and hide a stray call.
    EXPECT_EQ(h.trace, "ACBA");

    h.bus.UnregisterMessage(kID, h['A'].cb());  // the first of the two goes
    // B, C, A are left, which run as ACB. Had the later A gone instead, the result would be CBA.
    EXPECT_EQ(h.Dispatch(), "ACB");
    h.bus.UnregisterMessage(kID, h['D'].cb());  // not registered: nothing changes
    h.bus.UnregisterMessage(kID + 1, h['B'].cb());
    EXPECT_EQ(h.Dispatch(), "ACB");

    for (char who : {'A', 'B', 'C'}) h.bus.UnregisterMessage(kID, h[who].cb());
    ASSERT_NE(h.bus.Find(kID), nullptr);  // the emptied entry stays
    EXPECT_EQ(h.bus.Find(kID)->Count(), 0u);
    EXPECT_EQ(h.Dispatch(), "");

    h.bus.RegisterMessage(kID, h['B'].cb());
    h.bus.UnregisterMessage(kID);
    EXPECT_EQ(h.bus.Find(kID), nullptr);
    EXPECT_EQ(h.Dispatch(), "");
}

TEST(CBaseEventTest, CallbacksShareTheDataOfOneDispatch) {
    CBaseEvent bus;
    std::vector<std::string> seen;
    // Registered first, so it runs last and sees what the other one changed.
    bus.RegisterMessage(kID, Callback::FromCallable(&seen, [&seen](int32_t, EventData* data) {
        seen.push_back(data ? std::to_string(data->size()) + ":" + std::any_cast<std::string>(data->at(0)) : "absent");
    }));
    // Runs first and edits the data in place: hi becomes hi!, an empty array gains an element, and
    // a null one is left alone. The element is built as a std::string because any_cast asks for
    // exactly the stored type.
    bus.RegisterMessage(kID, Callback::FromCallable(nullptr, [](int32_t, EventData* data) {
        if (!data) return;
        if (data->empty()) data->emplace_back(std::string("filled"));
        else std::any_cast<std::string&>((*data)[0]) += "!";
    }));

    EventData data{std::string("hi"), 7};
    bus.ProcessEvent(kID, &data);
    EventData empty;
    bus.ProcessEvent(kID, &empty);
    bus.ProcessEvent(kID, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"2:hi!", "1:filled", "absent"}));
    EXPECT_EQ(std::any_cast<std::string>(data[0]), "hi!");  // the caller's array is the shared one
}

// Callbacks A, B, C registered in that order change the list while the first dispatch runs.
// Each row gives what the first and the second dispatch call.
TEST(CBaseEventTest, ChangesDuringADispatch) {
    using K = Step::Kind;
    // A removal counts at once for callbacks not yet reached, while an addition waits for the next
    // dispatch; dropping the whole entry still lets the running dispatch finish. In the nested row
    // C adds its letter, the inner dispatch adds CBA, with C's steps already spent, and the outer
    // one goes on with BA, which gives CCBABA. If C then removes A, the outer one has just B left:
    // CCBAB.
    struct Case {
        const char* what;
        char actor;
        std::vector<Step> steps;
        std::string first, second;
    } cases[] = {
        {"a callback removes itself", 'C', {{K::Remove, 'C'}}, "CBA", "BA"},
        {"the lowest removes itself", 'A', {{K::Remove, 'A'}}, "CBA", "CB"},
        {"a callback registers another", 'C', {{K::Add, 'D'}}, "CBA", "DCBA"},
        {"the entry is removed whole", 'C', {{K::RemoveAll}}, "CBA", ""},
        {"the entry is removed whole, then one registered", 'B', {{K::RemoveAll}, {K::Add, 'D'}}, "CBA", "D"},
        {"one not yet called is removed", 'C', {{K::Remove, 'B'}}, "CA", "CA"},
        {"all not yet called are removed", 'C', {{K::Remove, 'B'}, {K::Remove, 'A'}}, "C", "C"},
        {"itself and all below are removed", 'C', {{K::Remove, 'C'}, {K::Remove, 'B'}, {K::Remove, 'A'}}, "C", ""},
        {"one already called is removed", 'B', {{K::Remove, 'C'}}, "CBA", "BA"},
        {"one removed and registered again", 'C', {{K::Remove, 'B'}, {K::Add, 'B'}}, "CA", "BCA"},
        {"a nested dispatch", 'C', {{K::Dispatch}}, "CCBABA", "CBA"},
        {"a nested dispatch removes one", 'C', {{K::Dispatch}, {K::Remove, 'A'}}, "CCBAB", "CB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new harness for each row, because the fired flags and list changes of one row would
        // spoil the next.
        Harness h;
        for (char who : {'A', 'B', 'C'}) h.bus.RegisterMessage(kID, h[who].cb());
        h[c.actor].steps = c.steps;
        EXPECT_EQ(h.Dispatch(), c.first);
        EXPECT_EQ(h.Dispatch(), c.second);
    }
}

// Removes its own registration (found by an equal key), then still reads what it holds.
struct Leaver {
    CBaseEvent* bus;
    std::vector<std::string>* trace;
    std::string held;
    void operator()(int32_t, EventData*) const {
        // The key leaves held empty while the registered object holds 64 characters, so the match
        // cannot depend on what the callable has captured. Both use the bus as target.
        bus->UnregisterMessage(kID, Callback::FromCallable(bus, Leaver{bus, trace, {}}));
        trace->push_back(held);
    }
};

TEST(CBaseEventTest, RunningCallbackSurvivesGrowthAndItsOwnRemoval) {
    // The running callback's captures live inside the list's storage (small ones in place, large
    // ones owned by the entry alone); neither growing nor removing may free them under it.
    CBaseEvent bus;
    Counter counter;
    std::vector<std::string> trace;
    bus.RegisterMessage(kID, Callback::FromCallable(&bus, Leaver{&bus, &trace, std::string(64, 'x')}));
    const auto grow = [pbus = &bus, pcounter = &counter](int32_t, EventData*) {
        // These registrations make the list grow while this callable runs from it; pcounter is
        // then read from the callable's own captures, which must still be valid.
        for (int i = 0; i < 40; ++i) pbus->RegisterMessage(kID, Callback::Bind<&Counter::Inc>(pcounter));
        pcounter->n += 1000;
    };
    static_assert(sizeof(grow) <= 2 * sizeof(void*));  // kept in place, not on the heap
    bus.RegisterMessage(kID, Callback::FromCallable(&counter, grow));

    bus.ProcessEvent(kID, nullptr);
    // 1000 and not 1040: the 40 callbacks added during the dispatch are not part of it.
    EXPECT_EQ(counter.n, 1000);
    EXPECT_EQ(trace, (std::vector<std::string>{std::string(64, 'x')}));

    counter.n = 0;
    bus.UnregisterMessage(kID, Callback::FromCallable(&counter, grow));
    bus.ProcessEvent(kID, nullptr);
    EXPECT_EQ(counter.n, 40);
    EXPECT_EQ(trace.size(), 1u);  // the leaver is gone
}

TEST(CBaseEventTest, AFailureStopsTheDispatchAndReachesTheCaller) {
    Harness h;
    for (char who : {'A', 'B', 'C'}) h.bus.RegisterMessage(kID, h[who].cb());
    bool armed = true;
    h.bus.RegisterMessage(kID, Callback::FromCallable(&armed, [&](int32_t, EventData*) {
        h.trace += 'X';
        if (!armed) return;
        // Cleared before the throw, so the second dispatch passes through this callback and
        // reaches the others.
        armed = false;
        h.bus.UnregisterMessage(kID, h['B'].cb());
        throw std::runtime_error("boom");
    }));
    EXPECT_THROW(h.bus.ProcessEvent(kID, nullptr), std::runtime_error);
    EXPECT_EQ(h.trace, "X");
    // The dispatcher is whole again: the removal made before the failure holds.
    EXPECT_FALSE(h.bus.Find(kID)->Dispatching());
    EXPECT_EQ(h.Dispatch(), "XCA");
}
