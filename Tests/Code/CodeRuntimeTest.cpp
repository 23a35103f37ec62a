#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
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

struct Loaded {
    std::shared_ptr<Module> module;
    std::string error;
};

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
    EXPECT_EQ(log.Lines().size(), 2u);
}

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
    auto patched = [&](std::size_t at, std::vector<std::uint8_t> with) {
        Bytes b = good;
        std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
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
        EXPECT_EQ(loaded.error.rfind("cannot load module \"bad\": ", 0), 0u) << loaded.error;
    }
}
