#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Engine/Code/CodeRuntime.h"
#include "Tests/Support/TempDir.h"
#include "Tests/Support/LogCapture.h"

using namespace engine::code;
using Bytes = std::vector<std::uint8_t>;

namespace {

using testing_support::ReadBytes;

// On refusal the module is null and the error says why, so assertions print the error when they
// fail.
struct Loaded {
    std::shared_ptr<Module> module;
    std::string error;
};

// The name is what Module::Name() returns, and it is quoted in the error text of a refused load.
Loaded Load(const Bytes& bytes, const std::string& name = "test") {
    Loaded out;
    out.module = LoadModule(bytes, name, &out.error);
    return out;
}

}  // namespace

TEST(CodeRuntimeTest, GoodModuleFindsAndInvokesTheEntryPoint) {
    testing_support::LogCapture log;
    auto loaded = Load(ReadBytes(HS_MODULE_GOOD), "vantrel");
    ASSERT_TRUE(loaded.module) << loaded.error;
    EXPECT_EQ(loaded.module->Name(), "vantrel");

    const Type* type = loaded.module->GetType("CHotFixManager");
    ASSERT_NE(type, nullptr);
    const Method* entry = type->GetMethod("OpenNewChapter");
    ASSERT_NE(entry, nullptr);
    // Still empty here: neither loading the module nor looking up the method runs the entry point.
    EXPECT_TRUE(log.Lines().empty());
    entry->Invoke();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO good module: OpenNewChapter"});

    // A failure thrown by game code reaches the caller as itself.
    const Method* fail = type->GetMethod("Fail");
    ASSERT_NE(fail, nullptr);
    EXPECT_THROW(fail->Invoke(), std::runtime_error);

    // Another load of the same bytes is a module of its own, and works as well.
    auto again = Load(ReadBytes(HS_MODULE_GOOD));
    ASSERT_TRUE(again.module) << again.error;
    again.module->GetType("CHotFixManager")->GetMethod("OpenNewChapter")->Invoke();
    // One line from each module's entry point; the call that threw logged nothing.
    EXPECT_EQ(log.Lines().size(), 2u);
}

// The step that returns null tells which name is missing: GetType for the type, GetMethod for a
// method of a type that was found. Callers have to check both results before invoking.
TEST(CodeRuntimeTest, AbsentTypeAndAbsentMethodAreToldApart) {
    auto noType = Load(ReadBytes(HS_MODULE_NO_TYPE));
    ASSERT_TRUE(noType.module) << noType.error;
    EXPECT_EQ(noType.module->GetType("CHotFixManager"), nullptr);
    EXPECT_NE(noType.module->GetType("CGameStart"), nullptr);  // lookup is by exact name
    EXPECT_EQ(noType.module->GetType("cgamestart"), nullptr);

    auto noMethod = Load(ReadBytes(HS_MODULE_NO_METHOD));
    ASSERT_TRUE(noMethod.module) << noMethod.error;
    const Type* type = noMethod.module->GetType("CHotFixManager");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->GetMethod("OpenNewChapter"), nullptr);
    EXPECT_NE(type->GetMethod("OpenOldChapter"), nullptr);
}

// Symbols have to be bound during the load. Bound lazily, a missing function would come to light
// at its first call, long after the module's initialisers had run.
TEST(CodeRuntimeTest, UnresolvedSymbolIsRefusedBeforeAnythingRuns) {
    testing_support::LogCapture log;
    auto loaded = Load(ReadBytes(HS_MODULE_UNRESOLVED));
    EXPECT_FALSE(loaded.module);
    EXPECT_NE(loaded.error.find("hotshell_test_symbol_nobody_defines"), std::string::npos) << loaded.error;
    EXPECT_TRUE(log.Lines().empty()) << "an initialiser of the rejected module ran";
}

TEST(CodeRuntimeTest, LibraryWithoutExportTableIsRefused) {
    testing_support::LogCapture log;
    auto loaded = Load(ReadBytes(HS_MODULE_NO_EXPORTS), "plain");
    EXPECT_FALSE(loaded.module);
    EXPECT_EQ(loaded.error, "cannot load module \"plain\": no export table");
    // Its initialiser ran (native code cannot avoid that), and nothing else of it.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO no-exports module: initialised"});
}

TEST(CodeRuntimeTest, BytesThatAreNotASharedLibraryOfThisMachineAreRefused) {
    const Bytes good = ReadBytes(HS_MODULE_GOOD);
    // Returns a changed copy and leaves the good bytes alone. Nothing checks the range, so the
    // offset plus the patch must fit in the module. The 16-bit header fields are written low byte
    // first: EM_RISCV, 243, becomes {243, 0}.
    auto patched = [&](std::size_t at, std::vector<std::uint8_t> with) {
        Bytes b = good;
        std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    // Length is judged before content: "hello" has the wrong magic yet is reported as too short,
    // and 16 bytes of a good header fail the same way. The garbage is 4096 bytes long so that it
    // gets as far as the magic check.
    struct Case {
        const char* what;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {"empty", {}, "too short"},
        {"garbage", Bytes(4096, 0x5a), "bad magic"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "too short"},
        {"header only", Bytes(good.begin(), good.begin() + 16), "too short"},
        {"32-bit", patched(EI_CLASS, {ELFCLASS32}), "64-bit"},
        {"big-endian", patched(EI_DATA, {ELFDATA2MSB}), "byte order"},
        {"executable", patched(offsetof(Elf64_Ehdr, e_type), {ET_EXEC, 0}), "not a shared library"},
        {"relocatable", patched(offsetof(Elf64_Ehdr, e_type), {ET_REL, 0}), "not a shared library"},
        {"other machine", patched(offsetof(Elf64_Ehdr, e_machine), {EM_RISCV, 0}), "another machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto loaded = Load(c.bytes, "bad");
        EXPECT_FALSE(loaded.module);
        EXPECT_NE(loaded.error.find(c.reason), std::string::npos) << loaded.error;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(loaded.error.rfind("cannot load module \"bad\": ", 0), 0u) << loaded.error;

        // Bytes staged in a memory file first meet the same checks.
        auto image = ModuleImage::FromBytes(c.bytes);
        // Staging accepts any bytes, even none; it is LoadModule that judges them.
        ASSERT_TRUE(image);
        std::string error;
        EXPECT_FALSE(LoadModule(std::move(*image), "bad", &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// A module file goes into the memory file whole and is changed there in place; only regular
// files are read, never through a link, and nothing in the way can stall the open.
TEST(CodeRuntimeTest, ModuleFilesAreStagedWholeAndOnlyFromRegularFiles) {
    testing_support::TempDir dir;
    const Bytes good = ReadBytes(HS_MODULE_GOOD);
    const std::string path = (dir / "good.bytes").string();
    {
        // The inner block closes the stream, which flushes it, before the file is read back.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
        out.write("TRAILER", 7);
    }
    std::string error;
    auto image = ModuleImage::FromFile(path, &error);
    ASSERT_TRUE(image) << error;
    // The size is that of the file, not of the library inside it, so the 7 trailing bytes count.
    ASSERT_EQ(image->size(), good.size() + 7);
    EXPECT_TRUE(std::equal(good.begin(), good.end(), image->Bytes().begin()));

    std::uint8_t second = 0;
    ASSERT_EQ(image->Read(1, {&second, 1}), 1u);
    // Flipping all bits guarantees a different value: byte 1 of an ELF file is 'E', 0x45, which
    // turns into 0xba.
    const std::uint8_t changed = second ^ 0xff;
    EXPECT_TRUE(image->Write(1, {&changed, 1}));
    EXPECT_EQ(image->Bytes()[1], changed);
    EXPECT_FALSE(image->Write(image->size(), {&changed, 1}));  // nothing past the end
    // The original byte has to go back, as it is part of the ELF magic and the load below would be
    // refused without it.
    EXPECT_TRUE(image->Write(1, {&second, 1}));
    // Cuts off the trailer. Truncate only shrinks: asking for one byte more than the new size
    // fails, although the image was that long before.
    ASSERT_TRUE(image->Truncate(good.size()));
    EXPECT_FALSE(image->Truncate(good.size() + 1));
    EXPECT_EQ(image->Bytes().size(), good.size());
    // The image is moved into the module, so it must not be used after this call.
    auto module = LoadModule(std::move(*image), "staged", &error);
    ASSERT_TRUE(module) << error;
    EXPECT_TRUE(module->GetType("CHotFixManager"));

    // The link points to a file that was staged without trouble above, so its refusal is due to
    // the link alone.
    std::filesystem::create_symlink(path, dir / "link.bytes");
    // The pipe has no writer, so an ordinary blocking open for reading would wait here forever.
    ASSERT_EQ(::mkfifo((dir / "pipe.bytes").c_str(), 0600), 0);
    dir.Write("empty.bytes", "");
    struct Case {
        std::string path, reason;
    } cases[] = {
        {(dir / "missing.bytes").string(), "No such file"},
        {(dir / "link.bytes").string(), "cannot open module file"},
        {(dir / "pipe.bytes").string(), "not a regular file"},
        {dir.str(), "not a regular file"},
    };
    for (const auto& c : cases) {
        // Two cases share a reason, so a message left from the case before could pass for a new
        // one.
        error.clear();
        EXPECT_FALSE(ModuleImage::FromFile(c.path, &error)) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
    }
    // An empty file is staged without error and gives an image of size 0. The error argument may
    // be left out.
    auto empty = ModuleImage::FromFile((dir / "empty.bytes").string());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_TRUE(empty->Bytes().empty());
}

// A module decoded straight into its memory file (a patch applied in place): the kept copy is
// written from it, its trailer goes on and comes off, and it loads from that same file (whose
// writable mapping must not stand in the way of the seal).
TEST(CodeRuntimeTest, AModuleWrittenInPlaceKeepsItsCopyAndLoadsFromItsMemoryFile) {
    testing_support::TempDir dir;
    const Bytes good = ReadBytes(HS_MODULE_GOOD);
    auto image = ModuleImage::WithSize(good.size());
    ASSERT_TRUE(image);
    const auto room = image->Writable();
    ASSERT_EQ(room.size(), good.size());
    EXPECT_TRUE(std::all_of(room.begin(), room.end(), [](std::uint8_t b) { return b == 0; }));
    std::copy(good.begin(), good.end(), room.begin());
    const Bytes trailer = {'T', 'R', 'A', 'I', 'L'};
    ASSERT_TRUE(image->Append(trailer));
    const std::string path = (dir / "kept.bytes").string();
    {
        std::ofstream(path, std::ios::binary) << "older, longer contents that the copy must not keep";
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::lseek(fd, 0, SEEK_SET);
        EXPECT_TRUE(image->CopyTo(fd));
        EXPECT_TRUE(image->CopyTo(fd));  // again, from the start: not from where the first ended
        ::close(fd);
    }
    Bytes kept = good;
    kept.insert(kept.end(), trailer.begin(), trailer.end());
    Bytes twice = kept;
    twice.insert(twice.end(), kept.begin(), kept.end());
    EXPECT_EQ(ReadBytes(path), twice);
    ASSERT_TRUE(image->Truncate(good.size()));
    EXPECT_TRUE(std::equal(good.begin(), good.end(), image->Bytes().begin()));
    std::string error;
    auto module = LoadModule(std::move(*image), "vantrel", &error);
    ASSERT_TRUE(module) << error;
    EXPECT_NE(module->GetType("CHotFixManager"), nullptr);
    EXPECT_FALSE(ModuleImage::WithSize(0)->Writable().data());  // nothing to map, and no failure
}
