// A hundred devices booting through a CDN edge (an nginx caching proxy) in front of the object
// store the content was published to: every one enters verified code while the origin serves each
// object at most once per cache lifetime, where the same hundred straight at the origin cost it a
// request per device and object. A halt published to the origin reaches every device within the
// configuration's cache lifetime.
//
// The hosts boot in waves, so a small machine carries the load; the configuration's lifetime is
// 3 s here (60 s in a real publish) to keep the halt short.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "Tests/Support/NginxServer.h"
#include "Tests/Support/PublishFixture.h"

namespace {

using testing_support::NginxServer;
using testing_support::ReadFile;
using testing_support::S3Store;
using testing_support::TestModule;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 100;
constexpr int kWave = 20;
constexpr int kConfigMaxAge = 3;
// nginx keeps time in whole seconds: a copy may live up to two more, or end up to one sooner.
constexpr int kClockSlack = 2;

class CdnLoadTest : public testing_support::PublishFixture {
protected:
    void SetUp() override {
        PublishFixture::SetUp();
        if (IsSkipped()) return;
        edge = std::make_unique<NginxServer>(NginxServer::Edge{store->ObjectUrl("game/")});
        if (!edge->Running()) GTEST_SKIP() << "nginx is not available here: " << edge->Failure();
        PackApp("app", edge->BaseUrl() + "/config.txt");
        PackContent("1.0.1", TestModule("quit_v1_0_1"));
        PackConfig("1.0.1", edge->BaseUrl());
        ASSERT_EQ(Publish(kShortLived), 0);
    }
    // The origin's GETs of the objects a boot fetches, the configuration named `config`, the module
    // as `module` (through the edge, hosts take its zstd copy).
    std::map<std::string, int> OriginGets(const std::string& config,
                                          const std::string& module = "table/vantrel.1.0.1.bytes") const {
        const std::string prefix = std::string("/") + S3Store::kBucket + "/game/";
        std::map<std::string, int> gets;
        for (const std::string& key : {config, config + ".sig", module, std::string("table/vantrel.1.0.1.bytes.sig")})
            gets[key] = store->CountRequests("GET", prefix + key);
        return gets;
    }
    static void ExpectAllEntered(const std::vector<HostRun>& runs, const std::string& version) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].status, 0) << "host " << i << "\n" << runs[i].output;
            EXPECT_NE(runs[i].output.find("INFO entered module " + version + "\n"), std::string::npos)
                << "host " << i << "\n" << runs[i].output;
        }
    }

    const std::vector<std::string> kShortLived = {"--config-max-age", std::to_string(kConfigMaxAge)};
    std::unique_ptr<NginxServer> edge;
};

TEST_F(CdnLoadTest, AHundredHostsThroughTheEdgeCostTheOriginOneRequestPerObjectAndLifetime) {
    const auto start = Clock::now();
    ExpectAllEntered(BootInWaves("app", "edge", kHosts, kWave), "1.0.1");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The versioned files once; the configuration and its signature once per lifetime at most.
    const int lifetimes = static_cast<int>(std::ceil(seconds / (kConfigMaxAge - 1))) + 1;
    std::cout << "origin GETs for " << kHosts << " hosts through the edge in " << seconds << " s:";
    for (const auto& [key, n] : OriginGets("config.txt", "table/vantrel.1.0.1.bytes.zst")) {
        std::cout << " " << key << "=" << n;
        EXPECT_GE(n, 1) << key;
        EXPECT_LE(n, key.starts_with("table/") ? 1 : lifetimes) << key << "\n" << store->RequestLog();
    }
    std::cout << std::endl;

    // The same hundred straight at the origin: a request per host for each object.
    PackApp("app-direct", store->ObjectUrl("game/direct.txt"));
    PackConfig("1.0.1", store->ObjectUrl("game"), "direct.txt");
    ASSERT_EQ(Publish(kShortLived), 0);
    const auto before = OriginGets("direct.txt");
    ExpectAllEntered(BootInWaves("app-direct", "direct", kHosts, kWave), "1.0.1");
    std::cout << "origin GETs for " << kHosts << " hosts straight at the origin:";
    for (const auto& [key, n] : OriginGets("direct.txt")) {
        std::cout << " " << key << "=" << n - before.at(key);
        EXPECT_EQ(n - before.at(key), kHosts) << key;
    }
    std::cout << std::endl;
}

// The halt sends every device back to the code the app shipped with. Published to the origin, it
// is at the edge within the lifetime, and every device that starts after that runs it.
TEST_F(CdnLoadTest, AHaltPublishedToTheOriginReachesEveryHostWithinTheConfigurationsLifetime) {
    ExpectAllEntered(BootInWaves("app", "device", kHosts, kWave), "1.0.1");

    PackContent("1.0.0", TestModule("quit_v1_0_0"));
    PackConfig("1.0.0", edge->BaseUrl());
    const std::string halt = ReadFile(root / "content/config.txt");
    ASSERT_EQ(Publish(kShortLived), 0);
    const auto published = Clock::now();
    // When the edge first hands out the halt.
    httplib::Client c("127.0.0.1", edge->Port());
    double reached = -1;
    while (Clock::now() - published < std::chrono::seconds(kConfigMaxAge + kClockSlack + 5)) {
        if (const auto res = c.Get("/config.txt"); res && res->status == 200 && res->body == halt) {
            reached = std::chrono::duration<double>(Clock::now() - published).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cout << "the halt was at the edge " << reached << " s after its publish" << std::endl;
    ASSERT_GE(reached, 0) << "the edge never handed out the halt";
    EXPECT_LE(reached, kConfigMaxAge + kClockSlack);

    // Every device, with the data folder it updated in, now starts into the packaged code. Those
    // that meet the new document with the signature the edge still holds from before ask the
    // origin for the pair once more.
    const auto runs = BootInWaves("app", "device", kHosts, kWave);
    ExpectAllEntered(runs, "1.0.0");
    int pastTheCache = 0;
    for (const auto& run : runs) pastTheCache += run.output.find("asking for both past any cache") != std::string::npos;
    std::cout << pastTheCache << " of " << kHosts << " hosts met a document and a signature of two publishes" << std::endl;
    for (int i = 0; i < kHosts; i += 33) EXPECT_EQ(ReadFile(root / ("device-" + std::to_string(i)) / "desc.jpg"), "1.0.0");
}

}  // namespace
