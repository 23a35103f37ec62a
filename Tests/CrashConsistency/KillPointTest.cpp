// Kills the host with SIGKILL at points spread over a module download and the file steps that
// follow, then boots again against the same persistent folder. Points are chosen from outside:
// the size of the partial download during a slowed transfer, or a file event seen through
// inotify. A kill mid-transfer leaves a part the next boot resumes, asking only for the rest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "Tests/CrashConsistency/CrashFixture.h"
#include "Tests/Hostile/HostRun.h"

extern char** environ;

using namespace crash_test;
using testing_support::TestModule;

namespace {

// A file event: `name` is a file name, or a prefix when it ends in '*'.
struct FileEvent {
    std::string name;
    std::uint32_t mask;
};

struct KillPoint {
    std::string name;
    long bytes = -1;               // once the partial download holds at least this many bytes
    std::vector<FileEvent> events;  // and once these events have been seen, in this order
    int delayUs = 0;                // and this long after
    int sigStallMs = 0;             // the signature answers this late
};

bool Matches(const FileEvent& want, const inotify_event& ev) {
    if (!(ev.mask & want.mask) || ev.len == 0) return false;
    const std::string name = ev.name;
    if (!want.name.empty() && want.name.back() == '*')
        return name.rfind(want.name.substr(0, want.name.size() - 1), 0) == 0;
    return name == want.name;
}

pid_t SpawnHost(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(HS_HOST_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, HS_HOST_EXE, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The three outcomes a kill may leave, as far as the code is concerned.
enum class Left { Previous, New, CutOffVersionWrite };

class KillPointTest : public CrashTest, public ::testing::WithParamInterface<bool> {
protected:
    // Without a previous download the packaged 1.0.0 is the code in use; with one, the app ships
    // other code and a downloaded 1.0.0 is kept in the persistent folder.
    bool PreviousDownload() const { return GetParam(); }
    std::string AppVersion() const { return PreviousDownload() ? "0.9.0" : "1.0.0"; }

    void SetUp() override {
        packed.PackApp(AppVersion(), TestModule(PreviousDownload() ? "good" : "v1_0_0"));
        packed.PackContent("1.0.0", TestModule("v1_0_0"));
        // A module large enough that the transfer, slowed per 64 KiB piece, has many points to
        // stop at; the code loader ignores bytes past the module's own contents.
        auto big = Bytes(TestModule("v1_0_1"));
        for (std::size_t i = 0; i < (1u << 20); ++i) big.push_back(static_cast<std::uint8_t>(i * 131 + 7));
        WriteBytes(packed.root / "big_v1_0_1.so", big);
        packed.PackContent("1.0.1", (packed.root / "big_v1_0_1.so").string());
        mModuleBody = testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes");
        ServeModule(-1);

        fs::create_directories(packed.DataDir() + "/table");
        if (PreviousDownload()) {
            packed.ServeConfig(AppVersion(), "1.0.0");
            Boot();
            ASSERT_TRUE(log.Contains("INFO entered module 1.0.0"));
        }
        SaveStartState();
        packed.ServeConfig(AppVersion(), "1.0.1");
    }

    // The module, slowed per 64 KiB piece, with a validator to resume against; the first answer
    // cut after `cutAfter` bytes when that is not negative.
    void ServeModule(long cutAfter) {
        testing_support::LoopbackServer::Reply slow;
        slow.body = mModuleBody;
        slow.chunkDelayMs = 4;
        slow.etag = "\"m101\"";
        slow.cutAfter = cutAfter;
        slow.cutAnswers = 1;
        server.Serve(packed.ModulePath("1.0.1"), slow);
    }

    // The folder every point starts from: the state before the update, with the part of the
    // module an earlier cut-off attempt kept when the test resumes one.
    fs::path StartState() const { return packed.root / "start"; }
    void SaveStartState() {
        fs::remove_all(StartState());
        fs::copy(packed.DataDir(), StartState(), fs::copy_options::recursive);
    }
    void FreshDataFolder() {
        fs::remove_all(packed.DataDir());
        if (fs::exists(StartState())) fs::copy(StartState(), packed.DataDir(), fs::copy_options::recursive);
        fs::create_directories(packed.DataDir() + "/table");
    }

    std::string PartialFile() const { return ModuleFile() + ".partial"; }
    std::string PartialRecordFile() const { return ModuleFile() + ".partial.json"; }

    std::vector<KillPoint> Points() const {
        std::vector<KillPoint> points;
        if (!PreviousDownload() && mHeldAtStart == 0)  // the first start writes the version file before anything else
            points.push_back({"version file first written", -1, {{"desc.jpg", IN_MOVED_TO}}});
        if (mPatched) {
            points.push_back({"temporary file created", -1, {{"vantrel.bytes.download", IN_CREATE}}});
        } else {
            if (mHeldAtStart == 0) points.push_back({"partial file created", -1, {{"vantrel.bytes.partial", IN_CREATE}}});
            points.push_back({"answer recorded", -1, {{"vantrel.bytes.partial.json", IN_MOVED_TO}}});
        }
        const long size = static_cast<long>(mModuleBody.size());
        for (long piece = 0; piece * 65536 < size; piece += 1)
            if (piece * 65536 + 1 > mHeldAtStart)
                points.push_back({"transfer at byte " + std::to_string(piece * 65536 + 1), piece * 65536 + 1, {}});
        // Past the record for sure: this kill must be resumed.
        points.push_back({"answer recorded, transfer at 3/4", size * 3 / 4, {{"vantrel.bytes.partial.json", IN_MOVED_TO}}});
        points.push_back({"transfer at its last byte", size - 1, {}});
        points.push_back({"transfer complete, signature pending", size, {}, 20000, 400});
        // The patch closes the module it wrote, a download renames its partial file; then the
        // trailer is appended.
        const FileEvent closed{"vantrel.bytes.download", IN_CLOSE_WRITE};
        const FileEvent written = mPatched ? closed : FileEvent{"vantrel.bytes.download", IN_MOVED_TO};
        const FileEvent appending{"vantrel.bytes.download", IN_MODIFY};
        points.push_back({"trailer being appended", -1, {written, appending}});
        points.push_back({"trailer appended", -1, {written, closed}});
        for (int us : {0, 100, 1000})
            points.push_back({"module renamed +" + std::to_string(us) + "us", -1, {{"vantrel.bytes", IN_MOVED_TO}}, us});
        const FileEvent renamed{"vantrel.bytes", IN_MOVED_TO};
        points.push_back({"version temporary created", -1, {renamed, {"desc.jpg.tmp-*", IN_CREATE}}});
        points.push_back({"version temporary written", -1, {renamed, {"desc.jpg.tmp-*", IN_CLOSE_WRITE}}});
        points.push_back({"version file replaced", -1, {renamed, {"desc.jpg", IN_MOVED_TO}}});
        return points;
    }

    // Runs the host until the point and kills it there; false when the point never came.
    bool RunAndKill(const KillPoint& point) {
        testing_support::LoopbackServer::Reply sig;
        sig.body = testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes.sig");
        sig.stallMs = point.sigStallMs;
        server.Serve(packed.ModulePath("1.0.1") + ".sig", sig);

        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const std::uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;
        inotify_add_watch(watch, packed.DataDir().c_str(), mask);
        inotify_add_watch(watch, (packed.DataDir() + "/table").c_str(), mask);
        const pid_t pid = SpawnHost({"--app", packed.AppDir(), "--data", packed.DataDir(), "--retry", "never",
                                     "--log", (packed.root / "host.log").string()});
        if (pid < 0) return false;

        std::size_t next = 0;
        bool reached = false;
        // Once the finished partial file is renamed, every byte point has passed: a slow look
        // at the size may have missed the moment.
        bool transferDone = false;
        const FileEvent finished{"vantrel.bytes.download", IN_MOVED_TO};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        alignas(inotify_event) char buf[16384];
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            pollfd p{watch, POLLIN, 0};
            ::poll(&p, 1, 1);
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t at = 0; n > 0 && at < n && !reached;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (next < point.events.size() && Matches(point.events[next], *ev) && ++next == point.events.size())
                    reached = point.bytes < 0;  // else the size decides, below
                transferDone = transferDone || Matches(finished, *ev);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
            struct stat st {};
            if (point.bytes >= 0 && next == point.events.size() &&
                (transferDone || (::stat(PartialFile().c_str(), &st) == 0 && st.st_size >= point.bytes))) {
                reached = true;
                if (point.delayUs > 0) ::usleep(static_cast<useconds_t>(point.delayUs));
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ::close(watch);
                return false;
            }
        }
        if (reached && point.bytes < 0 && point.delayUs > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(point.delayUs);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(watch);
        return reached;
    }

    // What a kill may leave: the previous code with its version, or the new verified module with
    // its version, or the new verified module beside the previous version (the process died
    // between the rename and the version file). Never an unverified module, never a version that
    // names a module which is not there.
    std::optional<Left> Classify(const DiskState& s) const {
        const std::string previous = PreviousDownload() ? "1.0.0" : AppVersion();
        if (!s.modulePresent) {
            if (PreviousDownload()) return std::nullopt;
            if (!s.version || *s.version == AppVersion()) return Left::Previous;
            return std::nullopt;
        }
        if (!s.verifiedVersion || !s.version) return std::nullopt;
        if (*s.verifiedVersion == "1.0.1")
            return *s.version == "1.0.1" ? std::optional(Left::New)
                   : *s.version == previous ? std::optional(Left::CutOffVersionWrite) : std::nullopt;
        if (*s.verifiedVersion == previous && *s.version == previous) return Left::Previous;
        return std::nullopt;
    }

    // Runs every point in turn, each followed by a boot that must enter verified 1.0.1.
    void RunEveryPoint();

    std::string mModuleBody;
    bool mPatched = false;  // 1.0.1 comes with a patch from 1.0.0
    long mHeldAtStart = 0;  // bytes of 1.0.1 an earlier attempt kept
};

// The same update resumed: an earlier attempt was cut off at 40% and kept its part, and the kills
// come while the rest arrives.
class ResumedKillPointTest : public KillPointTest {
protected:
    void SetUp() override {
        KillPointTest::SetUp();
        if (HasFatalFailure()) return;
        FreshDataFolder();
        const long cut = static_cast<long>(mModuleBody.size() * 2 / 5);
        ServeModule(cut);
        std::string out;
        ASSERT_NE(hostile_test::RunHost(packed, out), 0) << out;
        ASSERT_EQ(fs::file_size(PartialFile()), static_cast<std::uintmax_t>(cut)) << out;
        ASSERT_TRUE(fs::exists(PartialRecordFile())) << out;
        SaveStartState();
        mHeldAtStart = cut;
        ServeModule(-1);
    }
};

// The same update built from a patch against the 1.0.0 module held (packaged, or kept): the
// temporary file now fills with the patched module, and every kill must still leave verified
// code and a version file that names it.
class PatchKillPointTest : public KillPointTest {
protected:
    void SetUp() override {
        KillPointTest::SetUp();
        if (HasFatalFailure()) return;
        packed.PackContentWithPatches("1.0.1", (packed.root / "big_v1_0_1.so").string(), {{TestModule("v1_0_0"), "1.0.0"}});
        mPatched = true;
    }
};

TEST_P(KillPointTest, EveryKillLeavesVerifiedCodeAndAVersionFileThatNamesIt) { RunEveryPoint(); }
TEST_P(PatchKillPointTest, EveryKillDuringAPatchLeavesVerifiedCodeAndAVersionFileThatNamesIt) { RunEveryPoint(); }
TEST_P(ResumedKillPointTest, EveryKillDuringAResumedDownloadLeavesVerifiedCodeAndAVersionFileThatNamesIt) {
    RunEveryPoint();
}

void KillPointTest::RunEveryPoint() {
    auto points = Points();
    // A patched module fills its file in a millisecond or two, too fast to catch at a size from
    // outside: only the file events mark points then.
    if (mPatched) std::erase_if(points, [](const KillPoint& p) { return p.bytes >= 0; });
    int survived = 0, cutOff = 0, committed = 0, resumed = 0;
    const auto failures = [] { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        const int failuresBefore = failures();
        FreshDataFolder();
        ASSERT_TRUE(RunAndKill(point)) << "the host never reached the point; its log:\n"
                                       << testing_support::ReadFile(packed.root / "host.log");

        const DiskState disk = ReadDisk();
        const auto left = Classify(disk);
        ASSERT_TRUE(left) << "version file " << disk.version.value_or("(none)") << ", module "
                          << (disk.modulePresent ? disk.verifiedVersion.value_or("(unverified)") : "(none)");
        if (*left == Left::CutOffVersionWrite) ++cutOff;
        if (*left != Left::Previous) ++committed;
        // A part recorded before the kill is resumed: the next boot asks for the rest only (all
        // of it held still asks for the last byte). Once the answer was recorded, the kill must
        // have left one, the bytes that reached the file at least as many as the point's.
        std::optional<long> resumeFrom;
        if (fs::exists(PartialRecordFile()) && fs::exists(PartialFile()) && fs::file_size(PartialFile()) > 0)
            resumeFrom = std::min<long>(static_cast<long>(fs::file_size(PartialFile())),
                                        static_cast<long>(mModuleBody.size()) - 1);
        const bool midTransfer = point.bytes >= 0 && point.bytes < static_cast<long>(mModuleBody.size());
        // (A kill that came only after the transfer had finished leaves no partial file.)
        const bool mustResume = !mPatched && midTransfer && (mHeldAtStart > 0 || !point.events.empty()) &&
                                fs::exists(PartialFile());
        if (mustResume) {
            ASSERT_TRUE(resumeFrom) << "no partial download with its record";
            EXPECT_GE(*resumeFrom, std::min<long>(point.bytes, static_cast<long>(mModuleBody.size()) - 1));
        }

        // The next start, with the server still offering 1.0.1, enters verified code; an update
        // that had reached its rename is not downloaded again.
        Restart();
        const int downloadsBefore = server.RequestCount(packed.ModulePath("1.0.1"));
        Boot();
        ASSERT_TRUE(CDLLHotFixManager::EntryCalled());
        EXPECT_TRUE(log.Contains("INFO entered module 1.0.1"));
        for (const auto& text : log.Texts(engine::LogLevel::Error)) EXPECT_EQ(text.rfind("本地代码校验失败", 0), std::string::npos);
        // A patched update that had not reached its rename is patched again, not downloaded.
        EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")) - downloadsBefore,
                  *left == Left::Previous && !mPatched ? 1 : 0);
        if (*left == Left::Previous && !mPatched) {
            const auto headers = server.LastHeaders(packed.ModulePath("1.0.1"));
            const std::string range = headers.count("range") ? headers.at("range") : "";
            EXPECT_EQ(range, resumeFrom ? "bytes=" + std::to_string(*resumeFrom) + "-" : "");
            if (resumeFrom) ++resumed;
        }
        if (mPatched && *left == Left::Previous) {
            const auto lines = log.Lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind("INFO Built code version 1.0.1 from 1.0.0 with a patch", 0) == 0;
            }));
        }
        const DiskState after = ReadDisk();
        EXPECT_EQ(after.version, "1.0.1");
        EXPECT_EQ(after.verifiedVersion, "1.0.1");
        EXPECT_FALSE(fs::exists(PartialFile()));
        EXPECT_FALSE(fs::exists(PartialRecordFile()));
        if (failures() == failuresBefore) ++survived;
        Restart();
    }
    std::cout << "[ kill points ] " << (PreviousDownload() ? "over a kept download" : "first update")
              << (mPatched ? " by patch" : "") << (mHeldAtStart > 0 ? " resumed" : "") << ": " << points.size()
              << " run, " << survived << " survived; " << committed << " had reached the rename, " << cutOff
              << " of them before the version file; " << resumed << " resumed after the kill\n";
}

INSTANTIATE_TEST_SUITE_P(Updates, KillPointTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverAKeptDownload" : "FirstUpdate"; });
INSTANTIATE_TEST_SUITE_P(Updates, PatchKillPointTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverAKeptDownload" : "FirstUpdate"; });
INSTANTIATE_TEST_SUITE_P(Updates, ResumedKillPointTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverAKeptDownload" : "FirstUpdate"; });

}  // namespace
