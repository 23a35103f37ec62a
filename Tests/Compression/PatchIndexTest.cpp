// The patch index a device reads before it asks for a patch: what it takes, what it refuses, and
// that the packer's document reads back as written.
#include <gtest/gtest.h>

#include <string>

#include "MainScripts/Update/PatchIndex.h"

namespace {

using hotshell::ParsePatchIndex;

const std::string kDigest(64, 'a');

TEST(PatchIndex, LiesBesideThePatchesToItsVersion) {
    EXPECT_EQ(hotshell::PatchIndexPath("vantrel", "1.0.2"), "table/vantrel.1.0.2.from/index.json");
    for (const char* version : {"", "1.0/2", "..", "1.0.2+b", "a b"})
        EXPECT_FALSE(hotshell::PatchIndexPath("vantrel", version)) << version;
}

TEST(PatchIndex, ReadsBackWhatThePackerWrites) {
    hotshell::PatchIndex index;
    engine::Sha256Digest base{};
    base[0] = 0xab;
    base[31] = 0x01;
    index.patches.push_back({"1.0.0", 7069, 110824, base, "bytediff"});
    index.patches.push_back({"1.0.1-rc1", 1, std::nullopt, std::nullopt, ""});
    std::string why;
    const auto back = ParsePatchIndex(hotshell::FormatPatchIndex(index), &why);
    ASSERT_TRUE(back) << why;
    ASSERT_EQ(back->patches.size(), 2u);
    const auto* first = back->Find("1.0.0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, 7069u);
    EXPECT_EQ(first->baseBytes, 110824u);
    EXPECT_EQ(first->base, base);
    EXPECT_EQ(first->method, "bytediff");
    EXPECT_EQ(back->Find("1.0.1-rc1")->baseBytes, std::nullopt);
    EXPECT_EQ(back->Find("1.0.2"), nullptr);
    // Members of a later packer are passed over.
    EXPECT_TRUE(ParsePatchIndex(R"({"format":1,"made":"later","patches":[{"from":"1","bytes":2,"extra":[1]}]})"));
}

TEST(PatchIndex, RefusesWhatADeviceCannotGoBy) {
    const std::string many = [] {
        std::string list;
        for (std::size_t i = 0; i <= hotshell::kPatchIndexMaxEntries; ++i)
            list += (i ? "," : "") + std::string(R"({"from":"1.)") + std::to_string(i) + R"(","bytes":1})";
        return R"({"format":1,"patches":[)" + list + "]}";
    }();
    const struct {
        const char* name;
        std::string text;
        const char* says;
    } cases[] = {
        {"empty", "", "not JSON"},
        {"cut off", R"({"format":1,"patches":[{"from":"1.0.0")", "not JSON"},
        {"a list", "[]", "not a JSON object"},
        {"no format", R"({"patches":[]})", "\"format\""},
        {"a later format", R"({"format":2,"patches":[]})", "\"format\""},
        {"format as text", R"({"format":"1","patches":[]})", "\"format\""},
        {"no list", R"({"format":1})", "\"patches\""},
        {"entry not an object", R"({"format":1,"patches":["1.0.0"]})", "patches[0] is not an object"},
        {"no version", R"({"format":1,"patches":[{"bytes":1}]})", "\"from\""},
        {"a path", R"({"format":1,"patches":[{"from":"../../x","bytes":1}]})", "\"from\""},
        {"control characters", "{\"format\":1,\"patches\":[{\"from\":\"1\\n2\",\"bytes\":1}]}", "\"from\""},
        {"too long a version",
         R"({"format":1,"patches":[{"from":")" + std::string(129, '1') + R"(","bytes":1}]})", "\"from\""},
        {"twice", R"({"format":1,"patches":[{"from":"1","bytes":1},{"from":"1","bytes":2}]})", "a second patch from 1"},
        {"no size", R"({"format":1,"patches":[{"from":"1"}]})", "\"bytes\""},
        {"size zero", R"({"format":1,"patches":[{"from":"1","bytes":0}]})", "\"bytes\""},
        {"negative size", R"({"format":1,"patches":[{"from":"1","bytes":-5}]})", "\"bytes\""},
        {"size past 64 bits", R"({"format":1,"patches":[{"from":"1","bytes":1e30}]})", "\"bytes\""},
        {"base size as text", R"({"format":1,"patches":[{"from":"1","bytes":1,"baseBytes":"9"}]})", "\"baseBytes\""},
        {"short digest", R"({"format":1,"patches":[{"from":"1","bytes":1,"base":"abcd"}]})", "\"base\""},
        {"digest not hex", R"({"format":1,"patches":[{"from":"1","bytes":1,"base":")" + std::string(64, 'z') + R"("}]})",
         "\"base\""},
        {"method not text", R"({"format":1,"patches":[{"from":"1","bytes":1,"method":7}]})", "\"method\""},
        {"too many", many, "more than"},
        {"too large", R"({"format":1,"pad":")" + std::string(hotshell::kPatchIndexMaxBytes, ' ') + R"(","patches":[]})",
         "larger than"},
        {"nested deep", std::string(100000, '['), "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(ParsePatchIndex(c.text, &why));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
    // A digest in either case of hex reads.
    std::string why;
    EXPECT_TRUE(ParsePatchIndex(R"({"format":1,"patches":[{"from":"1","bytes":1,"base":")" + std::string(64, 'A') +
                                R"("}]})", &why))
        << why;
}

}  // namespace
