// A content server that compresses its answers: the host asks for compression (zstd first),
// decodes the configuration, its signature, the module's signature and the module, and verifies
// the decoded bytes; a server that ignores the request still works, and so does one that sends a
// coding nobody asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Engine/Net/WebRequest.h"
#include "MainScripts/Tools/Encryption.h"
#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Hostile/HostRun.h"
#include "Tests/Support/TempDir.h"

namespace {

using hostile_test::RunHost;
using testing_support::LoopbackServer;
using testing_support::TestModule;

using CompressedTransferTest = e2e_test::EndToEndTest;

TEST_F(CompressedTransferTest, EncodedAnswersAreDecodedAndVerified) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    const std::string document = Encryption::Black(packed.Document("1.0.0", "1.0.1").dump());
    const std::string module = packed.ModulePath("1.0.1");
    // The encodings the server offers, or a coding it sends whatever was asked (one nobody asked
    // for and that libcurl cannot decode: the shell asks again uncompressed, and what arrives is
    // taken for what it is, the signed file, only once it verifies).
    const struct {
        const char* name;
        std::vector<std::string> encodings;
        const char* forced;
    } kCases[] = {{"gzip", {"gzip"}, nullptr},
                  {"zstd", {"zstd"}, nullptr},
                  {"both, gzip preferred by the server", {"gzip", "zstd"}, nullptr},
                  {"no encoding", {}, nullptr},
                  {"an encoding not asked for", {}, "x-unheard-of"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(packed.DataDir());
        auto serve = [&](const std::string& path, std::string body, bool forced) {
            LoopbackServer::Reply reply;
            reply.body = std::move(body);
            reply.encodings = c.encodings;
            if (forced && c.forced) reply.headers["Content-Encoding"] = c.forced;
            server.Serve(path, reply);
        };
        serve("/config.txt", document, false);
        packed.ServeConfigSignature(document);  // plain: one of each kind
        serve(module, testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes"), true);
        serve(module + ".sig", testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes.sig"), false);
        std::string out;
        EXPECT_EQ(RunHost(packed, out), 0) << out;
        EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
        EXPECT_EQ(out.find("The compressed answer for the module does not decode") != std::string::npos, c.forced != nullptr)
            << out;
        // zstd first, in an explicit order a server that weighs q-values follows too; the
        // module's last request is the uncompressed one when the compressed answer failed.
        for (const std::string& path : {std::string("/config.txt"), module, module + ".sig"}) {
            const auto asked = server.LastHeaders(path)["accept-encoding"];
            if (c.forced && path == module) {
                EXPECT_EQ(asked, "") << path;
                continue;
            }
            EXPECT_EQ(asked, engine::CompressedAcceptEncoding()) << path;
            EXPECT_EQ(asked.rfind("zstd", 0), 0u) << path << ": " << asked;
            EXPECT_NE(asked.find("gzip"), std::string::npos) << path << ": " << asked;
        }
    }
}

}  // namespace
