#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Engine/IO/Files.h"
#include "Tests/Support/TempDir.h"

using namespace engine;
using testing_support::ReadFile;
using testing_support::TempDir;

TEST(Files, DirectoryName) {
    // A trailing slash counts as a separator, so "/data/table/" gives "/data/table". Doubled
    // slashes are dropped together, and the root stays "/" instead of becoming empty.
    struct Case {
        std::string path, folder;
    } cases[] = {
        {"a/b/c.txt", "a/b"}, {"c.txt", ""}, {"/c.txt", "/"}, {"/data/table/", "/data/table"},
        {"a//b", "a"},        {"", ""},      {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(files::DirectoryName(c.path), c.folder) << c.path;
}

TEST(Files, TextIsWrittenWithoutByteOrderMarkAndReadBack) {
    TempDir dir;
    const std::string path = (dir / "desc.jpg").string();
    ASSERT_TRUE(files::WriteAllText(path, "1.0.7 版本"));
    EXPECT_EQ(ReadFile(path), "1.0.7 版本");  // the bytes exactly: no mark in front
    // The second text is shorter than the first, so bytes left from the old content would show up
    // behind the "2".
    ASSERT_TRUE(files::WriteAllText(path, "2"));
    EXPECT_EQ(files::ReadAllText(path), "2");  // truncated, not overwritten in place

    // Reading is more lenient than writing: a mark in front of the text is accepted and removed,
    // so a JSON parser does not meet it.
    dir.Write("bom.json", "\xEF\xBB\xBF{\"a\":1}");
    EXPECT_EQ(files::ReadAllText((dir / "bom.json").string()), "{\"a\":1}");

    const std::uint8_t bytes[] = {0, 1, 255};
    ASSERT_TRUE(files::WriteAllBytes((dir / "b.bin").string(), bytes, sizeof bytes));
    EXPECT_EQ(files::ReadAllBytes((dir / "b.bin").string()), (std::vector<std::uint8_t>{0, 1, 255}));
}

// Files whose size is known are read in one go; files that report no size (the kernel's own)
// are still read to their end.
TEST(Files, BytesOfEveryKindOfFileAreReadWhole) {
    TempDir dir;
    // The odd 17 bytes keep the size off any round buffer length, so a short last read is covered
    // too.
    std::vector<std::uint8_t> large(3 * 1024 * 1024 + 17);
    // i * 31 alone repeats every 256 bytes. The shifted term changes the pattern every 4096, so
    // byte 0 is 0 but byte 4096 is 1, and a block read twice or out of place is noticed.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
    ASSERT_TRUE(files::WriteAllBytes((dir / "large.bin").string(), large.data(), large.size()));
    EXPECT_EQ(files::ReadAllBytes((dir / "large.bin").string()), large);
    ASSERT_TRUE(files::WriteAllBytes((dir / "empty.bin").string(), "", 0));
    EXPECT_EQ(files::ReadAllBytes((dir / "empty.bin").string()), std::vector<std::uint8_t>{});
    const auto status = files::ReadAllText("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

TEST(Files, FailuresGiveTheirReason) {
    TempDir dir;
    const std::string missing = (dir / "nope/x.txt").string();
    std::string error;
    // The reason has to name the path, so that a log line is of use without further context.
    EXPECT_EQ(files::ReadAllText(missing, &error), std::nullopt);
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(files::WriteAllText(missing, "x", &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(files::ReadAllBytes(dir.str(), &error), std::nullopt);  // a folder is no file
    EXPECT_FALSE(error.empty());
}

TEST(Files, FoldersAndDeletion) {
    TempDir dir;
    const std::string nested = (dir / "p/table/deep").string();
    EXPECT_FALSE(files::DirectoryExists(nested));
    ASSERT_TRUE(files::CreateDirectory(nested));
    EXPECT_TRUE(files::CreateDirectory(nested));  // already there
    EXPECT_TRUE(files::DirectoryExists(nested));
    EXPECT_FALSE(files::FileExists(nested));

    const std::string file = dir.Write("p/f.bytes", "x").string();
    EXPECT_TRUE(files::FileExists(file));
    EXPECT_FALSE(files::DirectoryExists(file));
    std::string error;
    // The parent is a regular file, so no folder can be made beneath it.
    EXPECT_FALSE(files::CreateDirectory(file + "/sub", &error));
    EXPECT_FALSE(error.empty());

    EXPECT_TRUE(files::DeleteFile(file));
    EXPECT_FALSE(files::FileExists(file));
    EXPECT_TRUE(files::DeleteFile(file));  // gone already is fine
    // A missing file counts as deleted, but a folder is refused even when it is empty, as this one
    // is.
    EXPECT_FALSE(files::DeleteFile(nested, &error));
}

// Whatever stands at one of the shell's names goes, but never anything someone else put in a
// folder there: a folder goes only while it holds folders alone, and a link inside it counts as
// held (never followed, its target untouched).
TEST(Files, RemoveEntryTakesNoFolderWithSomethingInIt) {
    TempDir dir;
    TempDir outside;
    const auto target = outside.Write("victim.txt", "victim");
    const std::string at = (dir / "desc.jpg").string();
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool removed;
    } cases[] = {
        {"a file", [&] { dir.Write("desc.jpg", "1.0.0"); }, true},
        {"a link to a file outside", [&] { std::filesystem::create_symlink(target, at); }, true},
        {"a link to a folder outside", [&] { std::filesystem::create_directory_symlink(outside.path(), at); }, true},
        {"an empty folder", [&] { std::filesystem::create_directory(at); }, true},
        {"folders of folders",
         [&] {
             std::filesystem::create_directories(at + "/a/b/c");
             std::filesystem::create_directories(at + "/d");
         },
         true},
        {"a folder with a file deep in it",
         [&] {
             std::filesystem::create_directories(at + "/d");
             dir.Write("desc.jpg/a/b/photo.jpg", "p");
         },
         false},
        {"a folder with a link in it",
         [&] {
             std::filesystem::create_directories(at + "/a");
             std::filesystem::create_symlink(target, at + "/a/l");
         },
         false},
        {"folders nested past any the shell makes",
         [&] {
             std::string deep = at;
             for (int i = 0; i < 40; ++i) deep += "/n";
             std::filesystem::create_directories(deep);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(at);
        c.plant();
        std::vector<std::string> before;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) before.push_back(e.path().string());
        std::string error;
        EXPECT_EQ(files::RemoveEntry(at, &error), c.removed) << error;
        EXPECT_EQ(files::EntryExists(at), !c.removed);
        if (!c.removed) {
            EXPECT_NE(error.find("it is a folder with "), std::string::npos) << error;
            std::vector<std::string> after;
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) after.push_back(e.path().string());
            EXPECT_EQ(after, before);  // untouched, empty folders in it too
        }
        EXPECT_EQ(ReadFile(target), "victim");
    }
    EXPECT_TRUE(files::RemoveEntry((dir / "nothing-here").string()));
}

TEST(Files, AtomicReplaceLeavesOnlyTheTarget) {
    TempDir dir;
    const std::string path = dir.Write("table/desc.jpg", "old").string();
    ASSERT_TRUE(files::ReplaceAtomically(path, std::string_view("new version")));
    EXPECT_EQ(ReadFile(path), "new version");
    const std::uint8_t bytes[] = {9, 8};
    ASSERT_TRUE(files::ReplaceAtomically(path, bytes, sizeof bytes));
    EXPECT_EQ(ReadFile(path), "\x09\x08");
    // Lists the bare names in a folder, so a leftover temporary appears as an extra entry.
    auto entries = [&](const std::string& folder) {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(dir / folder)) names.push_back(e.path().filename());
        return names;
    };
    EXPECT_EQ(entries("table"), std::vector<std::string>{"desc.jpg"});  // no temporary left

    std::string error;
    EXPECT_FALSE(files::ReplaceAtomically((dir / "absent/desc.jpg").string(), std::string_view("x"), &error));
    EXPECT_FALSE(error.empty());
    // The missing parent folder must not be created as a side effect of the failed call.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));

    const std::string part = dir.Write("table/vantrel.bytes.part", "module").string();
    ASSERT_TRUE(files::MoveAtomically(part, (dir / "table/vantrel.bytes").string()));
    EXPECT_FALSE(files::FileExists(part));
    EXPECT_EQ(ReadFile(dir / "table/vantrel.bytes"), "module");
    // The first move took the part file away, so there is no source now. The existing target must
    // survive the attempt.
    EXPECT_FALSE(files::MoveAtomically(part, path, &error));
    EXPECT_EQ(ReadFile(path), "\x09\x08");
}

TEST(Files, LinkOverGivesASecondNameThatOutlivesTheFirst) {
    TempDir dir;
    const std::string kept = dir.Write("kept", "good code").string();
    const std::string last = dir.Write("last", "older code").string();
    // Both names now stand for the same file content, and what "last" held before is gone.
    ASSERT_TRUE(files::LinkOver(kept, last));
    // Replacing swaps a new file in under the name "kept" and leaves the old one to "last".
    // Writing in place would have changed both names.
    ASSERT_TRUE(files::ReplaceAtomically(kept, std::string_view("new code")));  // the download lands
    EXPECT_EQ(ReadFile(last), "good code");
    EXPECT_EQ(ReadFile(kept), "new code");

    std::filesystem::create_symlink(kept, (dir / "link").string());
    std::string error;
    // A symbolic link is refused as the source, although it leads to a regular file, and "last"
    // keeps what it had.
    EXPECT_FALSE(files::LinkOver((dir / "link").string(), last, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadFile(last), "good code");
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(Files, SmallTextIsReadOnlyFromASmallRegularFile) {
    TempDir dir;
    const std::string path = dir.Write("record", "{\"a\":1}").string();
    EXPECT_EQ(files::ReadSmallText(path, 64), "{\"a\":1}");
    // The text is 7 bytes long. Over the limit the result is empty, not the first 3 bytes.
    EXPECT_FALSE(files::ReadSmallText(path, 3));  // larger than its kind ever is
    std::filesystem::create_symlink(path, (dir / "link").string());
    EXPECT_FALSE(files::ReadSmallText((dir / "link").string(), 64));
    EXPECT_FALSE(files::ReadSmallText(dir.str(), 64));
}

TEST(Files, AFileBeneathAFolderIsOpenedThroughNoLinkAtAnyPart) {
    TempDir dir;
    namespace fs = std::filesystem;
    dir.Write("served/a/b.txt", "inside");
    dir.Write("outside/b.txt", "outside");
    fs::create_symlink("../outside", dir / "served/linked");
    fs::create_symlink("a/b.txt", dir / "served/alias.txt");
    fs::create_directories(dir / "served/a/folder");
    ASSERT_EQ(::mkfifo((dir / "served/pipe").c_str(), 0600), 0);
    const std::string served = (dir / "served").string();
    const int fd = files::OpenRegularFileBeneath(served, "a/b.txt");
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "inside");
    ::close(fd);
    for (const char* refused : {"linked/b.txt", "alias.txt", "a/folder", "pipe", "../outside/b.txt", "a/../a/b.txt",
                                "./a/b.txt", "a//b.txt", "", "a/", "/a/b.txt", "none.txt", "a/b.txt/c"}) {
        std::string error;
        EXPECT_LT(files::OpenRegularFileBeneath(served, refused, &error), 0) << refused;
        EXPECT_FALSE(error.empty()) << refused;
    }
}

TEST(Files, ARegularFileIsOpenedNeverThroughALinkAndNeverWaitingOnAPipe) {
    TempDir dir;
    namespace fs = std::filesystem;
    const std::string file = dir.Write("file", "bytes").string();
    fs::create_symlink(file, dir / "link");
    fs::create_symlink(dir / "none", dir / "dangling");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // no writer and no reader: a blocking open would hang
    struct Case {
        const char* name;
        files::OpenOptions how;
        bool opens, notRegular;
    } cases[] = {
        {"file", {}, true, false},
        {"link", {}, false, false},
        {"link", {.followLink = true}, true, false},
        {"dangling", {.flags = O_WRONLY | O_CREAT}, false, false},  // never creates what a link names
        {"folder", {}, false, true},
        {"pipe", {}, false, true},
        {"pipe", {.flags = O_WRONLY | O_CREAT | O_TRUNC}, false, false},
        {"pipe", {.flags = O_RDWR}, false, true},
        {"none", {}, false, false},
        {"new", {.flags = O_WRONLY | O_CREAT | O_EXCL, .mode = 0600}, true, false},
    };
    for (const auto& c : cases) {
        const auto opened = files::OpenRegularFile((dir / c.name).string(), c.how);
        EXPECT_EQ(bool(opened), c.opens) << c.name;
        EXPECT_EQ(opened.notRegular, c.notRegular) << c.name;
        EXPECT_EQ(opened.Errno() != 0, !c.opens) << c.name;
        if (opened) {
            EXPECT_TRUE(S_ISREG(opened.status.st_mode)) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "none"));
    EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // What moves files refuses the pipe too, at once.
    EXPECT_FALSE(files::MoveAtomically((dir / "pipe").string(), (dir / "moved").string()));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "pipe")));
}

TEST(Files, ADescriptorHasOneOwnerAndClosesOnce) {
    TempDir dir;
    const std::string path = dir.Write("file", "x").string();
    const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    int raw = -1;
    {
        UniqueFd a(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        raw = a.Get();
        ASSERT_TRUE(a);
        UniqueFd b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(b.Get(), raw);
        UniqueFd c(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const int other = c.Get();
        c = std::move(b);  // what c held is closed, raw moves on
        EXPECT_FALSE(isOpen(other));
        EXPECT_EQ(c.Get(), raw);
        EXPECT_TRUE(isOpen(raw));
        EXPECT_EQ(c.Close(), 0);
        EXPECT_FALSE(isOpen(raw));
        EXPECT_EQ(c.Close(), 0);  // twice is harmless
        c.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        raw = c.Get();
        const int kept = UniqueFd(c.Release()).Release();
        EXPECT_EQ(kept, raw);
        EXPECT_TRUE(isOpen(kept));  // given up, so not closed by either
        c.Reset(kept);
    }
    EXPECT_FALSE(isOpen(raw));
}
