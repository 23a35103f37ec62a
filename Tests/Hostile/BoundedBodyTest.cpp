// Answers too large to hold or keep: an endless or huge configuration, signature or module fails
// its transfer with the panel, nothing past the limit is written, and the host exits normally.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "Tests/BootEndToEnd/EndToEndFixture.h"
#include "Tests/Hostile/HostRun.h"

namespace {

namespace fs = std::filesystem;
using hostile_test::RunHost;
using testing_support::RunProgram;
using testing_support::TestModule;

// A server whose answer to a path starts with `head` (status and headers) and whose body then
// never ends: it writes until the client goes away. Other paths get a short answer of `other`.
class EndlessServer {
public:
    // The address is zeroed, so the port asked for is 0 and the kernel picks a free one, which
    // getsockname reads back into mPort. Listening starts before the thread does, so a client may
    // connect as soon as the constructor returns; its connection waits in the backlog until Run
    // accepts it.
    EndlessServer(std::string endlessPath, std::string head, std::function<std::string(const std::string&)> other)
        : mPath(std::move(endlessPath)), mHead(std::move(head)), mOther(std::move(other)) {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
        mPort = ntohs(addr.sin_port);
        ::listen(mListen, 16);
        mThread = std::thread([this] { Run(); });
    }
    // The order matters: Run still polls and accepts on mListen until it sees mStop, so the socket
    // is closed only after the join.
    ~EndlessServer() {
        mStop = true;
        mThread.join();
        ::close(mListen);
    }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(mPort); }

private:
    // Serves one connection at a time, start to finish, so a client that keeps reading the endless
    // answer holds up the others.
    void Run() {
        while (!mStop) {
            pollfd p{mListen, POLLIN, 0};
            // The 50 ms timeout is what lets an idle server look at mStop again; a wait without
            // limit would block the destructor's join.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(mListen, nullptr, nullptr);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            // A request may arrive in several parts, so reading goes on to the blank line that
            // ends the headers. A client that closes early ends the loop with whatever came.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const auto sp = request.find(' ');
            // The path lies between the first two spaces. For "GET /config.txt HTTP/1.1" these are
            // at 3 and 15, so 15 - 3 - 1 = 11 characters are taken from 4. With no request at all,
            // sp is npos, sp + 1 wraps to 0 and the path comes out empty.
            const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            if (path == mPath) {
                std::string piece = mHead + std::string(64 << 10, 'x');
                // The head goes out once, in front of the first 64 KiB; each later piece is body
                // only. MSG_NOSIGNAL makes a send to a client that has gone return an error, which
                // ends the loop, instead of killing the test process with SIGPIPE.
                const std::string filler(64 << 10, 'x');
                while (!mStop && ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) piece = filler;
            } else {
                const std::string answer = mOther(path);
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    std::string mPath, mHead;
    std::function<std::string(const std::string&)> mOther;
    int mListen = -1;
    int mPort = 0;
    // Set by the thread that destroys the server and read by mThread, hence atomic.
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// A complete answer with its true length, so the client knows where the body ends.
std::string Answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Without a Content-Length the body runs until the connection closes, so the client can learn that
// it is too large only by counting what arrives.
const std::string kUnannounced = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
// Announces 2^31 bytes, one more than a signed 32-bit integer holds, so the size is known to be
// too large before any body is read.
const std::string kAnnouncedHuge = "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\nConnection: close\r\n\r\n";

using BoundedBodyTest = e2e_test::EndToEndTest;

TEST_F(BoundedBodyTest, AnEndlessOrHugeConfigurationIsRefusedWithThePanel) {
    packed.PackApp("1.0.0", TestModule("quit_v1_0_0"));
    for (const auto& head : {kUnannounced, kAnnouncedHuge}) {
        SCOPED_TRACE(head);
        // Each round has a new server on a new port, which is why the app is packed again below
        // with that round's configuration address.
        EndlessServer config("/config.txt", head, [](const std::string&) { return kNotFound; });
        std::string out;
        ASSERT_EQ(RunProgram(HS_PACK_EXE, {"app", "--out", packed.AppDir(), "--app-version", "1.0.0", "--config-url",
                                           config.BaseUrl() + "/config.txt", "--key", packed.PublicKey(), "--module",
                                           TestModule("quit_v1_0_0"), "--aot", HS_AOT_DIR},
                             &out),
                  0)
            << out;
        EXPECT_EQ(RunHost(packed, out), 3) << out;
        EXPECT_NE(out.find("ERROR 请求配置文件失败DataProcessingError  200"), std::string::npos) << out;
        // The limit named here is 4 MiB (4 * 1024 * 1024), in force without any option given to
        // the packer.
        EXPECT_NE(out.find("/config.txt is larger than 4194304 bytes"), std::string::npos) << out;
        EXPECT_NE(out.find("!! 更新资源失败！！"), std::string::npos) << out;
    }
}

TEST_F(BoundedBodyTest, AnEndlessOrHugeSignatureOrModuleIsRefusedAndNothingPastTheLimitIsKept) {
    packed.PackContent("1.0.1", TestModule("quit_v1_0_1"));
    // Filler, not a real signature. It only has to be short enough to be taken, so that the module
    // cases get past the signature and on to the endless module.
    const std::string signature(64, 's');
    struct Case {
        const char* name;
        std::string endlessPath, head, logged;
    } cases[] = {
        {"endless signature", "/table/vantrel.1.0.1.bytes.sig", kUnannounced,
         "ERROR 更新失败：signature not available: the body of"},
        {"huge announced signature", "/table/vantrel.1.0.1.bytes.sig", kAnnouncedHuge,
         "ERROR 更新失败：signature not available: the body of"},
        {"endless module", "/table/vantrel.1.0.1.bytes", kUnannounced, "is larger than 1048576 bytes"},
        {"huge announced module", "/table/vantrel.1.0.1.bytes", kAnnouncedHuge, "is larger than 1048576 bytes"},
    };
    // The app is packed with a module limit of 1 MiB, which 16 pieces of 64 KiB fill exactly; the
    // endless module passes it with the 17th.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessServer host(c.endlessPath, c.head, [&](const std::string& path) {
            // Reached only for paths other than the endless one, so in the signature cases the
            // .sig request never gets this answer.
            return path.ends_with(".sig") ? Answer(signature) : kNotFound;
        });
        std::string out;
        ASSERT_EQ(RunProgram(HS_PACK_EXE, {"app", "--out", packed.AppDir(), "--app-version", "1.0.0", "--config-url",
                                           packed.ConfigUrl(), "--key", packed.PublicKey(), "--module",
                                           TestModule("quit_v1_0_0"), "--aot", HS_AOT_DIR, "--module-bytes-limit",
                                           "1048576"},
                             &out),
                  0)
            << out;
        auto doc = packed.Document("1.0.0", "1.0.1");
        // Only the module location points at the endless server; the configuration itself still
        // comes from the fixture's own server.
        doc["modData"][0]["versionList"][0]["resUrl"] = host.BaseUrl();
        packed.ServeConfig(doc);
        EXPECT_EQ(RunHost(packed, out), 3) << out;
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_NE(out.find("!! 更新资源失败！！！！"), std::string::npos) << out;
        // No version is named, so falling back to the packaged 1.0.0 code would fail this as well.
        EXPECT_EQ(out.find("entered module"), std::string::npos) << out;
        // Neither a module nor a leftover of the refused one stays in the data folder.
        EXPECT_FALSE(fs::exists(packed.DataDir() + "/table/vantrel.bytes"));
        EXPECT_FALSE(fs::exists(packed.DataDir() + "/table/vantrel.bytes.download"));
    }
}

TEST_F(BoundedBodyTest, ThePackerRefusesAnUnusableModuleLimit) {
    // Zero and negative numbers are refused like text, and so is "1e9", which is a number only in
    // floating-point notation.
    for (const char* bad : {"0", "-1", "x", "1e9"}) {
        std::string out;
        EXPECT_EQ(RunProgram(HS_PACK_EXE, {"app", "--out", packed.AppDir(), "--app-version", "1.0.0", "--config-url",
                                           packed.ConfigUrl(), "--key", packed.PublicKey(), "--module",
                                           TestModule("quit_v1_0_0"), "--aot", HS_AOT_DIR, "--module-bytes-limit", bad},
                             &out),
                  2)  // a command-line error
            << bad << ": " << out;
        EXPECT_NE(out.find("--module-bytes-limit: takes a positive whole number"), std::string::npos) << out;
    }
}

}  // namespace
