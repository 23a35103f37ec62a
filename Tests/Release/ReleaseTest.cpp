// The release rules on the device: install id, buckets, channels, the rollout decision, the
// configuration's release fields, and the launch-report queue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "Engine/IO/Files.h"
#include "MainScripts/Update/Beacons.h"
#include "MainScripts/Update/Release.h"
#include "Tests/Support/TempDir.h"

namespace fs = std::filesystem;
using hotshell::ChooseRelease;
using hotshell::DataFolderLayout;
using hotshell::Holdings;
using hotshell::ReleaseInput;
using hotshell::Rollout;
using nlohmann::json;
using testing_support::TempDir;

namespace {

TEST(InstallId, MadeOnceRandomAndKeptAtomicallyNeverThroughALink) {
    TempDir a, b, outside;
    const DataFolderLayout la(a.str()), lb(b.str());
    const std::string first = hotshell::LoadOrCreateInstallId(la);
    EXPECT_TRUE(hotshell::IsInstallIdText(first)) << first;
    EXPECT_EQ(hotshell::LoadOrCreateInstallId(la), first) << "the id changed between starts";
    EXPECT_NE(hotshell::LoadOrCreateInstallId(lb), first) << "two installs share an id";

    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"damaged", [&] { a.Write("install.id", "not hex at all, not 32 of them"); }},
        {"upper-case", [&] { a.Write("install.id", std::string(32, 'A')); }},
        {"far too large", [&] { a.Write("install.id", std::string(100000, 'a')); }},
        {"a link", [&] { fs::create_symlink(outside.Write("id", std::string(32, 'b')), la.InstallId()); }},
        {"a folder", [&] { fs::create_directories(la.InstallId()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(la.InstallId());
        c.plant();
        const std::string id = hotshell::LoadOrCreateInstallId(la);
        EXPECT_TRUE(hotshell::IsInstallIdText(id));
        EXPECT_NE(id, std::string(32, 'b')) << "an id was taken through a link";
        EXPECT_FALSE(fs::is_symlink(la.InstallId()));
        EXPECT_EQ(hotshell::LoadOrCreateInstallId(la), id);
    }
    EXPECT_EQ(testing_support::ReadFile(outside / "id"), std::string(32, 'b')) << "written through the link";
}

TEST(Buckets, StableAndSpreadAndSaltedApart) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(hotshell::BucketOf(id, "s1"), hotshell::BucketOf(id, "s1"));
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 50; ++i) {
        const auto bucket = hotshell::BucketOf(id, "salt" + std::to_string(i));
        EXPECT_LT(bucket, hotshell::kBuckets);
        seen.insert(bucket);
    }
    EXPECT_GT(seen.size(), 45u) << "salts do not reshuffle";
}

TEST(Channels, PackagedThenChosenAtTheNextStartNamesChecked) {
    TempDir d;
    const DataFolderLayout l(d.str());
    EXPECT_EQ(hotshell::CurrentChannel(l, std::nullopt), "production");
    EXPECT_EQ(hotshell::CurrentChannel(l, "qa"), "qa");
    EXPECT_EQ(hotshell::CurrentChannel(l, "../qa"), "production") << "a packaged name is checked too";
    EXPECT_TRUE(hotshell::KeepChannel(l, "staging"));
    EXPECT_EQ(hotshell::CurrentChannel(l, "qa"), "staging");
    for (const char* bad : {"", "..", "a/b", "a b", "\x01", "中文"}) {
        std::string why;
        EXPECT_FALSE(hotshell::KeepChannel(l, bad, &why)) << bad;
        EXPECT_FALSE(why.empty());
    }
    EXPECT_FALSE(hotshell::KeepChannel(l, std::string(65, 'a')));
    EXPECT_EQ(hotshell::CurrentChannel(l, std::nullopt), "staging") << "a refused name changed the channel";
    d.Write("channel.txt", "../../etc");
    EXPECT_EQ(hotshell::CurrentChannel(l, "qa"), "qa") << "a planted name was taken";
}

TEST(Shares, TwoDecimalsFromZeroToAHundred) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> hundredths;
    } cases[] = {{"0", 0},        {"1", 100},        {"12.5", 1250},     {"0.01", 1},   {"100", 10000},
                 {"100.00", 10000}, {"100.01", std::nullopt}, {"0.001", std::nullopt}, {"-1", std::nullopt},
                 {"", std::nullopt}, {"5.", std::nullopt}, {".5", std::nullopt},   {"1e2", std::nullopt},
                 {"5%", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(hotshell::ParseShare(c.text), c.hundredths) << c.text;
    for (std::uint32_t h : {0u, 1u, 10u, 150u, 1234u, 10000u}) EXPECT_EQ(hotshell::ParseShare(hotshell::ShareText(h)), h);
}

// ---- the decision ----

Rollout R(const std::string& version, std::uint32_t share, std::optional<std::string> from = std::nullopt) {
    return {version, share, std::move(from), "salt"};
}

TEST(ChooseRelease, Table) {
    const Holdings onOld{"1.0.1", std::nullopt, "1.0.0"};
    const Holdings onNew{"1.0.2", "1.0.1", "1.0.0"};
    const struct {
        const char* name;
        ReleaseInput input;
        std::uint32_t bucket;
        Holdings held;
        std::string version;
        bool download;
    } cases[] = {
        {"no rollout: the entry's version", {"1.0.1", std::nullopt, {}}, 5, onOld, "1.0.1", false},
        {"inside the share", {"1.0.1", R("1.0.2", 5000), {}}, 4999, onOld, "1.0.2", true},
        {"at the edge: outside", {"1.0.1", R("1.0.2", 5000), {}}, 5000, onOld, "1.0.1", false},
        {"share 0: everyone on the other version", {"1.0.1", R("1.0.2", 0), {}}, 0, onNew, "1.0.1", false},
        {"share 100: everyone on the new one", {"1.0.1", R("1.0.2", 10000), {}}, 9999, onNew, "1.0.2", false},
        {"from names the other version", {"1.0.2", R("1.0.3", 100, "1.0.0"), {}}, 500, onNew, "1.0.0", false},
        {"withdrawn new version: never taken", {"1.0.1", R("1.0.2", 10000), {"1.0.2"}}, 0, onNew, "1.0.1", false},
        {"withdrawn entry version: the packaged one", {"1.0.2", std::nullopt, {"1.0.2"}}, 0, onNew, "1.0.0", false},
        {"both withdrawn: the packaged one", {"1.0.1", R("1.0.2", 10000), {"1.0.1", "1.0.2"}}, 0, onOld, "1.0.0", false},
        {"the other version held as last-good", {"1.0.1", R("1.0.2", 0), {}}, 0, onNew, "1.0.1", false},
        {"the other version not held: download", {"1.0.3", R("1.0.4", 0), {}}, 0, onNew, "1.0.3", true},
    };
    for (const auto& c : cases) {
        const auto choice = ChooseRelease(c.input, c.bucket, c.held);
        EXPECT_EQ(choice.version, c.version) << c.name;
        EXPECT_EQ(choice.download, c.download) << c.name;
    }
}

// A population of installs through random release operations, against a model of the rules:
// in the share exactly when the bucket is below it, a withdrawn version never chosen, raising
// the share never moves a device out, no download for what a device holds.
TEST(ChooseRelease, RandomOperationsAgainstAModel) {
    std::mt19937 rng(31);
    const std::vector<std::string> versions = {"1.0.0", "1.0.1", "1.0.2", "1.0.3"};
    std::vector<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%08x%08x%08x%08x", unsigned(rng()), unsigned(rng()), unsigned(rng()), unsigned(rng()));
        ids.push_back(id);
    }
    std::vector<Holdings> held(ids.size(), Holdings{std::nullopt, std::nullopt, "1.0.0"});
    ReleaseInput input{"1.0.1", R("1.0.2", 100), {}};
    auto pick = [&] { return versions[rng() % versions.size()]; };
    std::vector<bool> wasIn(ids.size(), false);
    for (int step = 0; step < 400; ++step) {
        const std::uint32_t oldShare = input.rollout->shareHundredths;
        const std::string oldSalt = input.rollout->salt;
        const auto oldWithdrawn = input.withdrawn;
        const std::string oldVersion = input.rollout->version;
        switch (rng() % 6) {
            case 0: input.rollout->shareHundredths = std::min<std::uint32_t>(10000, oldShare + rng() % 3000); break;
            case 1: input.rollout->shareHundredths = rng() % 10001; break;
            case 2: input.rollout->salt = "s" + std::to_string(rng() % 5); break;
            case 3: input.withdrawn = rng() % 3 ? std::vector<std::string>{} : std::vector<std::string>{pick()}; break;
            case 4: input.rollout->version = pick(); input.rollout->from = rng() % 2 ? std::optional(pick()) : std::nullopt; break;
            case 5: {
                auto& h = held[rng() % held.size()];
                h.lastGood = h.kept;
                h.kept = pick();
                break;
            }
        }
        const bool onlyRaised = input.rollout->shareHundredths >= oldShare && input.rollout->salt == oldSalt &&
                                input.withdrawn == oldWithdrawn && input.rollout->version == oldVersion;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const std::uint32_t bucket = hotshell::BucketOf(ids[i], input.rollout->salt);
            const auto choice = ChooseRelease(input, bucket, held[i]);
            // The model.
            const auto withdrawn = [&](const std::string& v) {
                return std::find(input.withdrawn.begin(), input.withdrawn.end(), v) != input.withdrawn.end();
            };
            const std::string other = input.rollout->from.value_or(input.dllVersion);
            std::string want = bucket < input.rollout->shareHundredths && !withdrawn(input.rollout->version)
                                   ? input.rollout->version
                                   : (!withdrawn(other) ? other : held[i].packaged);
            ASSERT_EQ(choice.version, want) << "step " << step << " install " << i;
            ASSERT_TRUE(!withdrawn(choice.version) || choice.version == held[i].packaged);
            ASSERT_EQ(choice.download, choice.version != held[i].packaged && choice.version != held[i].kept &&
                                           choice.version != held[i].lastGood);
            if (onlyRaised && wasIn[i]) ASSERT_TRUE(choice.inShare) << "raising the share moved a device out";
            wasIn[i] = choice.inShare;
        }
    }
}

// ---- the configuration's fields ----

TEST(ReleaseFields, EachWrongFieldIsRefusedWithItsKeyPath) {
    const std::string entry = "modData[0].versionList[0]";
    const struct {
        const char* name;
        json document;
        json entryFields;
        std::string where;
    } cases[] = {
        {"withdrawn not a list", {{"withdrawn", "1.0.1"}}, json::object(), "withdrawn"},
        {"withdrawn version with a slash", {{"withdrawn", {"1.0.1", "../x"}}}, json::object(), "withdrawn[1]"},
        {"too many withdrawn", {{"withdrawn", json(std::vector<std::string>(300, "1.0.1"))}}, json::object(), "withdrawn"},
        {"report address not http", {{"reportUrl", "file:///etc/passwd"}}, json::object(), "reportUrl"},
        {"report address with a space", {{"reportUrl", "http://a/b c"}}, json::object(), "reportUrl"},
        {"report address not a string", {{"reportUrl", 7}}, json::object(), "reportUrl"},
        {"report address far too long", {{"reportUrl", "http://a/" + std::string(2000, 'x')}}, json::object(), "reportUrl"},
        {"channels empty", json::object(), {{"channels", json::array()}}, entry + ".channels"},
        {"channel name unsafe", json::object(), {{"channels", {"qa", "a/b"}}}, entry + ".channels[1]"},
        {"rollout not an object", json::object(), {{"rollout", 50}}, entry + ".rollout"},
        {"rollout share above 100", json::object(), {{"rollout", {{"version", "1.0.2"}, {"share", 100.5}, {"salt", "s"}}}}, entry + ".rollout.share"},
        {"rollout share with three decimals", json::object(), {{"rollout", {{"version", "1.0.2"}, {"share", 1.005}, {"salt", "s"}}}}, entry + ".rollout.share"},
        {"rollout share a string", json::object(), {{"rollout", {{"version", "1.0.2"}, {"share", "50"}, {"salt", "s"}}}}, entry + ".rollout.share"},
        {"rollout without a salt", json::object(), {{"rollout", {{"version", "1.0.2"}, {"share", 5}}}}, entry + ".rollout.salt"},
        {"rollout version unsafe", json::object(), {{"rollout", {{"version", "a/b"}, {"share", 5}, {"salt", "s"}}}}, entry + ".rollout.version"},
        {"rollout with a typo", json::object(), {{"rollout", {{"version", "1.0.2"}, {"share", 5}, {"salt", "s"}, {"form", "1.0.1"}}}}, entry + ".rollout.form"},
    };
    for (const auto& c : cases) {
        hotshell::ReleaseFieldProblems problems;
        hotshell::DecodeDocumentRelease(c.document, problems);
        const auto fields = hotshell::DecodeEntryRelease(c.entryFields, entry, problems);
        ASSERT_FALSE(problems.empty()) << c.name;
        EXPECT_EQ(problems.front().where, c.where) << c.name << ": " << problems.front().reason;
        if (c.entryFields.contains("rollout")) EXPECT_FALSE(fields.rollout) << c.name;
    }
    hotshell::ReleaseFieldProblems none;
    const auto doc = hotshell::DecodeDocumentRelease(
        {{"withdrawn", {"1.0.1"}}, {"reportUrl", "https://cdn.example/r.gif?x=1"}}, none);
    const auto fields = hotshell::DecodeEntryRelease(
        {{"channels", {"qa"}}, {"rollout", {{"version", "1.0.2"}, {"share", 12.34}, {"salt", "r1"}, {"from", "1.0.1"}}}}, entry, none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(doc.withdrawn, std::vector<std::string>{"1.0.1"});
    ASSERT_TRUE(fields.rollout);
    EXPECT_EQ(fields.rollout->shareHundredths, 1234u);
    EXPECT_TRUE(hotshell::EntryServes(fields, "qa"));
    EXPECT_FALSE(hotshell::EntryServes(fields, "production"));
}

// ---- the report queue ----

TEST(Beacons, OnlyTheListedFieldsEncoded) {
    hotshell::BeaconFields f{"rolledback", "1.0.1", "1.0.2", "qa", "crash_load", 42, "1.0.0", 7};
    EXPECT_EQ(hotshell::BeaconQuery(f),
              "event=rolledback&version=1.0.1&previous=1.0.2&channel=qa&reason=crash_load&bucket=42&app=1.0.0&seq=7");
    f.version = "a&b=c d";
    const std::string q = hotshell::BeaconQuery(f);
    EXPECT_NE(q.find("version=a%26b%3Dc%20d"), std::string::npos) << q;
    EXPECT_TRUE(hotshell::IsBeaconQuery(q));
    EXPECT_EQ(hotshell::BeaconUrl("http://h/r.gif", "event=x"), "http://h/r.gif?event=x");
    EXPECT_EQ(hotshell::BeaconUrl("http://h/r.gif?k=1", "event=x"), "http://h/r.gif?k=1&event=x");
}

TEST(Beacons, TheQueueIsBoundedOldestFirstAndTakesBackOnlyItsOwn) {
    TempDir d;
    const std::string path = DataFolderLayout(d.str()).BeaconQueue();
    hotshell::BeaconQueue q;
    q.url = "http://127.0.0.1:1/r";
    for (int i = 0; i < 40; ++i) q.Push("event=e" + std::to_string(i));
    ASSERT_EQ(q.queries.size(), hotshell::kMaxQueuedBeacons);
    EXPECT_EQ(q.queries.front(), "event=e" + std::to_string(40 - hotshell::kMaxQueuedBeacons));
    ASSERT_TRUE(hotshell::WriteBeaconQueue(path, q));
    const auto back = hotshell::ReadBeaconQueue(path);
    EXPECT_EQ(back.url, q.url);
    EXPECT_EQ(back.queries, q.queries);

    // Planted: an address that is not one, reports that are not ours, a huge file, a link.
    d.Write("beacons.json", json{{"url", "file:///etc/passwd"},
                                 {"queued", {"event=ok", "event=x\r\nHost: y", "version=1", std::string(600, 'a'), 7}}}
                                .dump());
    const auto planted = hotshell::ReadBeaconQueue(path);
    EXPECT_EQ(planted.url, "");
    EXPECT_EQ(planted.queries, std::deque<std::string>{"event=ok"});
    d.Write("beacons.json", std::string(100000, '['));
    EXPECT_TRUE(hotshell::ReadBeaconQueue(path).queries.empty());
    fs::remove(path);
    TempDir outside;
    fs::create_symlink(outside.Write("q.json", json{{"url", "http://x/"}, {"queued", {"event=a"}}}.dump()), path);
    EXPECT_TRUE(hotshell::ReadBeaconQueue(path).queries.empty());
    EXPECT_FALSE(fs::exists(path)) << "a link stayed";
}

}  // namespace
