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

// Inflates in blocks of 64 KiB until the stream ends. Input that is cut short makes inflate return
// something other than Z_OK, which ends the loop and fails the check after it.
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
    // Nothing may follow the gzip stream.
    EXPECT_EQ(z.avail_in, 0u);
    inflateEnd(&z);
    return all;
}

// The output is sized from the frame header, so the copy has to announce its content size.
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
    // The same path is written three times, so the second and third rounds also have to replace
    // older copies.
    for (const std::string& content : {config, std::string(), std::string("x")}) {
        const auto path = dir.Write("table/vantrel.1.0.1.bytes", content);
        std::string error;
        ASSERT_TRUE(WritePrecompressedCopies(path.string(), &error)) << error;
        const Bytes original(content.begin(), content.end());
        EXPECT_EQ(Gunzip(ReadBytes(path.string() + ".gz")), original);
        EXPECT_EQ(Unzstd(ReadBytes(path.string() + ".zst")), original);
    }
    // The last content is one byte. A .gz of 73 bytes or more would mean that parts of the larger
    // earlier copy had stayed.
    EXPECT_LT(std::filesystem::file_size(dir / "table/vantrel.1.0.1.bytes.gz"), 8u + 1 + 64);
}

TEST(Precompression, WritesOnlyTheChosenCopiesAndReplacesALinkNotItsTarget) {
    TempDir dir;
    const auto path = dir.Write("m.bytes", std::string(10000, 'm'));
    const auto elsewhere = dir.Write("elsewhere", "keep me");
    // Writing through this link would overwrite the other file.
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
    // A folder in place of the file is refused as well.
    EXPECT_FALSE(WritePrecompressedCopies(dir.str(), &error));
}

// What the publish relies on before a copy goes out in place of its file: it decodes to exactly
// the file, however it differs (a copy of an older file, one cut short, one with more after it).
// The file spans several of the check's pieces, so the pieces' seams are crossed.
TEST(Precompression, ACopyIsTakenOnlyWhenItDecodesToExactlyItsFile) {
    TempDir dir;
    std::string content;
    for (int i = 0; content.size() < (3u << 20) + 12345; ++i) content += "piece " + std::to_string(i * 7919 % 100003) + ";";
    const auto path = dir.Write("m.bytes", content);
    ASSERT_TRUE(WritePrecompressedCopies(path.string()));
    const std::string gz = ReadFile(path.string() + ".gz"), zst = ReadFile(path.string() + ".zst");
    std::string changed = content;
    changed[changed.size() - 1] ^= 1;
    auto packed = [](const std::string& s, bool zstd) {
        const auto b = zstd ? ZstdBytes(s.data(), s.size(), 3) : GzipBytes(s.data(), s.size(), 6);
        return std::string(b->begin(), b->end());
    };
    const struct {
        const char* name;
        const char* suffix;
        std::string copy;
        const char* why;  // nullptr: taken
    } kCases[] = {
        {"gzip", ".gz", gz, nullptr},
        {"zstd", ".zst", zst, nullptr},
        {"gzip of other bytes", ".gz", packed(changed, false), "other bytes"},
        {"zstd of other bytes", ".zst", packed(changed, true), "other bytes"},
        {"gzip cut short", ".gz", gz.substr(0, gz.size() - 9), "cut short"},
        {"zstd cut short", ".zst", zst.substr(0, zst.size() - 9), "cut short"},
        {"gzip of less", ".gz", packed(content.substr(0, content.size() - 1), false), "fewer bytes"},
        {"zstd of less", ".zst", packed(content.substr(0, content.size() - 1), true), "fewer bytes"},
        {"zstd of more", ".zst", packed(content + "x", true), "other bytes"},
        {"zstd then garbage", ".zst", zst + "garbage!", "does not decode"},
        {"not a zstd frame", ".zst", gz, "does not decode"},
        {"not gzip", ".gz", zst, "does not decode"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto copy = dir.Write(std::string("m.bytes") + c.suffix, c.copy);
        std::string error;
        EXPECT_EQ(CopyDecodesTo(copy.string(), path.string(), &error), c.why == nullptr) << error;
        if (c.why) {
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
        }
    }
    std::string error;
    EXPECT_FALSE(CopyDecodesTo(path.string(), path.string(), &error));
    EXPECT_NE(error.find("neither a .gz nor a .zst copy"), std::string::npos) << error;
}
