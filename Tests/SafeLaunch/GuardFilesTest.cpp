// What the guard finds in the data folder when it is not as the guard left it: damaged,
// missing, planted or left over. Every case ends in a folder the boot can run from.
#include <sys/stat.h>

#include <functional>

#include "Tests/SafeLaunch/GuardFixture.h"

using namespace launch_test;

namespace {
class GuardFilesTest : public GuardTest {
protected:
    std::string Record() const { return (folder.path() / "launch.json").string(); }
    // 1.0.1 ran well and was replaced by 1.0.2, whose launches never finished.
    void TwoFailedLaunchesOver101() {
        // The first start of 1.0.2 downloads it, the second finds it already named on disk. With
        // neither confirmed, the count reaches the fixture's limit of two, so the next Begin gives
        // 1.0.2 up.
        Start("1.0.1");
        guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
        Start("1.0.2");
        Start("1.0.2");
    }
};
}  // namespace

TEST_F(GuardFilesTest, ADamagedLaunchRecordIsRebuiltNeverFollowed) {
    testing_support::TempDir outside;
    const std::string outsideRecord = outside.Write("record.json", R"({"app":"1.0.0","bad":[{"version":"1.0.1"}]})").string();
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"not JSON", [&] { folder.Write("launch.json", "{\"app\":\"1.0"); }},
        {"not an object", [&] { folder.Write("launch.json", "[1,2]"); }},
        {"far too large", [&] { folder.Write("launch.json", std::string(200 * 1024, ' ') + "{}"); }},
        {"a link to a record elsewhere", [&] { fs::create_symlink(outsideRecord, Record()); }},
        {"a dangling link", [&] { fs::create_symlink(outside.str() + "/nothing", Record()); }},
        {"a folder", [&] { fs::create_directories(Record() + "/inner"); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(Record().c_str(), 0600), 0); }},
        {"fields of the wrong kinds",
         [&] { folder.Write("launch.json", R"({"app":7,"launching":[],"unconfirmed":"2","good":"1.0.1","bad":[3,{"version":{}}],"counts":[7]})"); }},
        {"counts that do not read",
         [&] { folder.Write("launch.json", R"({"app":"1.0.0","counts":"zz:1  0123456789abcdef 0123456789abcdefg:1 0123456789abcdef:x 0123456789abcdef!99999999999 \u0000"})"); }},
        {"versions with control characters",
         [&] { folder.Write("launch.json", "{\"launching\":\"1.0.1\\n\",\"unconfirmed\":5,\"bad\":[{\"version\":\"1.0.1\\u001b\"}]}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder.path());
        fs::create_directories(folder.path() / "table");
        c.plant();
        log.Clear();
        Boot b = Start("1.0.1");
        EXPECT_EQ(b.entered, "1.0.1");
        EXPECT_TRUE(b.downloaded);
        EXPECT_FALSE(guard->IsBad("1.0.1"));
        EXPECT_FALSE(fs::is_symlink(Record()));
        ASSERT_TRUE(fs::is_regular_file(Record()));
        ExpectRunnable(*guard);
        // The rebuilt record works: two failed launches still give the version up.
        Start("1.0.1");
        b = Start("1.0.1");
        EXPECT_TRUE(b.start.recovered);
        EXPECT_EQ(b.entered, "1.0.0");
    }
    EXPECT_EQ(testing_support::ReadFile(outsideRecord), R"({"app":"1.0.0","bad":[{"version":"1.0.1"}]})");
}

TEST_F(GuardFilesTest, CodeFilesThatCannotBeUsedAreReplacedByWhatRuns) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string entered;  // with the server naming the given-up 1.0.2
    } cases[] = {
        {"last-good copy intact", [] {}, "1.0.1"},
        {"last-good copy altered",
         [&] {
             auto bytes = testing_support::ReadBytes(folder.path() / "table/vantrel.lastgood.bytes");
             // One flipped bit inside the module bytes keeps the length and the trailer, so only
             // the signature check can notice the change.
             bytes[2] ^= 1;
             WriteFile((folder.path() / "table/vantrel.lastgood.bytes").string(), bytes);
         },
         "1.0.0"},
        {"last-good copy cut short",
         [&] { fs::resize_file(folder.path() / "table/vantrel.lastgood.bytes", 10); }, "1.0.0"},
        {"last-good copy gone", [&] { fs::remove(folder.path() / "table/vantrel.lastgood.bytes"); }, "1.0.0"},
        {"last-good copy replaced by a link to it",
         [&] {
             // The target is the intact, correctly signed module, so it is being a link that rules
             // the copy out, and the packaged code is entered.
             const auto real = folder.path() / "elsewhere.bytes";
             fs::rename(folder.path() / "table/vantrel.lastgood.bytes", real);
             fs::create_symlink(real, folder.path() / "table/vantrel.lastgood.bytes");
         },
         "1.0.0"},
        {"code-version file a link", [&] {
             // The last-good copy is untouched in this case, so recovery still reaches 1.0.1 and
             // must leave a plain version file where the link was.
             fs::remove(folder.path() / "desc.jpg");
             fs::create_symlink(folder.path() / "table/vantrel.bytes", folder.path() / "desc.jpg");
         }, "1.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder.path());
        fs::create_directories(folder.path() / "table");
        TwoFailedLaunchesOver101();
        // Without a verified copy to begin with, the cases expecting 1.0.0 would pass without
        // their damage having any effect.
        ASSERT_EQ(ReadDisk().lastGood, "1.0.1");
        c.damage();
        // The server still names the version being given up, so a download here would bring the
        // failing code straight back.
        const Boot b = Start("1.0.2");
        EXPECT_TRUE(b.start.recovered);
        EXPECT_EQ(b.entered, c.entered);
        EXPECT_FALSE(b.downloaded);
        ExpectRunnable(*guard);
        EXPECT_FALSE(fs::is_symlink(folder.path() / "table/vantrel.lastgood.bytes"));
        EXPECT_FALSE(fs::is_symlink(folder.path() / "desc.jpg"));
    }
}

TEST_F(GuardFilesTest, LeftoversGoAndAVersionFileNamingMissingCodeIsRebuilt) {
    Start("1.0.1");
    guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
    for (const char* name : {"launch.json.tmp-99-1", "desc.jpg.tmp-99-2", "table/vantrel.lastgood.bytes.tmp-99-3"})
        folder.Write(name, "left by a killed process");
    // The version file still names 1.0.1 and the record still holds its good launch; only the
    // module itself is gone.
    fs::remove(folder.path() / "table/vantrel.bytes");
    log.Clear();
    const Boot b = Start("1.0.1");
    for (const char* name : {"launch.json.tmp-99-1", "desc.jpg.tmp-99-2", "table/vantrel.lastgood.bytes.tmp-99-3"})
        EXPECT_FALSE(fs::exists(folder.path() / name)) << name;
    EXPECT_TRUE(log.Contains(
        "WARNING The code-version file names 1.0.1 but no kept module is there; starting from the packaged code 1.0.0"));
    EXPECT_TRUE(b.downloaded);  // fetched again, not a dead end
    EXPECT_EQ(b.entered, "1.0.1");
    ExpectRunnable(*guard);
}

// The cleaner and the layout agree: every temporary the layout names goes at the next start, as
// does every temporary the writers make from its names; the partial download kept to resume and
// its record stay.
TEST_F(GuardFilesTest, TheCleanerCoversEveryTemporaryTheLayoutNames) {
    Start("1.0.1");
    guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
    const hotshell::DataFolderLayout layout(folder.str());
    using L = hotshell::DataFolderLayout;
    std::vector<std::string> planted;
    for (const auto& t : layout.Temporaries()) planted.push_back(t.folder + "/" + t.prefix + "99-1");
    for (const auto& file : {layout.VersionFile(), layout.LaunchRecord(), layout.ConfigSequence(), layout.KeptModule(),
                             layout.LastGoodModule()})
        planted.push_back(file + L::kTemporaryMark + "99-2");
    planted.push_back(L::DownloadFor(layout.KeptModule()));
    planted.push_back(L::PartialRecordTempFor(layout.KeptModule()));
    planted.push_back(layout.LastGoodSwap());
    for (const auto& path : planted) ASSERT_TRUE(engine::files::WriteAllText(path, "left by a killed process")) << path;
    const std::vector<std::string> resumable = {L::PartialFor(layout.KeptModule()), L::PartialRecordFor(layout.KeptModule())};
    for (const auto& path : resumable) ASSERT_TRUE(engine::files::WriteAllText(path, "kept to resume")) << path;

    Start("1.0.1");
    for (const auto& path : planted) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : resumable) EXPECT_TRUE(fs::exists(path)) << path;
    ExpectRunnable(*guard);
}

// A new app install that carries newer code than the folder's download: that download is dropped,
// and when the server names the app's own version nothing is downloaded.
TEST_F(GuardFilesTest, ANewAppStartsFromItsOwnCode) {
    Start("1.0.1");
    guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
    // Settings reads this field whenever a guard is made, so the next Start behaves as the newly
    // installed app over the old folder.
    app = "1.1.0";
    log.Clear();
    const Boot b = Start("1.1.0");
    EXPECT_TRUE(b.start.appChanged);
    EXPECT_TRUE(log.Contains("INFO The app is now version 1.1.0 (was 1.0.0): code downloaded for the older app is dropped"));
    EXPECT_EQ(b.entered, "1.1.0");
    EXPECT_FALSE(b.downloaded);
    EXPECT_FALSE(fs::exists(folder.path() / "table/vantrel.bytes"));
    EXPECT_EQ(ReadDisk().named, "1.1.0");
    // The good launch recorded under the older app is forgotten along with its code.
    EXPECT_FALSE(guard->HadGoodLaunch("1.0.1"));
}

// Settings packaged with the app, through the guard: a window of 2 s and one failed launch.
TEST_F(GuardFilesTest, WindowAndCountComeFromTheSettings) {
    // This has to come before Settings is called, which copies the limit. The later starts build
    // their own settings with the same limit but the fixture's window of 10 s.
    maxFailures = 1;
    CLaunchGuard::Settings s = Settings();
    s.confirmSeconds = 2.0;
    guard = std::make_unique<CLaunchGuard>(s);
    guard->Begin();
    ASSERT_TRUE(guard->BeforeLaunch("1.0.0"));
    // 119 frames of 1/60 s make about 1.98 s, just short of the window.
    for (int f = 0; f < 119; ++f) guard->AdvanceFrame(1.0 / 60.0, false);
    EXPECT_TRUE(guard->LaunchPending());
    // The 120th frame brings the sum to 2 s only up to floating-point rounding, so a second one
    // takes it clearly past.
    guard->AdvanceFrame(1.0 / 60.0, false);
    guard->AdvanceFrame(1.0 / 60.0, false);
    EXPECT_FALSE(guard->LaunchPending());

    Start("1.0.1");  // dies once
    // Replacing the guard without a confirmation stands for the crash, and with a limit of one a
    // single such launch is enough.
    const Boot b = Start("1.0.1");
    EXPECT_TRUE(b.start.recovered);
    EXPECT_EQ(b.start.failures, 1);
    EXPECT_EQ(b.entered, "1.0.0");
}

// Versions come from the server; one that is not UTF-8 must not throw out of the boot road.
TEST_F(GuardFilesTest, AVersionThatIsNotUtf8IsRecordedWithoutThrowing) {
    // The guard is driven directly because Start would also build a module and a version file for
    // this name. The byte 0xff can never occur in UTF-8.
    NewProcess().Begin();
    EXPECT_NO_THROW(EXPECT_TRUE(guard->BeforeLaunch("1.0.\xff")));
    EXPECT_NO_THROW(guard->Confirm(CLaunchGuard::ConfirmedBy::Game));
    log.Clear();
    // A new guard over the same folder reads back what was recorded, and the absence of warnings
    // shows that it accepted the record.
    EXPECT_NO_THROW(NewProcess().Begin());
    EXPECT_TRUE(log.Texts(engine::LogLevel::Warning).empty());
}

// A folder left by the shell before failed launches were counted per version: its record (as
// that shell wrote it) is carried over, never taken for a damaged one.
TEST_F(GuardFilesTest, ARecordOfTheEarlierFormIsCarriedOver) {
    Start("1.0.1");
    guard->Confirm(CLaunchGuard::ConfirmedBy::Game);
    Start("1.0.3");  // died once
    folder.Write("launch.json",
                 R"({"app":"1.0.0","bad":[{"failures":2,"version":"1.0.2"}],"good":["1.0.1"],"launching":"1.0.3","unconfirmed":1})");
    log.Clear();
    Boot b = Start("1.0.3");
    for (const auto& text : log.Texts(engine::LogLevel::Warning)) EXPECT_EQ(text.find("damaged"), std::string::npos) << text;
    EXPECT_TRUE(log.Contains("INFO The last launch of code version 1.0.3 did not finish (1 of 2); trying it again"));
    EXPECT_EQ(b.entered, "1.0.3");
    EXPECT_FALSE(b.downloaded);
    EXPECT_TRUE(guard->IsBad("1.0.2"));
    EXPECT_EQ(guard->FailedLaunches("1.0.2"), 2);
    EXPECT_TRUE(guard->HadGoodLaunch("1.0.1"));
    EXPECT_EQ(guard->FailedLaunches("1.0.3"), 2);

    // The second failed launch of 1.0.3 gives it up, and the server's 1.0.2 stays refused.
    b = Start("1.0.2");
    EXPECT_TRUE(b.start.recovered);
    EXPECT_EQ(b.start.failedVersion, "1.0.3");
    EXPECT_EQ(b.entered, "1.0.1");
    EXPECT_FALSE(b.downloaded);
    EXPECT_TRUE(log.Contains(
        "ERROR The server names code version 1.0.2, which failed to start 2 times; entering the last good code 1.0.1 instead"));
}

// Far more given-up versions than the record once held by name: every one stays given up, in
// this process and the next, and none is downloaded again.
TEST_F(GuardFilesTest, EveryGivenUpVersionIsRemembered) {
    maxFailures = 1;
    constexpr int kVersions = 100;
    const auto name = [](int i) { return "3.0." + std::to_string(i); };
    for (int i = 0; i <= kVersions; ++i) Start(name(i % kVersions));  // each dies once; the last start gives the last up
    for (int i = 0; i < kVersions; ++i) {
        SCOPED_TRACE(name(i));
        ASSERT_TRUE(guard->IsBad(name(i)));
        const Boot b = Start(name(i));
        EXPECT_FALSE(b.downloaded);
        EXPECT_EQ(b.entered, "1.0.0");
    }
    EXPECT_FALSE(guard->IsBad("3.0.100"));
    // Compact: a short digest and a count each.
    EXPECT_LT(fs::file_size(Record()), 40u * kVersions);
}
