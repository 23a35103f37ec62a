// The digest of a file body, read back from the file behind the thread that writes it: against
// the digest of the same bytes taken at once, for any pattern of writes and wake-ups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "Engine/IO/Digest.h"
#include "Engine/Net/Http/BodyHasher.h"
#include "Tests/Support/TempDir.h"

namespace {

using engine::Sha256;
using engine::net_detail::BodyHasher;

struct File {
    int fd;
    explicit File(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
    ~File() { ::close(fd); }
    void Write(const std::string& bytes) const { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

// Random bodies written in random pieces (a byte to well past the hasher's own piece), after a
// random part already held, with pauses that let the digest thread fall asleep between writes.
TEST(BodyHasherTest, DigestEqualsTheWrittenBytesForAnyPatternOfWrites) {
    testing_support::TempDir dir;
    std::mt19937_64 rng(20261224);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        File file((dir / ("body" + std::to_string(round))).string());
        std::string whole;
        auto piece = [&](std::size_t n) {
            std::string s(n, '\0');
            for (auto& c : s) c = static_cast<char>(rng());
            whole += s;
            file.Write(s);
        };
        const std::size_t held = rng() % 3 == 0 ? 0 : rng() % (900 << 10);
        piece(held);
        std::string error;
        std::optional<engine::Sha256Digest> digest;
        {
            BodyHasher hasher(file.fd, held, "body");
            const int writes = static_cast<int>(rng() % 24);
            for (int i = 0; i < writes; ++i) {
                const std::size_t sizes[] = {1, 100, 64 << 10, 256 << 10, (256 << 10) + 1, 700 << 10};
                const std::size_t before = whole.size(), n = sizes[rng() % std::size(sizes)] - rng() % 2;
                piece(n);
                if (rng() % 4 == 0) hasher.Written(before + n / 2);  // sometimes told in two steps
                hasher.Written(whole.size());
                if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            }
            digest = hasher.Finish(whole.size(), error);
        }
        ASSERT_TRUE(digest.has_value()) << error;
        EXPECT_EQ(*digest, Sha256::Of(whole.data(), whole.size()));
    }
}

// The file is read back, so bytes it no longer holds fail the digest instead of giving one for
// something else; a hasher nobody waits for any more stops even while it sleeps.
TEST(BodyHasherTest, MissingBytesFailAndADroppedHasherStops) {
    testing_support::TempDir dir;
    const std::string path = (dir / "body").string();
    {
        File file(path);
        file.Write(std::string(300 << 10, 'a'));
        BodyHasher hasher(file.fd, 0, path);
        hasher.Written(300 << 10);
        ASSERT_EQ(::ftruncate(file.fd, 1000), 0);  // cut back by someone else
        std::string error;
        EXPECT_FALSE(hasher.Finish(300 << 10, error).has_value());
        EXPECT_NE(error.find("cannot read " + path), std::string::npos) << error;
    }
    {
        File file(path);
        file.Write("abc");
        BodyHasher hasher(file.fd, 3, path);  // sleeps: far less than a piece is waiting
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }  // must not hang here
    std::string error;
    BodyHasher closed(-1, 0, path);
    EXPECT_FALSE(closed.Finish(0, error).has_value());
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
