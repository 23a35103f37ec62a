#include <elf.h>
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Engine/Code/CodeRuntimeInternal.h"
#include "Tests/Support/TempDir.h"
#include "Engine/Code/ElfImage.h"

using namespace engine::code;
using Bytes = std::vector<std::uint8_t>;

namespace {

using testing_support::ReadBytes;

Bytes AotFile(const std::string& name) { return ReadBytes(std::string(HS_AOT_DIR) + "/" + name + ".bytes"); }

const char* const kAotNames[] = {"hotshell_engine", "stdc++", "protobuf", "Main"};

class MetadataTest : public ::testing::Test {
protected:
    MetadataTest() { ForgetLoadedMetadata(); }
    ~MetadataTest() override { ForgetLoadedMetadata(); }
};

}  // namespace

TEST_F(MetadataTest, EveryAotFileOfTheBuildIsRecordedOnce) {
    for (const char* name : kAotNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LoadSupplementaryMetadata(AotFile(name), MetadataMode::Superset), MetadataResult::Recorded);
    }
    EXPECT_EQ(LoadedMetadataNames(), (std::vector<std::string>{"libhotshell_engine.so.0", "libstdc++.so.6",
                                                               "libprotobuf.so.32", "libhotshell.so.0"}));
    for (const char* name : kAotNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LoadSupplementaryMetadata(AotFile(name), MetadataMode::Superset),
                  MetadataResult::AlreadyRecorded);
    }
    EXPECT_EQ(LoadedMetadataNames().size(), 4u);
}

TEST_F(MetadataTest, ExactModeNeedsTheLoadedBuild) {
    const Bytes main = AotFile("Main");
    auto image = ElfImage::Parse(main, nullptr);
    ASSERT_TRUE(image);
    ASSERT_FALSE(image->buildId().empty()) << "the build links with build ids";

    // Another build of the same library: same soname, another build id.
    Bytes other = main;
    auto at = std::search(other.begin(), other.end(), image->buildId().begin(), image->buildId().end());
    ASSERT_NE(at, other.end());
    *at ^= 0xff;

    EXPECT_EQ(LoadSupplementaryMetadata(other, MetadataMode::Exact),
              MetadataResult::OtherBuild);
    EXPECT_TRUE(LoadedMetadataNames().empty());
    EXPECT_EQ(LoadSupplementaryMetadata(main, MetadataMode::Exact), MetadataResult::Recorded);

    ForgetLoadedMetadata();
    EXPECT_EQ(LoadSupplementaryMetadata(other, MetadataMode::Superset), MetadataResult::Recorded);
    EXPECT_EQ(LoadSupplementaryMetadata(main, static_cast<MetadataMode>(7)),
              MetadataResult::InvalidMode);
}

TEST_F(MetadataTest, LibraryNotInTheProcessOrLoadedFromBytes) {
    // The shell's library renamed: nothing of that soname is loaded.
    Bytes renamed = AotFile("Main");
    const std::string soname("libhotshell.so.0", sizeof("libhotshell.so.0"));  // with its terminator
    auto at = std::search(renamed.begin(), renamed.end(), soname.begin(), soname.end());
    ASSERT_NE(at, renamed.end());
    at[10] = 'X';
    EXPECT_EQ(LoadSupplementaryMetadata(renamed, MetadataMode::Superset),
              MetadataResult::LibraryNotLoaded);

    // A game module is hot-update code, not ahead-of-time code.
    const Bytes module = ReadBytes(HS_MODULE_GOOD);
    std::string error;
    ASSERT_TRUE(LoadModule(module, "hot", &error)) << error;
    EXPECT_EQ(LoadSupplementaryMetadata(module, MetadataMode::Superset),
              MetadataResult::LoadedFromBytes);
    EXPECT_TRUE(LoadedMetadataNames().empty());
}

TEST_F(MetadataTest, BadBytesAreBadImageFormat) {
    const Bytes main = AotFile("Main");
    Elf64_Ehdr eh;
    std::memcpy(&eh, main.data(), sizeof eh);
    auto patched = [&](std::size_t at, const void* value, std::size_t size) {
        Bytes b = main;
        std::memcpy(b.data() + at, value, size);
        return b;
    };
    const std::uint64_t huge = ~std::uint64_t{0} - 8;
    const std::uint16_t manyPhdrs = 0xfffe;
    // The largest count and entry size: more than any library holds, whatever its size (a count
    // alone fits inside a large debug build).
    auto manyHeaders = [&] {
        Bytes b = patched(offsetof(Elf64_Ehdr, e_phnum), &manyPhdrs, sizeof manyPhdrs);
        const std::uint16_t bigEntries = 0xffff;
        std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_phentsize), &bigEntries, sizeof bigEntries);
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"garbage", Bytes(1024, 0xa5)},
        {"truncated header", Bytes(main.begin(), main.begin() + 40)},
        {"program headers past the end", patched(offsetof(Elf64_Ehdr, e_phoff), &huge, sizeof huge)},
        {"too many program headers", manyHeaders()},
        {"cut after the program headers", Bytes(main.begin(), main.begin() + static_cast<std::ptrdiff_t>(
                                                                              eh.e_phoff + eh.e_phnum * eh.e_phentsize))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadSupplementaryMetadata(c.bytes, MetadataMode::Superset),
                  MetadataResult::NotALibrary);
    }
    EXPECT_TRUE(LoadedMetadataNames().empty());
}

// Damaged copies of a real library: every outcome is a result code, never a read out of bounds
// (the sanitizer build watches the reads). Cuts walk down from the full length over one copy
// whose bytes past the cut are poisoned for the sanitizer, so any read beyond the cut is caught
// as with an exact copy, in time linear in the library's size.
TEST_F(MetadataTest, DamagedLibrariesNeverReadOutOfBounds) {
    const Bytes main = AotFile("Main");
    {
        Bytes whole = main;
        std::size_t len = main.size() - main.size() % 13;
        ASAN_POISON_MEMORY_REGION(whole.data() + len, whole.size() - len);
        for (;; len -= 13) {
            ElfImage::Parse(std::span<const std::uint8_t>(whole.data(), len), nullptr);
            if (len < 13) break;
            ASAN_POISON_MEMORY_REGION(whole.data() + len - 13, 13);
        }
        ASAN_UNPOISON_MEMORY_REGION(whole.data(), whole.size());
    }
    std::mt19937 rng(20240611);
    for (int round = 0; round < 500; ++round) {
        Bytes b = main;
        for (int i = 0; i < 8; ++i) {
            // Most damage goes where the reader looks: header, program headers, dynamic section.
            std::size_t at = rng() % (round % 2 ? b.size() : std::min<std::size_t>(b.size(), 1024));
            b[at] = static_cast<std::uint8_t>(rng());
        }
        auto code = LoadSupplementaryMetadata(b, MetadataMode::Superset);
        EXPECT_NE(code, MetadataResult::InvalidMode);
        ForgetLoadedMetadata();
    }
}
