// Links and folders planted in the data folder by a local user: the host, run as a child process,
// never writes through a link, never renames one into place, never removes a folder with something
// in it, and still boots into the served code where it can.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "Apps/hotshell/ExitStatus.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Hostile/HostRun.h"

namespace {

namespace fs = std::filesystem;
using hostile_test::RunHost;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TestModule;

class DataFolderLinkTest : public e2e_test::EndToEndTest {
protected:
    // Every file below `dir` with its contents (links listed as "-> target").
    static std::map<std::string, std::string> Snapshot(const fs::path& dir) {
        std::map<std::string, std::string> out;
        // The iterator does not descend into linked folders by default, so a link is listed as
        // itself and what lies behind it stays out of the snapshot.
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string rel = fs::relative(e.path(), dir).string();
            // The link test has to come first: is_regular_file follows links, so a link to a file
            // would otherwise be recorded with its target's contents.
            if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
            else if (e.is_regular_file()) out[rel] = ReadFile(e.path());
        }
        return out;
    }
};

TEST_F(DataFolderLinkTest, PlantedLinksAreRefusedAndTheBootStillEntersTheServedCode) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    const fs::path data = packed.DataDir();
    const fs::path outside = packed.root / "outside";

    // Each plant runs on an empty data folder and creates the table folder itself where it needs
    // one. The loop does not do it for them, because the last case must put a link under that very
    // name.
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"dangling link where the download goes",
         [&] {
             fs::create_directories(data / "table");
             fs::create_symlink(outside / "planted.so", data / "table/vantrel.bytes.download");
         }},
        {"link where the download goes, to a file outside",
         [&] {
             fs::create_directories(data / "table");
             // The target already has contents, so a download written through the link would show
             // as a changed file, not just as a new one.
             fs::create_symlink(outside / "victim.txt", data / "table/vantrel.bytes.download");
         }},
        {"link where the module goes",
         [&] {
             fs::create_directories(data / "table");
             fs::create_symlink(outside / "victim.txt", data / "table/vantrel.bytes");
         }},
        {"link where the code-version file goes, naming the served version",
         [&] { fs::create_symlink(outside / "version.txt", data / "desc.jpg"); }},
        {"dangling link where the code-version file goes",
         [&] { fs::create_symlink(outside / "absent-version", data / "desc.jpg"); }},
        {"the module folder is a link to a folder outside",
         [&] { fs::create_directory_symlink(outside / "table", data / "table"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link and not what it points to. Both folders are rebuilt for each
        // case, so no module or version file kept by the previous boot can help this one pass.
        fs::remove_all(data);
        fs::remove_all(outside);
        fs::create_directories(data);
        fs::create_directories(outside / "table");
        std::ofstream(outside / "victim.txt") << "victim";
        std::ofstream(outside / "version.txt") << "1.0.1";
        c.plant();
        // Taken after planting and before the host runs, so any difference found later was made by
        // the host.
        const auto before = Snapshot(outside);

        std::string out;
        EXPECT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", data.string(), "--retry", "never",
                                           "--frames", "1800"},
                             &out),
                  0)
            << out;
        EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
        EXPECT_EQ(Snapshot(outside), before);  // nothing written, created or removed out there
        // In the last case the link itself has to be gone, with a real folder in its place. For
        // the module, both checks below are needed, since is_regular_file alone would also accept
        // a link to a file.
        EXPECT_FALSE(fs::is_symlink(data / "table"));
        EXPECT_FALSE(fs::is_symlink(data / "table/vantrel.bytes"));
        EXPECT_TRUE(fs::is_regular_file(data / "table/vantrel.bytes"));
        EXPECT_FALSE(fs::is_symlink(data / "desc.jpg"));
        EXPECT_EQ(ReadFile(data / "desc.jpg"), "1.0.1");
        // symlink_status looks at the link itself. Plain exists follows it and would report a
        // dangling link left behind as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / "table/vantrel.bytes.download")));
    }
}

TEST_F(DataFolderLinkTest, ALinkRenamedOverTheKeptModuleIsNotLoadedAndTheModuleIsFetchedAgain) {
    // The kept module is current; a local user swaps it for a link to a genuine older copy.
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    const fs::path data = packed.DataDir();
    std::string out;
    // This first boot downloads 1.0.1 and leaves it in the data folder as the kept module.
    ASSERT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", data.string(), "--retry", "never", "--frames", "1800"}, &out), 0)
        << out;
    const fs::path elsewhere = packed.root / "kept-copy.bytes";
    // The very bytes the host saved are moved away and linked back, so only the link, and not the
    // contents, can be the reason for refusing them.
    fs::rename(data / "table/vantrel.bytes", elsewhere);
    fs::create_symlink(elsewhere, data / "table/vantrel.bytes");
    // The first boot has fetched the module already, so the second fetch is shown by the count
    // rising above this value.
    const int fetchesBefore = server.RequestCount(packed.ModulePath("1.0.1"));

    out.clear();
    ASSERT_EQ(RunProgram(HS_HOST_EXE, {"--app", packed.AppDir(), "--data", data.string(), "--retry", "never", "--frames", "1800"}, &out), 0)
        << out;
    EXPECT_NE(out.find("Refused a link in the data folder"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
    EXPECT_GT(server.RequestCount(packed.ModulePath("1.0.1")), fetchesBefore);
    // Without symlink_status this would follow a link still in place and pass on the copy
    // elsewhere.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "table/vantrel.bytes")));
    // Replacing the link must not remove or move the file it pointed to.
    EXPECT_TRUE(fs::is_regular_file(elsewhere));
}

// A folder where the code-version file belongs is the user's, not the shell's: it stays with
// everything in it, and the boot ends as for any code-version file that cannot be written (the
// error in the log, no panel, the "not entered" status), at every start until it is moved away.
TEST_F(DataFolderLinkTest, AFolderWhereTheCodeVersionFileBelongsStaysAndEndsTheBoot) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    const fs::path data = packed.DataDir();
    const fs::path folder = data / "desc.jpg";
    fs::create_directories(folder / "album/empty");
    std::ofstream(folder / "album/photo.jpg") << "a photo";
    std::ofstream(folder / "notes.txt") << "notes";
    const auto before = Snapshot(folder);

    std::string out;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        EXPECT_EQ(RunHost(packed, out), kExitNotEntered) << out;
        EXPECT_EQ(e2e_test::CountLines(out, "ERROR Cannot write " + folder.string() + ": "), 1) << out;
        EXPECT_NE(out.find("hotshell: the boot ended without entering the game: the data folder cannot be written"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("\n!! "), std::string::npos) << out;  // no panel
        EXPECT_EQ(out.find("entered module"), std::string::npos) << out;
        EXPECT_EQ(Snapshot(folder), before);
        EXPECT_TRUE(fs::is_directory(folder / "album/empty"));
    }
    EXPECT_EQ(server.RequestCount(packed.ModulePath("1.0.1")), 0);

    // Moved away, the next start is a first start.
    fs::rename(folder, packed.root / "desc.jpg.moved");
    EXPECT_EQ(RunHost(packed, out), kExitEntered) << out;
    EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(folder), "1.0.1");
}

// Nowhere in the data folder does the shell remove a folder with a file in it: not where its
// bookkeeping, its module, its last good copy or its downloads go. A folder that holds no file
// (only folders) loses nothing and goes, so that the file can be written there.
TEST_F(DataFolderLinkTest, NoFolderWithAFileInItIsRemoved) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    packed.ServeConfig("1.0.0", "1.0.1");
    const fs::path data = packed.DataDir();
    struct Case {
        const char* name;
        int status;
    } cases[] = {
        {"launch.json", kExitEntered},
        {"config.seq", kExitEntered},
        {"table/vantrel.bytes", kExitNotEntered},
        {"table/vantrel.lastgood.bytes", kExitEntered},
        {"table/vantrel.bytes.download", kExitNotEntered},
        {"table/vantrel.bytes.partial", kExitNotEntered},
        {"table/vantrel.bytes.partial.json", kExitEntered},
        {"desc.jpg.tmp-1-1", kExitEntered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::create_directories(data / c.name / "inner");
        std::ofstream(data / c.name / "inner/keep.txt") << "keep";
        std::string out;
        EXPECT_EQ(RunHost(packed, out), c.status) << out;
        EXPECT_EQ(ReadFile(data / c.name / "inner/keep.txt"), "keep");
    }
    for (const char* name : {"desc.jpg", "launch.json", "config.seq", "table/vantrel.bytes.download"}) {
        SCOPED_TRACE(std::string("only folders in ") + name);
        fs::remove_all(data);
        fs::create_directories(data / name / "a/b");
        fs::create_directories(data / name / "c");
        std::string out;
        EXPECT_EQ(RunHost(packed, out), kExitEntered) << out;
        EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
        EXPECT_FALSE(fs::is_directory(data / name));
    }
}

}  // namespace
