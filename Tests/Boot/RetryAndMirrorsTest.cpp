// The wait before an automatic retry (the own back-off with jitter, a server's Retry-After), and
// the content servers a configuration entry lists.
#include <gtest/gtest.h>

#include <cmath>

#include "MainScripts/Update/MirrorList.h"
#include "MainScripts/Update/RetryDelay.h"
#include "Tests/Boot/BootFixture.h"

using namespace boot_test;

namespace {

using hotshell::MirrorList;
using hotshell::RetryAfterSeconds;
using hotshell::RetryDelaySeconds;

TEST(RetryDelayTest, OwnBackOffDoublesWithJitterAndAServersDelayWinsButIsNeverCutShort) {
    const hotshell::RetryDelayPolicy policy{.firstSeconds = 1.0, .maxSeconds = 60.0, .jitter = 0.2};
    struct Case {
        int failuresInRow;
        std::optional<double> server;
        double random01;
        double seconds;
    } cases[] = {
        // The own back-off: 1, 2, 4 ... 60 s, each between 80% and 120% of its value.
        {0, std::nullopt, 0.5, 1.0},   {0, std::nullopt, 0.0, 0.8},   {0, std::nullopt, 1.0, 1.2},
        {1, std::nullopt, 0.5, 2.0},   {3, std::nullopt, 0.25, 7.2},  {6, std::nullopt, 0.5, 60.0},
        {1000, std::nullopt, 1.0, 72.0}, {-3, std::nullopt, 0.5, 1.0},
        // A server's delay replaces it, whatever the failures in a row, and only grows by the
        // jitter: coming back before it was asked to is pointless.
        {0, 5.0, 0.0, 5.0},            {7, 5.0, 0.5, 5.5},            {0, 5.0, 1.0, 6.0},
        {9, 0.0, 0.7, 0.0},            {0, 1e9, 0.0, hotshell::kMaxServerDelaySeconds},
        {0, -4.0, 0.5, 0.0},           {0, std::nan(""), 0.5, 1.0},
        // A random source out of its range is held to it.
        {0, std::nullopt, 7.0, 1.2},   {0, std::nullopt, std::nan(""), 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "failures " << c.failuresInRow << ", server "
                                        << (c.server ? std::to_string(*c.server) : "none") << ", random " << c.random01);
        EXPECT_NEAR(RetryDelaySeconds(c.failuresInRow, c.server, c.random01, policy), c.seconds, 1e-9);
    }
    // A fleet's draws spread its retries over the whole band, not onto one instant.
    double low = 1e9, high = 0;
    for (int i = 0; i < 2000; ++i) {
        const double s = RetryDelaySeconds(2, std::nullopt, hotshell::RetryRandom(), policy);
        low = std::min(low, s);
        high = std::max(high, s);
    }
    EXPECT_GE(low, 3.2);
    EXPECT_LE(high, 4.8);
    EXPECT_LT(low, 3.3);
    EXPECT_GT(high, 4.7);
}

TEST(RetryDelayTest, RetryAfterIsReadFrom429And503AsSecondsOrADateAndHeldToADay) {
    // 1994-11-06 08:49:37 UTC.
    constexpr std::int64_t kNow = 784111777;
    struct Case {
        long status;
        const char* header;
        std::optional<double> seconds;
    } cases[] = {
        {503, "5", 5.0},
        {429, "120", 120.0},
        {503, " 7 ", 7.0},
        {503, "0", 0.0},
        {503, "86401", hotshell::kMaxServerDelaySeconds},
        {503, "99999999999999999999999999999999", hotshell::kMaxServerDelaySeconds},
        {503, "Sun, 06 Nov 1994 08:50:07 GMT", 30.0},     // the date form HTTP sends
        {503, "Sunday, 06-Nov-94 08:50:07 GMT", 30.0},    // its older forms
        {503, "Sun Nov  6 08:50:07 1994", 30.0},
        {503, "Sun, 06 Nov 1994 08:00:00 GMT", 0.0},      // a date past: now
        {503, "Sun, 13 Nov 1994 08:49:37 GMT", hotshell::kMaxServerDelaySeconds},
        {503, "", std::nullopt},
        {503, "-5", std::nullopt},
        {503, "5.5", std::nullopt},
        {503, "soon", std::nullopt},
        {500, "5", std::nullopt},  // only the answers that mean "come back later" count
        {404, "5", std::nullopt},
        {200, "5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " Retry-After: \"" << c.header << "\"");
        EXPECT_EQ(RetryAfterSeconds(c.status, c.header, kNow), c.seconds);
    }
}

TEST(MirrorListTest, ServersInOrderEachOnceAndTheFileEachHolds) {
    MirrorList mirrors({"http://a.invalid/cdn", "http://b.invalid", "http://a.invalid/cdn", "http://a.invalid/cdn2"});
    EXPECT_EQ(mirrors.Bases(), (std::vector<std::string>{"http://a.invalid/cdn", "http://b.invalid", "http://a.invalid/cdn2"}));
    EXPECT_EQ(mirrors.Current(), "http://a.invalid/cdn");
    // The longest base that holds the address; an address below none of them is no server's.
    const auto place = mirrors.Locate("http://a.invalid/cdn2/table/vantrel.1.0.1.bytes");
    ASSERT_TRUE(place);
    EXPECT_EQ(place->index, 2u);
    EXPECT_EQ(place->file, "table/vantrel.1.0.1.bytes");
    EXPECT_EQ(mirrors.Url(1, place->file), "http://b.invalid/table/vantrel.1.0.1.bytes");
    EXPECT_FALSE(mirrors.Locate("http://a.invalid/cdn3/table/x"));
    EXPECT_FALSE(mirrors.Locate("http://b.invalid/"));
    EXPECT_EQ(mirrors.Next(2), 0u);
    mirrors.Keep(1);
    EXPECT_EQ(mirrors.Current(), "http://b.invalid");
    mirrors.Keep(9);  // no such server: nothing changes
    EXPECT_EQ(mirrors.CurrentIndex(), 1u);
    mirrors.StartOver();
    EXPECT_EQ(mirrors.CurrentIndex(), 0u);

    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i) many.push_back("http://m" + std::to_string(i) + ".invalid");
    EXPECT_EQ(MirrorList(many).Size(), MirrorList::kMaxMirrors);
}

using ServerMirrorsTest = BootTest;

// What the decoder makes of "resUrls": "resUrl" first whatever the list says, then the others in
// their order; what is not an address is skipped with a warning, and a list that is none ignored.
TEST_F(ServerMirrorsTest, TheEntryListsItsServersWithResUrlFirst) {
    struct Case {
        const char* name;
        json resUrls;  // null: no key
        std::vector<std::string> bases;
        const char* warning;
    } cases[] = {
        {"absent", nullptr, {"http://cdn.invalid/res"}, nullptr},
        {"listed", json::array({"http://cdn.invalid/res", "http://b.invalid", "http://c.invalid"}),
         {"http://cdn.invalid/res", "http://b.invalid", "http://c.invalid"}, nullptr},
        {"resUrl not first", json::array({"http://b.invalid", "http://cdn.invalid/res"}),
         {"http://cdn.invalid/res", "http://b.invalid"}, nullptr},
        {"odd items", json::array({"http://b.invalid", 7, "", nullptr, "http://b.invalid"}),
         {"http://cdn.invalid/res", "http://b.invalid"},
         "WARNING Server config: 3 items of \"resUrls\" not a non-empty text; skipped"},
        {"not a list", "http://b.invalid", {"http://cdn.invalid/res"},
         "WARNING Server config: \"resUrls\" is not a list; using \"resUrl\" alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hotshell::ResetProcessState();
        log.Clear();
        json entry = Entry("1.0.0", "1.0.5");
        if (!c.resUrls.is_null()) entry["resUrls"] = c.resUrls;
        PackageAppInfo();
        ServeConfig(Document({entry}));
        Boot();
        const auto& config = CServerConfig_Summary::Instance();
        ASSERT_TRUE(config.ProcessSuccess);
        ASSERT_TRUE(config.Mirrors());
        EXPECT_EQ(config.Mirrors()->Bases(), c.bases);
        EXPECT_EQ(config.ServerDllURL, "http://cdn.invalid/res");
        if (c.warning) {
            EXPECT_TRUE(log.Contains(c.warning)) << testing::PrintToString(log.Lines());
        }
    }
}

}  // namespace
