#include <gtest/gtest.h>
#include <httplib.h>

#include "Tests/Support/LoopbackServer.h"

using testing_support::LoopbackServer;

TEST(LoopbackServer, AnswersRoutesHeadersAndMisses) {
    LoopbackServer server;
    server.ServeText("/a.txt", "hello");
    httplib::Client client("127.0.0.1", server.Port());
    auto ok = client.Get("/a.txt", httplib::Headers{{"X-Test", "1"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");
    EXPECT_EQ(server.LastHeaders("/a.txt").at("x-test"), "1");
    auto missing = client.Get("/nope");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(server.RequestCount("/a.txt"), 1);
    EXPECT_EQ(server.RequestedPaths(), (std::vector<std::string>{"/a.txt", "/nope"}));
}

TEST(LoopbackServer, CutsBodyShort) {
    LoopbackServer server;
    LoopbackServer::Reply r;
    r.body = std::string(200000, 'x');
    r.cutAfter = 1000;
    server.Serve("/cut", r);
    httplib::Client client("127.0.0.1", server.Port());
    std::string got;
    auto res = client.Get("/cut", [&](const char* d, size_t n) { got.append(d, n); return true; });
    EXPECT_LT(got.size(), 200000u);
}

TEST(LoopbackServer, RefusedPort) {
    httplib::Client client("127.0.0.1", testing_support::UnusedPort());
    client.set_connection_timeout(2);
    EXPECT_FALSE(client.Get("/"));
}
