/*
 * Pins down a first-in, first-out ring: stores go in at the tail, takes come from the head, and
 * both wrap to slot 0 past the last slot. A full ring raises on a single Put and cuts a range Put
 * to the free space, unless overflow is allowed and the storage grows. Slots shows the raw
 * storage, stale values included, and ToArray the held elements oldest first, so the two together
 * reveal where each store landed.
 */
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MainScripts/Network/Common/CircularBuffer.h"
#include "Tests/Containers/ExpectError.h"

namespace {

using Ints = std::vector<int>;
using Ring = CircularBuffer<int>;

const std::string kFull = "Buffer is full.";
const std::string kEmpty = "Buffer is empty.";

Ints Slots(Ring& ring) {
    auto b = ring.GetBuffer();
    return Ints(b.begin(), b.end());
}

TEST(CircularBufferTest, ZeroCapacityRefusesEverything) {
    Ring ring(0);
    ExpectError<engine::OverflowError>([&] { ring.Put(1); }, kFull);
    EXPECT_EQ(ring.Put(Ints{1, 2, 3}), 0);
    ExpectError<engine::InvalidOperationError>([&] { ring.Get(); }, kEmpty);
    EXPECT_EQ(ring.Size(), 0);
    EXPECT_TRUE(ring.GetBuffer().empty());
    ExpectError<engine::ArgumentError>([] { Ring bad(-1); }, "capacity must be greater than or equal to zero.",
                                       "capacity");
}

TEST(CircularBufferTest, CutStoresAndTheWrapFromTheLastSlot) {
    Ring ring(4);
    EXPECT_EQ(ring.Put(Ints{1, 2, 3, 4, 5, 6}), 4);
    EXPECT_EQ(ring.Size(), 4);
    ExpectError<engine::OverflowError>([&] { ring.Put(7); }, kFull);
    EXPECT_EQ(ring.Size(), 4);

    Ints dst(3, -1);
    EXPECT_EQ(ring.Get(dst, 0, 2), 2);
    EXPECT_EQ(dst, (Ints{1, 2, -1}));
    // The take freed slots 0 and 1, and the tail had wrapped to 0 when the ring filled, so 8 and 9
    // land ahead of the older 3 and 4.
    EXPECT_EQ(ring.Put(Ints{8, 9}), 2);
    EXPECT_EQ(Slots(ring), (Ints{8, 9, 3, 4}));
    EXPECT_EQ(ring.ToArray(), (Ints{3, 4, 8, 9}));
    EXPECT_EQ(ring.Size(), 4);

    for (int want : {3, 4, 8, 9}) EXPECT_EQ(ring.Get(), want);
    ExpectError<engine::InvalidOperationError>([&] { ring.Get(); }, kEmpty);

    // A range store that runs past the last slot continues at slot 0.
    EXPECT_EQ(ring.Put(Ints{10, 11, 12}, 1, 2), 2);
    // 11 and 12 took slots 2 and 3, so the tail is back at 0 with two slots free: 13 and 14 go in,
    // 15 is cut.
    EXPECT_EQ(ring.Put(Ints{13, 14, 15}), 2);
    EXPECT_EQ(Slots(ring), (Ints{13, 14, 11, 12}));
    Ints all(5);
    // Nine is cut to the four held before the target is checked: 1 + 4 fits in five elements, 1 +
    // 9 would not.
    EXPECT_EQ(ring.Get(all, 1, 9), 4);
    EXPECT_EQ(all, (Ints{0, 11, 12, 13, 14}));
}

TEST(CircularBufferTest, AllowOverflowGrowsToTwiceWhatTheStoreNeeds) {
    Ring ranges(4, true);
    EXPECT_EQ(ranges.Put(Ints{1, 2, 3, 4, 5, 6}), 6);
    // Growth doubles held plus new elements, not the old capacity: (0 + 6) * 2 = 12 here, (4 + 1)
    // * 2 = 10 and (0 + 1) * 2 = 2 below. Doubling the capacity alone would leave a ring of 0
    // without room.
    EXPECT_EQ(ranges.Capacity(), 12);
    EXPECT_EQ(ranges.ToArray(), (Ints{1, 2, 3, 4, 5, 6}));

    Ring single(4);
    single.Put(Ints{1, 2, 3, 4});
    single.AllowOverflow(true);
    single.Put(5);
    EXPECT_EQ(single.Capacity(), 10);
    EXPECT_EQ(single.Size(), 5);
    EXPECT_EQ(single.ToArray(), (Ints{1, 2, 3, 4, 5}));

    Ring empty(0, true);
    empty.Put(1);
    EXPECT_EQ(empty.Capacity(), 2);
    EXPECT_EQ(empty.Get(), 1);

    // An element taken from the storage that the growth replaces.
    CircularBuffer<std::string> texts(1, true);
    texts.Put("only");
    texts.Put(texts.GetBuffer()[0]);
    EXPECT_EQ(texts.ToArray(), (std::vector<std::string>{"only", "only"}));
}

TEST(CircularBufferTest, CapacityReLaysTheElementsOldestFirst) {
    Ring ring(4);
    ring.Put(Ints{1, 2, 3, 4});
    ring.Skip(3);
    ring.Put(Ints{5, 6});
    // The oldest element is 4 in slot 3, followed by 5 and 6 in slots 0 and 1; the 3 in slot 2 was
    // skipped and is stale. Three elements are held, so a capacity of 2 is refused before anything
    // moves.
    EXPECT_EQ(Slots(ring), (Ints{5, 6, 3, 4}));
    ExpectError<engine::ArgumentOutOfRangeError>([&] { ring.Capacity(2); },
                                                 "value must be greater than or equal to the buffer size.", "value");
    EXPECT_EQ(ring.Capacity(), 4);
    EXPECT_EQ(Slots(ring), (Ints{5, 6, 3, 4}));

    ring.Capacity(5);
    EXPECT_EQ(Slots(ring), (Ints{4, 5, 6, 0, 0}));
    ring.Put(7);
    EXPECT_EQ(ring.ToArray(), (Ints{4, 5, 6, 7}));
    // Capacity now equals the four elements held, so the tail has to be slot 0, not 4. Storing 9
    // finds no room and changes nothing; after one take, 8 lands in slot 0.
    ring.Capacity(4);
    ring.Put(Ints{9});
    EXPECT_EQ(ring.Size(), 4);
    EXPECT_EQ(ring.ToArray(), (Ints{4, 5, 6, 7}));
    ring.Get();
    ring.Put(8);
    EXPECT_EQ(Slots(ring), (Ints{8, 5, 6, 7}));
}

TEST(CircularBufferTest, SkipTakeIntoArraysAndCopyOut) {
    Ring ring(3);
    ring.Put(Ints{1, 2, 3});
    ring.Skip(2);
    EXPECT_EQ(ring.Size(), 1);
    EXPECT_EQ(ring.Get(), 3);
    ring.Put(4);
    ring.Skip(10);
    EXPECT_EQ(ring.Size(), 0);

    ring.Put(Ints{5, 6});
    EXPECT_EQ(ring.Get(5), (Ints{5, 6, 0, 0, 0}));
    EXPECT_EQ(ring.Size(), 0);

    ring.Put(Ints{7, 8, 9});
    Ints out(4, -1);
    // CopyTo raises on a count above the size, where Get would cut it, and does so before writing
    // to the target.
    ExpectError<engine::ArgumentOutOfRangeError>([&] { ring.CopyTo(0, out, 0, ring.Size() + 1); },
                                                 "count cannot be greater than the buffer size.", "count");
    EXPECT_EQ(out, Ints(4, -1));
    ring.CopyTo(out);
    EXPECT_EQ(out, (Ints{7, 8, 9, -1}));
    ring.CopyTo(out, 1);
    EXPECT_EQ(out, (Ints{7, 7, 8, 9}));
    ring.CopyTo(0, out, 0, 2);
    EXPECT_EQ(out, (Ints{7, 8, 8, 9}));
    EXPECT_EQ(ring.Size(), 3);
    EXPECT_EQ(ring.ToArray(), (Ints{7, 8, 9}));
}

TEST(CircularBufferTest, BadRangesFailAndLeaveTheRingAsItWas) {
    const std::string kOutside = "offset and count lie outside the array.";
    const std::string kNegative = "count must not be negative.";
    Ring ring(4, true);
    ring.Put(Ints{1, 2});
    Ints three{7, 8, 9};
    ExpectError<engine::IndexOutOfRangeError>([&] { ring.Put(three, 2, 2); }, kOutside, "offset");
    ExpectError<engine::IndexOutOfRangeError>([&] { ring.Put(three, -1, 1); }, kOutside, "offset");
    // Overflow is allowed here, so five elements would make the ring grow; the unchanged capacity
    // checked below shows that the range is tested first.
    ExpectError<engine::IndexOutOfRangeError>([&] { ring.Put(three, 0, 5); }, kOutside, "offset");
    ExpectError<engine::IndexOutOfRangeError>([&] { ring.Get(three, 2, 2); }, kOutside, "offset");
    ExpectError<engine::IndexOutOfRangeError>([&] { ring.CopyTo(three, 2); }, kOutside, "offset");
    for (auto call : std::vector<std::function<void()>>{
             [&] { ring.Put(three, 0, -1); }, [&] { ring.Get(three, 0, -1); }, [&] { ring.Get(-1); },
             [&] { ring.Skip(-1); }, [&] { ring.CopyTo(0, three, 0, -1); }}) {
        ExpectError<engine::ArgumentOutOfRangeError>(call, kNegative, "count");
    }
    EXPECT_EQ(ring.Capacity(), 4);
    EXPECT_EQ(ring.ToArray(), (Ints{1, 2}));
    EXPECT_EQ(three, (Ints{7, 8, 9}));
    // A cut store that stores nothing does not look at its range.
    Ring full(1);
    full.Put(1);
    EXPECT_EQ(full.Put(three, 99, 1), 0);
}

TEST(CircularBufferTest, StaleSlotsAreKeptButNeverSearched) {
    Ring ring(3);
    ring.Put(Ints{1, 2});
    EXPECT_EQ(ring.Get(), 1);
    EXPECT_FALSE(ring.Contains(1));
    EXPECT_TRUE(ring.Contains(2));

    ring.ClearBuff();
    EXPECT_EQ(ring.ToArray(), (Ints{2}));
    ring.Put(3);
    EXPECT_EQ(Slots(ring), (Ints{1, 2, 3}));

    ring.Clear();
    EXPECT_EQ(ring.Size(), 0);
    EXPECT_FALSE(ring.Contains(2));
    EXPECT_EQ(Slots(ring), (Ints{1, 2, 3}));
    ring.Put(4);
    EXPECT_EQ(Slots(ring), (Ints{4, 2, 3}));
}

TEST(CircularBufferTest, CollectionMembers) {
    Ring ring(2);
    EXPECT_FALSE(ring.IsReadOnly());
    EXPECT_FALSE(ring.IsSynchronized());
    EXPECT_FALSE(ring.Remove(5));
    ring.Add(1);
    ring.Add(2);
    EXPECT_EQ(ring.Count(), 2);
    // Remove ignores its argument and drops the oldest element, here 1; on the empty ring above it
    // returned false.
    EXPECT_TRUE(ring.Remove(99));
    EXPECT_EQ(ring.ToArray(), (Ints{2}));
    ExpectError<engine::OverflowError>([&] { ring.Add(3), ring.Add(4); }, kFull);
}

TEST(CircularBufferTest, EnumerationWalksTheWrapWithTheLiveSize) {
    Ring ring(3);
    ring.Put(Ints{1, 2, 3});
    ring.Skip(2);
    ring.Put(Ints{4, 5});
    Ints seen;
    for (int v : ring) seen.push_back(v);
    EXPECT_EQ(seen, (Ints{3, 4, 5}));

    auto e = ring.GetEnumerator();
    ASSERT_TRUE(e.MoveNext());
    EXPECT_EQ(e.Current(), 3);
    // A take shortens the walk; the walk's own position does not move with it.
    ring.Get();
    EXPECT_TRUE(e.MoveNext());
    EXPECT_EQ(e.Current(), 4);
    // The take left two elements and two steps have been made, so the walk ends without reaching
    // 5, and Current keeps its last value.
    EXPECT_FALSE(e.MoveNext());
    EXPECT_EQ(e.Current(), 4);
    EXPECT_THROW(e.Reset(), engine::NotSupportedError);

    // A shrink during the walk must not send it outside the storage.
    Ring big(8);
    big.Put(Ints{1, 2, 3, 4, 5, 6, 7});
    big.Skip(6);
    auto walk = big.GetEnumerator();
    ASSERT_TRUE(walk.MoveNext());
    big.Put(Ints{8, 9});
    // The walk stood at slot 6 of 8. Now 7, 8 and 9 lie in slots 0 to 2, so going on from the old
    // slot would read past the storage. The loop leaves open which values come and needs only that
    // the walk ends.
    big.Capacity(3);
    while (walk.MoveNext()) {
    }
}

TEST(CircularBufferTest, CopiesElementsThatOwnStorage) {
    CircularBuffer<std::string> ring(3);
    std::vector<std::string> in{"alpha", "beta", "gamma", "delta"};
    EXPECT_EQ(ring.Put(in), 3);
    EXPECT_EQ(ring.Get(), "alpha");
    EXPECT_EQ(ring.Put(std::span<const std::string>(in).subspan(3)), 1);
    EXPECT_EQ(ring.ToArray(), (std::vector<std::string>{"beta", "gamma", "delta"}));
    EXPECT_TRUE(ring.Contains("delta"));
}

TEST(CircularBufferTest, SyncRootIsOneObjectUnderConcurrentFirstRequests) {
    for (int round = 0; round < 20; ++round) {
        CircularBuffer<std::uint8_t> ring(16);
        constexpr int kThreads = 8;
        std::vector<std::mutex*> got(kThreads, nullptr);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Waiting on the latch makes the eight threads ask for the root at nearly the same
                // time. The ring has 16 slots, so no Put can overflow inside a thread, where an
                // uncaught error would end the process.
                start.arrive_and_wait();
                std::mutex& root = ring.SyncRoot();
                got[t] = &root;
                // The ring reports itself as not synchronized, so the stores rely on this lock;
                // with different mutexes they could overlap and lose a count.
                std::lock_guard lock(root);
                ring.Put(static_cast<std::uint8_t>(t));
            });
        }
        for (auto& th : threads) th.join();
        for (std::mutex* m : got) EXPECT_EQ(m, &ring.SyncRoot());
        EXPECT_EQ(ring.Size(), kThreads);
    }
}

}  // namespace
