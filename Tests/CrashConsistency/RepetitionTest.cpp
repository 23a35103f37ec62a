// A thousand failing boot passes in a row, in this process, leave the heap where it was after a
// warm-up and never lengthen the list of metadata modules.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>

#include "Engine/Net/WebRequestInternal.h"
#include "Tests/CrashConsistency/CrashFixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own books (mallinfo2 does not see it); its runtime
// provides this call.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace crash_test;
using testing_support::TestModule;

namespace {

std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

long VmRssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

using RepetitionTest = CrashTest;

// Each pass fails its download (the content server refuses the connection) and the next one
// starts after the back-off pause, which one long frame wakes. The refused address keeps the
// loopback server's own request records out of the figures.
TEST_F(RepetitionTest, ThousandFailedDownloadPassesKeepMemoryFlat) {
    packed.PackApp("1.0.0", TestModule("v1_0_0"));
    auto doc = packed.Document("1.0.0", "1.0.1");
    doc["modData"][0]["versionList"][0]["resUrl"] = "http://127.0.0.1:" + std::to_string(testing_support::UnusedPort());
    // The entry marks that the document lists extra modules; every pass registers them again.
    doc["modData"][0]["versionList"][0]["dllList"] = true;
    doc["dllList"] = {"extra_one", "extra_two"};
    packed.ServeConfig(doc);

    scene = BuildBootScene();
    const auto runPasses = [&](int passes) {
        int failed = 0;
        while (failed < passes) {
            // Transfers run on a worker; a paused restart is woken by one long frame.
            Frames(1, CDLLHotFixManager::RestartPending() ? 61.0f : 1.0f / 60.0f);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            for (const auto& text : log.Texts(engine::LogLevel::Error)) failed += text.rfind("更新失败：", 0) == 0;
            log.Clear();
        }
        // Let the last pass end before measuring.
        ASSERT_TRUE(FramesUntil([] { return !CDLLHotFixManager::IsBootRunning() && engine::ActiveWebTransfers() == 0; }));
        // A transfer stops counting just before it posts its outcome; give the posts time to
        // land, then take them in, so no body read ahead is still on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Frames(2);
        log.Clear();
    };

    // Long enough for the one-time growth (worker threads, allocator caches) to be behind us.
    runPasses(200);
    const std::size_t names = CDLLHotFixManager::AOTMetaAssemblyNames.size();
    // The least of a few samples a frame apart: on a loaded machine a worker may still be handing
    // back the buffers of its last transfer when the first sample is taken; a leak stays in all.
    const auto settledHeap = [&] {
        std::size_t least = HeapInUse();
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Frames(1);
            least = std::min(least, HeapInUse());
        }
        return least;
    };
    const std::size_t heap = settledHeap();
    const long rss = VmRssKiB();
    runPasses(1000);
    const std::size_t heapAfter = settledHeap();
    const long rssAfter = VmRssKiB();

    EXPECT_EQ(CDLLHotFixManager::AOTMetaAssemblyNames.size(), names);
    EXPECT_FALSE(CDLLHotFixManager::EntryCalled());
    // A leak of even 32 bytes a pass would show; the slack covers allocator bookkeeping.
    EXPECT_LE(heapAfter, heap + 32 * 1024) << "heap grew from " << heap << " to " << heapAfter << " bytes";
    std::cout << "[ memory ] failed downloads: heap in use " << heap << " -> " << heapAfter << " bytes, VmRSS " << rss
              << " -> " << rssAfter << " KiB over 1000 passes\n";
}

}  // namespace
