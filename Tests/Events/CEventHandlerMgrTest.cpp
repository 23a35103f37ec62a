/*
 * Tests managers that each keep a record of their own registrations while sharing one process-wide
 * channel per dispatch type. A registration goes into both; a dispatch through one manager runs
 * what the whole channel holds under that ID. Removals differ in whether they touch the record,
 * the channel or other owners' callbacks, so the tests compare Pairs() for the record with the
 * trace for the channel. Since channels outlive the managers, the fixture empties the IDs in use
 * after each test.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "MainScripts/EventModule/CEventHandlerMgr.h"
#include "MainScripts/EventModule/Constant/EMHotUpdateID.h"
#include "Tests/Support/LogCapture.h"

using Callback = CBaseEvent::Callback;
using DispatchType = CEventHandlerMgr::DispatchType;

namespace {

struct Listener {
    std::string name;
    std::string* trace;
    // Writes the ID next to the name, so a7 b7 tells who ran, for which event and in what order.
    void On(int32_t eventID, EventData*) { *trace += name + std::to_string(eventID) + " "; }
    Callback cb() { return Callback::Bind<&Listener::On>(this); }
};

void Ignore(int32_t, EventData*) {}

// An ID that a new test registers under must be added here, or what it leaves behind stays in the
// channel for later tests.
constexpr int32_t kUsedIDs[] = {EMHotUpdateID::AppStart, 5, 7, 8, 9};

}  // namespace

// The channels live for the whole process: each test leaves them as it found them.
class CEventHandlerMgrTest : public ::testing::Test {
protected:
    // A manager can clear a whole ID just when it has a pair of its own under it, so the sweeper
    // registers Ignore first and then removes every owner's callbacks. A destructor's body runs
    // before the members are destroyed, so the listeners still exist while the channels let go of
    // them.
    ~CEventHandlerMgrTest() override {
        for (DispatchType dt : {DispatchType::ServerEvent, DispatchType::ClientEvent}) {
            CEventHandlerMgr sweeper(dt);
            for (int32_t id : kUsedIDs) {
                sweeper.RegisterEvent(id, &Ignore);
                sweeper.UnregisterAllSameIDEvent(id);
            }
        }
    }
    std::string Dispatch(CEventHandlerMgr& mgr, int32_t id) {
        trace.clear();
        mgr.ProcessEvent(id, nullptr);
        return trace;
    }

    std::string trace;
    Listener a{"a", &trace}, b{"b", &trace}, c{"c", &trace};
    testing_support::LogCapture log;
};

// The duplicate test looks at the manager's own record and refuses without logging. The channel
// takes equal callbacks from two owners, hence a7 a7 once the second has registered.
TEST_F(CEventHandlerMgrTest, DuplicatesAreRefusedPerOwnerOnly) {
    CEventHandlerMgr one(DispatchType::ServerEvent), two(DispatchType::ServerEvent);
    one.RegisterEvent(7, a.cb());
    one.RegisterEvent(7, a.cb());
    EXPECT_EQ(one.Pairs().size(), 1u);
    EXPECT_EQ(Dispatch(one, 7), "a7 ");

    two.RegisterEvent(7, a.cb());
    two.RegisterEvent(8, a.cb());  // another ID is not a duplicate
    EXPECT_EQ(Dispatch(one, 7), "a7 a7 ");
    EXPECT_EQ(Dispatch(one, 8), "a8 ");  // any manager of the channel reaches every owner
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(CEventHandlerMgrTest, ChannelsAreSeparate) {
    CEventHandlerMgr server(DispatchType::ServerEvent), client(DispatchType::ClientEvent);
    server.RegisterEvent(7, a.cb());
    client.RegisterEvent(7, b.cb());
    EXPECT_EQ(Dispatch(server, 7), "a7 ");
    EXPECT_EQ(Dispatch(client, 7), "b7 ");
}

TEST_F(CEventHandlerMgrTest, RemovalsByIDReachOwnOrAllOwners) {
    CEventHandlerMgr ownerA(DispatchType::ServerEvent), ownerB(DispatchType::ServerEvent);
    CEventHandlerMgr stranger(DispatchType::ServerEvent);
    ownerA.RegisterEvent(7, a.cb());
    ownerA.RegisterEvent(7, c.cb());
    ownerA.RegisterEvent(8, a.cb());
    ownerB.RegisterEvent(7, b.cb());

    ownerA.UnregisterEvent(7);  // only A's callbacks under 7
    EXPECT_EQ(Dispatch(ownerA, 7), "b7 ");
    EXPECT_EQ(Dispatch(ownerA, 8), "a8 ");
    ASSERT_EQ(ownerA.Pairs().size(), 1u);
    EXPECT_EQ(ownerA.Pairs()[0].ID, 8);

    ownerA.RegisterEvent(7, a.cb());
    stranger.UnregisterAllSameIDEvent(7);  // no pair of its own under 7: the channel is untouched
    EXPECT_EQ(Dispatch(ownerA, 7), "a7 b7 ");

    ownerA.UnregisterAllSameIDEvent(7);  // every owner's callbacks under 7
    EXPECT_EQ(Dispatch(ownerA, 7), "");
    EXPECT_EQ(Dispatch(ownerA, 8), "a8 ");
    EXPECT_EQ(ownerA.Pairs().size(), 1u);
    EXPECT_EQ(ownerB.Pairs().size(), 1u);  // B's record still lists what the channel dropped
}

// Removing one callback acts on the channel without asking who registered it, but on no record
// except the caller's own.
TEST_F(CEventHandlerMgrTest, RemovingOneCallbackReachesTheChannelEvenIfNotOwn) {
    CEventHandlerMgr owner(DispatchType::ClientEvent), stranger(DispatchType::ClientEvent);
    owner.RegisterEvent(5, a.cb());
    owner.RegisterEvent(5, b.cb());

    stranger.UnregisterEvent(5, a.cb());
    EXPECT_EQ(Dispatch(owner, 5), "b5 ");
    // The callback a is gone from the channel yet still listed here, so a record does not prove
    // that its callbacks can still be reached.
    EXPECT_EQ(owner.Pairs().size(), 2u);

    owner.UnregisterEvent(5, b.cb());
    EXPECT_EQ(Dispatch(owner, 5), "");
    EXPECT_EQ(owner.Pairs().size(), 1u);
}

TEST_F(CEventHandlerMgrTest, UnregisterAllEventTakesBackOnlyOwnRegistrations) {
    CEventHandlerMgr mine(DispatchType::ServerEvent), other(DispatchType::ServerEvent);
    CEventHandlerMgr empty(DispatchType::ServerEvent);
    mine.RegisterEvent(7, a.cb());
    mine.RegisterEvent(8, a.cb());
    other.RegisterEvent(7, a.cb());  // equal to one of mine: one of the two remains
    other.RegisterEvent(8, b.cb());

    empty.UnregisterAllEvent();
    EXPECT_EQ(Dispatch(mine, 7), "a7 a7 ");

    mine.UnregisterAllEvent();
    EXPECT_TRUE(mine.Pairs().empty());
    EXPECT_EQ(Dispatch(mine, 7), "a7 ");
    EXPECT_EQ(Dispatch(mine, 8), "b8 ");
}

TEST_F(CEventHandlerMgrTest, IDZeroIsRefused) {
    CEventHandlerMgr mgr(DispatchType::ServerEvent);
    // The witness for each row: a refused call must leave this pair and its channel entry as they
    // are.
    mgr.RegisterEvent(7, a.cb());
    struct Case {
        const char* what;
        void (*op)(CEventHandlerMgr&, const Callback&);
        const char* line;  // nullptr: refused silently
    } cases[] = {
        {"RegisterEvent", [](CEventHandlerMgr& m, const Callback& cb) { m.RegisterEvent(0, cb); },
         "ERROR 不可以注册ID为0的消息!!!"},
        {"UnregisterEvent(id, cb)", [](CEventHandlerMgr& m, const Callback& cb) { m.UnregisterEvent(0, cb); },
         "ERROR 没有ID为0的消息需要移除"},
        {"UnregisterEvent(id)", [](CEventHandlerMgr& m, const Callback&) { m.UnregisterEvent(0); },
         "ERROR 不存在消息ID为0的消息，不需要注销！！！"},
        {"UnregisterAllSameIDEvent", [](CEventHandlerMgr& m, const Callback&) { m.UnregisterAllSameIDEvent(0); },
         nullptr},
        {"ProcessEvent", [](CEventHandlerMgr& m, const Callback&) { m.ProcessEvent(0, nullptr); },
         "ERROR 消息ID不能为0！！！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        c.op(mgr, a.cb());
        EXPECT_EQ(log.Lines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        EXPECT_EQ(mgr.Pairs().size(), 1u);
        EXPECT_EQ(Dispatch(mgr, 7), "a7 ");
    }
    mgr.UnregisterAllEvent();
}

TEST_F(CEventHandlerMgrTest, UnknownTypeLogsAndReachesNoChannel) {
    CEventHandlerMgr bad(static_cast<DispatchType>(2));
    // Checked right after construction, before calls that may log lines of their own.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR 没有对应的消息类型！！！"});
    // Misuse, but it must not bring the process down or touch a real channel.
    CEventHandlerMgr server(DispatchType::ServerEvent), client(DispatchType::ClientEvent);
    server.RegisterEvent(9, a.cb());
    client.RegisterEvent(9, b.cb());
    bad.RegisterEvent(9, c.cb());
    bad.ProcessEvent(9, nullptr);
    // No Dispatch has run yet, so the trace is still empty unless this manager reached a channel.
    EXPECT_EQ(trace, "");
    bad.UnregisterEvent(9, a.cb());
    bad.UnregisterEvent(9);
    // Registered again so that the two wider removals are tried after a registration, as the calls
    // above may have undone the first.
    bad.RegisterEvent(9, c.cb());
    bad.UnregisterAllSameIDEvent(9);
    bad.UnregisterAllEvent();
    EXPECT_EQ(Dispatch(server, 9), "a9 ");
    EXPECT_EQ(Dispatch(client, 9), "b9 ");
}

TEST_F(CEventHandlerMgrTest, AFailingCallbackReachesTheSender) {
    CEventHandlerMgr mgr(DispatchType::ClientEvent);
    mgr.RegisterEvent(EMHotUpdateID::AppStart, a.cb());
    mgr.RegisterEvent(EMHotUpdateID::AppStart,
                      Callback::FromCallable(nullptr, [](int32_t, EventData*) { throw std::logic_error("bad"); }));
    // The thrower was registered last and so runs first; its exception passes out through the
    // manager.
    EXPECT_THROW(mgr.ProcessEvent(EMHotUpdateID::AppStart, nullptr), std::logic_error);
    EXPECT_EQ(trace, "");  // registered earlier, so never reached
    mgr.UnregisterAllEvent();
    EXPECT_EQ(Dispatch(mgr, EMHotUpdateID::AppStart), "");
}

namespace {
struct Panel {
    std::string* trace;
    virtual ~Panel() = default;
    void OnShow(int32_t, EventData*) { *trace += "show "; }
    void Listen(CEventHandlerMgr& mgr) { mgr.RegisterEvent(9, Callback::Bind<&Panel::OnShow>(this)); }
};
// Has data and virtual functions, so as the first base it pushes Panel away from the start of
// ShopPanel.
struct Extra {
    long pad[2] = {};
    virtual ~Extra() = default;
};
// Panel sits at a non-zero offset, so the derived object's address is not the panel's.
struct ShopPanel : Extra, Panel {
    // Here this is a ShopPanel pointer, whereas Listen bound a Panel pointer. Bind has to bring
    // both to one target, or the removal finds nothing.
    void Forget(CEventHandlerMgr& mgr) { mgr.UnregisterEvent(9, Callback::Bind<&Panel::OnShow>(this)); }
    // Naming OnShow through ShopPanel still gives a pointer to a member of Panel, as the language
    // has it for inherited members, so what differs from Listen is the object pointer and the form
    // of the callback.
    void ListenAgain(CEventHandlerMgr& mgr) { mgr.RegisterEvent(9, Callback(Callback::Fn(this, &ShopPanel::OnShow))); }
};
void FreeA(int32_t, EventData*) {}
void FreeB(int32_t, EventData*) {}
}  // namespace

// Equality decides the duplicate test and removal, whichever class or form wrote the callback.
TEST_F(CEventHandlerMgrTest, ACallbackRegisteredByABaseClassIsTheDerivedClassOwn) {
    CEventHandlerMgr mgr(DispatchType::ClientEvent);
    ShopPanel shop;
    shop.trace = &trace;
    shop.Listen(mgr);
    shop.ListenAgain(mgr);  // the run-time form of the same callback: already registered
    EXPECT_EQ(mgr.Pairs().size(), 1u);
    EXPECT_EQ(Dispatch(mgr, 9), "show ");
    shop.Forget(mgr);
    EXPECT_TRUE(mgr.Pairs().empty());
    EXPECT_EQ(Dispatch(mgr, 9), "");
}

// Both callables have the same pointer type and target, so the function address alone tells them
// apart. Comparing just type and target would refuse the second as a duplicate.
TEST_F(CEventHandlerMgrTest, CallablesOfOneTypeCallingDifferentFunctionsAreDifferentCallbacks) {
    CEventHandlerMgr mgr(DispatchType::ServerEvent);
    int target = 0;
    mgr.RegisterEvent(5, Callback::FromCallable(&target, &FreeA));
    mgr.RegisterEvent(5, Callback::FromCallable(&target, &FreeB));
    EXPECT_EQ(mgr.Pairs().size(), 2u);
    mgr.UnregisterEvent(5, Callback::FromCallable(&target, &FreeB));
    ASSERT_EQ(mgr.Pairs().size(), 1u);
    EXPECT_TRUE(mgr.Pairs()[0].Callback == Callback::FromCallable(&target, &FreeA));
    mgr.UnregisterAllEvent();
}

TEST_F(CEventHandlerMgrTest, ARecordHasOneOwnerAndMovesWhole) {
    // With a copy, two records would claim one registration, and each would try to take it back.
    static_assert(!std::is_copy_constructible_v<CEventHandlerMgr>);
    static_assert(!std::is_copy_assignable_v<CEventHandlerMgr>);
    CEventHandlerMgr first(DispatchType::ServerEvent), other(DispatchType::ServerEvent);
    first.RegisterEvent(7, a.cb());
    other.RegisterEvent(7, a.cb());  // another owner's equal registration

    CEventHandlerMgr moved(std::move(first));
    EXPECT_TRUE(first.Pairs().empty());  // NOLINT: the moved-from manager is empty and usable
    // Must take nothing: one of the two channel entries now belongs to moved, and the equal one to
    // other.
    first.UnregisterAllEvent();
    EXPECT_EQ(Dispatch(moved, 7), "a7 a7 ");
    moved.UnregisterAllEvent();
    EXPECT_EQ(Dispatch(other, 7), "a7 ");

    // Assigning over a manager takes its own registrations back first.
    CEventHandlerMgr replaced(DispatchType::ServerEvent);
    replaced.RegisterEvent(8, b.cb());
    // The temporary has no registrations, so an empty ID 8 below can come just from replaced
    // giving up its own.
    replaced = CEventHandlerMgr(DispatchType::ServerEvent);
    EXPECT_EQ(Dispatch(other, 8), "");
    other.UnregisterAllEvent();
}
