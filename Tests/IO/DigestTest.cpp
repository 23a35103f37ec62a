#include <gtest/gtest.h>

#include <string>

#include "Engine/IO/Digest.h"
#include "MainScripts/Update/CodeSignature.h"

namespace {

std::string Hex(const engine::Sha256Digest& d) { return hotshell::ToHex(d.data(), d.size()); }

TEST(Sha256Test, KnownAnswersWholeAndInPieces) {
    struct Case {
        std::string text;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(Hex(engine::Sha256::Of(c.text.data(), c.text.size())), c.hex);
        engine::Sha256 sha;
        // Pieces of 7777 bytes do not end on SHA-256's 64-byte blocks, so partial blocks must be
        // carried over. The million-byte text takes 128 full pieces and one of 4544; the empty
        // text takes no Update at all.
        for (std::size_t at = 0; at < c.text.size(); at += 7777) sha.Update(c.text.data() + at, std::min<std::size_t>(7777, c.text.size() - at));
        EXPECT_EQ(Hex(sha.Final()), c.hex);
        // Final starts the hash afresh.
        sha.Update("abc", 3);
        EXPECT_EQ(Hex(sha.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

}  // namespace
