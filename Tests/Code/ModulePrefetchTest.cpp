#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Code/ModulePrefetch.h"
#include "Engine/IO/Digest.h"
#include "Tests/Support/MemoryFiles.h"
#include "Tests/Support/TempDir.h"

using engine::code::ModulePrefetch;
using testing_support::ReadFile;
namespace fs = std::filesystem;

namespace {

std::string Content(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// One write call: the file never holds a mix of old and new bytes between two writes of ours.
void WriteInPlace(const fs::path& p, const std::string& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string Taken(std::optional<engine::code::ModuleImage>& image) {
    const auto bytes = image->Bytes();
    return {bytes.begin(), bytes.end()};
}

engine::Sha256Digest DigestOfText(std::string_view text) { return engine::Sha256::Of(text.data(), text.size()); }

// Changes time stamps have a coarse grain: a file last changed this long ago shows any change
// made now, as a real module file (packaged or downloaded at an earlier start) does.
void PastTimestampGrain() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// Whatever happens to the file once it has been copied, the copy is taken only while the file at
// the path is the very one copied; the reader then stages the file as it is now.
TEST(ModulePrefetchTest, TheCopyIsTakenOnlyWhileTheFileIsTheOneCopied) {
    const std::string bytes = Content(256 * 1024, 'a');
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const testing_support::TempDir&)> change;
        bool taken;
    } cases[] = {
        {"left alone", [](const fs::path&, const testing_support::TempDir&) {}, true},
        {"replaced by another file with the same bytes",
         [&](const fs::path& p, const testing_support::TempDir& dir) { fs::rename(dir.Write("new", bytes), p); }, false},
        {"written in place, same size", [&](const fs::path& p, const testing_support::TempDir&) { WriteInPlace(p, Content(bytes.size(), 'b')); }, false},
        {"written in place, modification time put back",
         [&](const fs::path& p, const testing_support::TempDir&) {
             struct stat st {};
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             WriteInPlace(p, Content(bytes.size(), 'c'));
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         false},
        {"cut short", [](const fs::path& p, const testing_support::TempDir&) { fs::resize_file(p, 1000); }, false},
        {"replaced by a link to a copy",
         [&](const fs::path& p, const testing_support::TempDir& dir) {
             const auto copy = dir.Write("copy", bytes);
             fs::remove(p);
             fs::create_symlink(copy, p);
         },
         false},
        {"replaced by a pipe",
         [](const fs::path& p, const testing_support::TempDir&) {
             fs::remove(p);
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         false},
        {"removed", [](const fs::path& p, const testing_support::TempDir&) { fs::remove(p); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const auto path = dir.Write("table/vantrel.bytes", bytes);
        PastTimestampGrain();
        ModulePrefetch prefetch(path.string());
        ASSERT_TRUE(testing_support::WaitForModuleCopy(bytes.size()));
        c.change(path, dir);
        std::string why;
        auto image = prefetch.Take(&why);
        EXPECT_EQ(image.has_value(), c.taken) << why;
        if (image) {
            EXPECT_EQ(Taken(image), bytes);
        } else {
            EXPECT_NE(why.find(path.string()), std::string::npos) << why;
        }
        EXPECT_FALSE(prefetch.Take()) << "a copy is taken once";
    }
}

TEST(ModulePrefetchTest, WhatIsNotARegularFileIsNeverCopied) {
    testing_support::TempDir dir;
    const auto target = dir.Write("real.bytes", "module bytes");
    fs::create_symlink(target, dir / "link.bytes");
    ASSERT_EQ(::mkfifo((dir / "pipe.bytes").c_str(), 0600), 0);  // no writer: an open that waited would hang
    fs::create_directory(dir / "folder.bytes");
    for (const char* name : {"link.bytes", "pipe.bytes", "folder.bytes", "missing.bytes"}) {
        SCOPED_TRACE(name);
        ModulePrefetch prefetch((dir / name).string());
        std::string why;
        EXPECT_FALSE(prefetch.Take(&why));
        EXPECT_NE(why.find(name), std::string::npos) << why;
    }
    EXPECT_EQ(testing_support::ModuleMemoryFiles(), 0);
}

// A file over the size it is allowed is refused on its length: nothing of it is copied.
TEST(ModulePrefetchTest, AFileOverItsLimitIsNeverCopied) {
    testing_support::TempDir dir;
    const auto path = dir.Write("long.bytes", "");
    fs::resize_file(path, std::uint64_t(1) << 40);  // sparse: a terabyte of nothing
    ModulePrefetch prefetch(path.string(), {}, std::uint64_t(1) << 20);
    std::string why;
    EXPECT_FALSE(prefetch.Take(&why));
    EXPECT_NE(why.find("over 1048576 bytes"), std::string::npos) << why;
    EXPECT_EQ(testing_support::ModuleMemoryFiles(), 0);
    // At the limit it is copied.
    fs::resize_file(path, std::uint64_t(1) << 20);
    ModulePrefetch atLimit(path.string(), {}, std::uint64_t(1) << 20);
    const auto image = atLimit.Take(&why);
    ASSERT_TRUE(image) << why;
    EXPECT_EQ(image->size(), std::size_t(1) << 20);
}

// A copy that is dropped, finished or not, takes its memory file with it at once; so does one
// hashed as it is copied, whose hash maps the memory file.
TEST(ModulePrefetchTest, ADroppedCopyHoldsNoMemory) {
    testing_support::TempDir dir;
    const std::string big(64u << 20, 'x');
    const auto path = dir.Write("big.bytes", big);
    const int before = testing_support::ModuleMemoryFiles();
    const int mappedBefore = testing_support::ModuleMemoryMappings();
    for (int round = 0; round < 6; ++round) {
        const auto digest = round < 3 ? std::nullopt : std::optional<std::uint64_t>(big.size());
        auto prefetch = std::make_unique<ModulePrefetch>(path.string(), digest);
        if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // mid-copy
        if (round % 3 == 2) {
            ASSERT_TRUE(testing_support::WaitForModuleCopy(big.size()));
        }
        prefetch.reset();
        EXPECT_EQ(testing_support::ModuleMemoryFiles(), before) << "round " << round;
        EXPECT_EQ(testing_support::ModuleMemoryMappings(), mappedBefore) << "round " << round;
    }
}

// Replacements racing the copy at random moments: whatever is taken is the file as it is at the
// path when it is taken, never bytes of a file that has gone.
TEST(ModulePrefetchTest, ACopyRacingReplacementsNeverGivesBytesOfAFileThatWent) {
    std::mt19937 random(20261224);
    testing_support::TempDir dir;
    constexpr int kRounds = 60;
    std::vector<fs::path> paths;
    for (int i = 0; i < kRounds; ++i)
        paths.push_back(dir.Write(std::string("m").append(std::to_string(i)).append(".bytes"), Content(64 * 1024 + i, 'a')));
    PastTimestampGrain();
    int taken = 0;
    for (int i = 0; i < kRounds; ++i) {
        const auto& path = paths[i];
        ModulePrefetch prefetch(path.string());
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        switch (random() % 4) {
            case 0: break;
            case 1: fs::rename(dir.Write(std::string("n").append(std::to_string(i)), Content(64 * 1024 + i, 'z')), path); break;
            case 2: fs::remove(path); break;
            case 3: fs::resize_file(path, 100); break;
        }
        auto image = prefetch.Take();
        if (!image) continue;
        ++taken;
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << "round " << i;
        EXPECT_EQ(Taken(image), ReadFile(path)) << "round " << i;
    }
    EXPECT_GT(taken, 0);
}

// The digest taken while the file is copied is of the copy's first bytes, exactly as many as
// asked for, and it goes the moment a change to the image reaches them: whoever checks the image
// by it checks the bytes the loader will be given.
TEST(ModulePrefetchTest, TheDigestTakenWhileCopyingIsOfTheBytesCopied) {
    const std::string bytes = Content((9u << 20) + 4321, 'd');  // more than two pieces of the copy
    const std::uint64_t part = (5u << 20) + 17;                   // as a module before its trailer
    const std::uint8_t byte[1] = {0x5a};
    using Image = engine::code::ModuleImage;
    struct Case {
        const char* name;
        std::uint64_t prefix;
        std::function<void(Image&)> change;
        bool digest;  // still given after the change
    } cases[] = {
        {"a part across pieces", part, {}, true},
        {"the whole file", bytes.size(), {}, true},
        {"no bytes", 0, {}, true},
        {"one byte more than the file", bytes.size() + 1, {}, false},
        {"cut to the part (the trailer off)", part, [&](Image& i) { ASSERT_TRUE(i.Truncate(part)); }, true},
        {"cut into the part", part, [&](Image& i) { ASSERT_TRUE(i.Truncate(part - 1)); }, false},
        {"its last byte written", part, [&](Image& i) { ASSERT_TRUE(i.Write(part - 1, byte)); }, false},
        {"the byte after it written", part, [&](Image& i) { ASSERT_TRUE(i.Write(part, byte)); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        const auto path = dir.Write("table/vantrel.bytes", bytes);
        ModulePrefetch prefetch(path.string(), c.prefix);
        std::string why;
        auto image = prefetch.Take(&why);
        ASSERT_TRUE(image) << why;
        EXPECT_EQ(Taken(image), bytes);
        if (c.change) c.change(*image);
        const auto digest = image->DigestOf(c.prefix);
        ASSERT_EQ(digest.has_value(), c.digest);
        if (digest) {
            EXPECT_EQ(*digest, DigestOfText(Taken(image).substr(0, c.prefix)));
        }
        EXPECT_FALSE(image->DigestOf(c.prefix + 1)) << "only of as many bytes as asked for";
    }
}

// A file that grows, shrinks or is written in place while it is copied and hashed: whatever the
// image ends up holding, a digest it gives is of those very bytes; a file left alone gives one.
TEST(ModulePrefetchTest, ADigestTakenWhileTheFileChangesIsOfTheBytesTheImageHolds) {
    std::mt19937 random(20270101);
    testing_support::TempDir dir;
    const std::string bytes = Content(8u << 20, 'r');
    const std::uint64_t part = bytes.size() - 100;
    const std::string other = Content(1u << 20, 'o');
    for (int round = 0; round < 24; ++round) {
        const auto path = dir.Write("table/vantrel.bytes", bytes);
        const int kind = round % 4;
        std::thread change([&, kind, delay = random() % 4000] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            const int fd = ::open(path.c_str(), O_WRONLY);
            if (kind == 1) (void)::pwrite(fd, other.data(), other.size(), static_cast<off_t>(bytes.size()));  // grows
            if (kind == 2) (void)::ftruncate(fd, static_cast<off_t>(bytes.size() / 2));                        // shrinks
            if (kind == 3) (void)::pwrite(fd, other.data(), other.size(), static_cast<off_t>(bytes.size() / 2));
            ::close(fd);
        });
        std::string why;
        auto image = engine::code::ModuleImage::FromFile(path.string(), &why, {}, UINT64_MAX, part);
        change.join();
        ASSERT_TRUE(image) << why;
        const std::string held = Taken(image);
        if (const auto digest = image->DigestOf(part)) {
            ASSERT_GE(held.size(), part) << "round " << round;
            EXPECT_EQ(*digest, DigestOfText(std::string_view(held).substr(0, part))) << "round " << round;
        }
        if (kind == 0) {
            EXPECT_TRUE(image->DigestOf(part)) << "round " << round;
        }
    }
}

}  // namespace
