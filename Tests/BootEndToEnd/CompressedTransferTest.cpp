// A content server that compresses its answers: the host asks for compression, decodes the
// configuration, its signature, the module's signature and the module, and verifies the decoded
// bytes; a server that ignores the request still works.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    for (const std::string encoding : {"gzip", "zstd", ""}) {
        SCOPED_TRACE(encoding.empty() ? "no encoding" : encoding);
        std::filesystem::remove_all(packed.DataDir());
        auto serve = [&](const std::string& path, std::string body) {
            LoopbackServer::Reply reply;
            reply.body = std::move(body);
            if (!encoding.empty()) reply.encodings = {encoding};
            server.Serve(path, reply);
        };
        serve("/config.txt", document);
        packed.ServeConfigSignature(document);  // plain: one of each kind
        serve(module, testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes"));
        serve(module + ".sig", testing_support::ReadFile(packed.ContentDir() + "/table/vantrel.1.0.1.bytes.sig"));
        std::string out;
        EXPECT_EQ(RunHost(packed, out), 0) << out;
        EXPECT_NE(out.find("INFO entered module 1.0.1"), std::string::npos) << out;
        // Asked for with libcurl's own list, which names both encodings the server offers.
        for (const std::string& path : {std::string("/config.txt"), module, module + ".sig"}) {
            const auto asked = server.LastHeaders(path)["accept-encoding"];
            EXPECT_NE(asked.find("gzip"), std::string::npos) << path << ": " << asked;
            EXPECT_NE(asked.find("zstd"), std::string::npos) << path << ": " << asked;
        }
    }
}

}  // namespace
