#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>

#include "MainScripts/Update/Precompression.h"
#include "Tests/Support/TempDir.h"

using namespace hotshell;
using testing_support::ReadBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Gunzip(const Bytes& in) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);  // gzip only, not zlib
    Bytes out(1 << 16);
    Bytes all;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        all.insert(all.end(), out.data(), out.data() + (out.size() - z.avail_out));
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    inflateEnd(&z);
    return all;
}

Bytes Unzstd(const Bytes& in) {
    const auto size = ZSTD_getFrameContentSize(in.data(), in.size());
    EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
    EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
    Bytes out(size);
    const auto n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

}  // namespace

TEST(Precompression, CopiesBesideTheFileDecodeToItExactly) {
    TempDir dir;
    std::string config = "{\"versionList\":[";
    for (int i = 0; i < 2000; ++i) config += "{\"appVersion\":\"1.0." + std::to_string(i) + "\"},";
    config += "{}]}";
    for (const std::string& content : {config, std::string(), std::string("x")}) {
        const auto path = dir.Write("table/vantrel.1.0.1.bytes", content);
        std::string error;
        ASSERT_TRUE(WritePrecompressedCopies(path.string(), &error)) << error;
        const Bytes original(content.begin(), content.end());
        EXPECT_EQ(Gunzip(ReadBytes(path.string() + ".gz")), original);
        EXPECT_EQ(Unzstd(ReadBytes(path.string() + ".zst")), original);
    }
    EXPECT_LT(std::filesystem::file_size(dir / "table/vantrel.1.0.1.bytes.gz"), 8u + 1 + 64);
}

TEST(Precompression, WritesOnlyTheChosenCopiesAndReplacesALinkNotItsTarget) {
    TempDir dir;
    const auto path = dir.Write("m.bytes", std::string(10000, 'm'));
    const auto elsewhere = dir.Write("elsewhere", "keep me");
    std::filesystem::create_symlink(elsewhere, path.string() + ".gz");
    std::string error;
    ASSERT_TRUE(WritePrecompressedCopies(path.string(), &error, {.gzip = true, .zstd = false})) << error;
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".zst"));
    EXPECT_FALSE(std::filesystem::is_symlink(path.string() + ".gz"));
    EXPECT_EQ(ReadFile(elsewhere), "keep me");
    EXPECT_EQ(Gunzip(ReadBytes(path.string() + ".gz")), Bytes(10000, 'm'));
}

TEST(Precompression, AMissingFileOrFolderIsAnError) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(WritePrecompressedCopies((dir / "none").string(), &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    EXPECT_FALSE(WritePrecompressedCopies(dir.str(), &error));
}
