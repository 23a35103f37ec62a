/*
 * Pins down CBetterList, whose buffer may be longer than its count: slots from size upward are
 * pooled, and a later Add uses them again. Much of what is tested follows from that split, as some
 * methods stop at the count while others, such as the indexer and Contains, see the whole buffer.
 * ListOf builds a list and Items reads back just its live part. The sort tests compare with a
 * plain neighbour-swapping sort as the reference for order and stability.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <any>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MainScripts/ProjectScript/CBetterList.h"
#include "Tests/Containers/ExpectError.h"

namespace {

using Strings = std::vector<std::string>;

CBetterList<std::string> ListOf(const Strings& items) {
    CBetterList<std::string> list;
    for (const auto& s : items) list.Add(s);
    return list;
}

// The list's elements 0 to size - 1.
template <class T>
std::vector<T> Items(const CBetterList<T>& list) {
    // Reading up to size leaves the pooled slots out; tests that care about those look at buffer
    // directly.
    return std::vector<T>(list.buffer.begin(), list.buffer.begin() + list.size);
}

TEST(CBetterListTest, ClearKeepsPooledSlotsThatAddReuses) {
    auto list = ListOf({"a", "b"});
    // Clear only sets the count to 0. IndexOf stops at the count and finds nothing, while Contains
    // and the indexer still see the old contents. GetUselessData gives the slot at the count, here
    // slot 0.
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.IndexOf("a"), -1);
    EXPECT_TRUE(list.Contains("a"));
    EXPECT_EQ(list.GetUselessData(), "a");
    EXPECT_EQ(list[0], "a");
    EXPECT_EQ(list[1], "b");

    // The same address and a length of 2 after the Add show that slot 0 was written again and the
    // buffer did not grow.
    const std::string* storage = list.buffer.data();
    list.Add("c");
    EXPECT_EQ(list.buffer.size(), 2u);
    EXPECT_EQ(list.buffer.data(), storage);
    EXPECT_EQ(list[0], "c");
    EXPECT_EQ(list.GetUselessData(), "b");
    EXPECT_EQ(list.PoolItem(), "");

    std::size_t reserved = list.buffer.capacity();
    // Release drops the elements, unlike Clear, but keeps the reserved memory.
    list.Release();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.buffer.empty());
    EXPECT_EQ(list.buffer.capacity(), reserved);
    EXPECT_FALSE(list.Contains("b"));
    EXPECT_EQ(list.GetUselessData(), "");
}

TEST(CBetterListTest, RemovingTheLastElementDefaultsTheTopSlotAndDropsTheReference) {
    // Three ways to remove the last of two elements are held to the same outcome. The lambdas
    // capture nothing, so they convert to plain function pointers.
    struct Way {
        const char* name;
        void (*remove)(CBetterList<std::shared_ptr<int>>&, const std::shared_ptr<int>&);
    };
    const Way ways[] = {
        {"Remove", [](auto& l, const auto& item) { EXPECT_TRUE(l.Remove(item)); }},
        {"RemoveAt", [](auto& l, const auto&) { l.RemoveAt(1); }},
        {"Pop", [](auto& l, const auto& item) { EXPECT_EQ(l.Pop(), item); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        auto first = std::make_shared<int>(1);
        auto last = std::make_shared<int>(2);
        CBetterList<std::shared_ptr<int>> list;
        list.Add(first);
        list.Add(last);
        way.remove(list, last);
        EXPECT_EQ(list.Count(), 1);
        // The slot stays in the buffer and holds the default.
        EXPECT_EQ(list.buffer.size(), 2u);
        EXPECT_EQ(list[1], nullptr);
        // Only the local variable still owns the object. A pooled slot that kept its pointer would
        // hold the object alive for as long as the list exists.
        EXPECT_EQ(last.use_count(), 1);
    }
}

TEST(CBetterListTest, RemoveShiftsDownAndIgnoresPositionsOutsideTheList) {
    auto list = ListOf({"a", "b", "c", "b"});
    // Only the first "b" goes: a, b, c, b becomes a, c, b, and the freed slot 3 is set to the
    // default.
    EXPECT_TRUE(list.Remove("b"));
    EXPECT_EQ(Items(list), (Strings{"a", "c", "b"}));
    EXPECT_EQ(list[3], "");
    EXPECT_FALSE(list.Remove("zz"));
    // The count is 3 and the buffer has 4 slots, so 3 is a pooled slot and 4 is outside the
    // buffer; both are ignored, as is -1.
    for (int index : {-1, 3, 4, 100}) list.RemoveAt(index);
    EXPECT_EQ(Items(list), (Strings{"a", "c", "b"}));
    list.RemoveAt(0);
    EXPECT_EQ(Items(list), (Strings{"c", "b"}));
}

// The same test runs for a pointer, a number and a point, since each has another default value.
template <class T>
class CBetterListDefaults : public ::testing::Test {};
struct Ref {};
using ElementKinds = ::testing::Types<std::shared_ptr<Ref>, std::int32_t, Dot2>;
TYPED_TEST_SUITE(CBetterListDefaults, ElementKinds);

// Where nothing is found the list gives the element type's default: null, zero, the zero point.
TYPED_TEST(CBetterListDefaults, NothingFoundGivesTheDefaultValue) {
    CBetterList<TypeParam> list;
    // Popping an empty list gives the default and must not take the count below 0.
    EXPECT_TRUE(hotshell::ElementEquals(list.Pop(), TypeParam{}));
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(hotshell::ElementEquals(list.GetUselessData(), TypeParam{}));

    // The sample differs from the default, so a Find that wrongly returned the element would be
    // noticed.
    TypeParam sample{};
    if constexpr (std::is_same_v<TypeParam, std::shared_ptr<Ref>>)
        sample = std::make_shared<Ref>();
    else if constexpr (std::is_same_v<TypeParam, Dot2>)
        sample = Dot2(4, 5);
    else
        sample = 7;
    list.Add(sample);
    EXPECT_TRUE(hotshell::ElementEquals(list.Find([](const TypeParam&) { return false; }), TypeParam{}));
    EXPECT_TRUE(hotshell::ElementEquals(
        list.Find([](const TypeParam&, const std::any&) { return false; }, std::any{}), TypeParam{}));
    EXPECT_TRUE(hotshell::ElementEquals(list.Find([](const TypeParam&) { return true; }), sample));
}

TEST(CBetterListTest, ElementEqualityFollowsTheElementType) {
    CBetterList<Dot2> dots;
    dots.Add(Dot2(1, 2));
    EXPECT_EQ(dots.IndexOf(Dot2(1, 2)), 0);
    EXPECT_EQ(dots.IndexOf(Dot2(2, 1)), -1);

    // A type without its own test compares by identity; one with == by its value.
    CBetterList<std::shared_ptr<Ref>> refs;
    // Two separate Ref objects are different even with equal contents, so a new one is not found
    // while the stored pointer is. Null is an ordinary element and can be searched for.
    refs.Add(std::make_shared<Ref>());
    refs.Add(nullptr);
    EXPECT_FALSE(refs.Contains(std::make_shared<Ref>()));
    EXPECT_TRUE(refs.Contains(refs[0]));
    EXPECT_EQ(refs.IndexOf(nullptr), 1);

    // Here the pointed-to strings are compared, so another object with the same text matches. Null
    // equals no text.
    CBetterList<std::shared_ptr<std::string>> texts;
    texts.Add(std::make_shared<std::string>("x"));
    EXPECT_EQ(texts.IndexOf(std::make_shared<std::string>("x")), 0);
    EXPECT_EQ(texts.IndexOf(nullptr), -1);
}

TEST(CBetterListTest, InsertOneElementAtEveryKindOfIndex) {
    // An index outside the list, such as -1 or 7 with two elements, appends instead of failing.
    struct Case {
        int index;
        Strings want;
    };
    const Case cases[] = {
        {-1, {"a", "b", "x"}}, {0, {"x", "a", "b"}}, {1, {"a", "x", "b"}},
        {2, {"a", "b", "x"}},  {7, {"a", "b", "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        auto list = ListOf({"a", "b"});
        list.Insert(c.index, "x");
        EXPECT_EQ(Items(list), c.want);
    }
    // A pooled slot above the list is taken instead of growing the buffer.
    auto list = ListOf({"a", "b", "c"});
    // The count drops to 2 but "c" stays in slot 2, so the Insert can shift "b" into that slot.
    list.RemoveRange(2);
    list.Insert(0, "x");
    EXPECT_EQ(Items(list), (Strings{"x", "a", "b"}));
    EXPECT_EQ(list.buffer.size(), 3u);
    // The list's own element, with and without a pooled slot to spare.
    list.Insert(0, list[2]);
    EXPECT_EQ(Items(list), (Strings{"b", "x", "a", "b"}));
    list.RemoveRange(2);
    list.Insert(0, list[1]);
    EXPECT_EQ(Items(list), (Strings{"x", "b", "x"}));
}

TEST(CBetterListTest, InsertAListAtEveryKindOfIndex) {
    // An index equal to the count appends in order, but one outside the list appends in reverse:
    // inserting x, y at 5 or -1 gives a, b, y, x.
    struct Case {
        int index;
        Strings want;
    };
    const Case cases[] = {
        {0, {"x", "y", "a", "b"}}, {1, {"a", "x", "y", "b"}}, {2, {"a", "b", "x", "y"}},
        {5, {"a", "b", "y", "x"}}, {-1, {"a", "b", "y", "x"}},
    };
    auto other = ListOf({"x", "y"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        auto list = ListOf({"a", "b"});
        list.Insert(c.index, &other);
        EXPECT_EQ(Items(list), c.want);
    }
    auto list = ListOf({"a", "b"});
    // A null list inserts nothing.
    list.Insert(0, static_cast<const CBetterList<std::string>*>(nullptr));
    EXPECT_EQ(Items(list), (Strings{"a", "b"}));
    // Inserting the list into itself has to work from the two elements it had at the start: a,
    // then a and b, then the rest, b.
    list.Insert(1, &list);
    EXPECT_EQ(Items(list), (Strings{"a", "a", "b", "b"}));
}

TEST(CBetterListTest, IndexerIsBoundedByTheBufferNotTheCount) {
    auto list = ListOf({"a", "b"});
    // Pop leaves slot 1 in the buffer with the default in it, so the index stays valid although
    // the count is 1.
    list.Pop();
    EXPECT_EQ(list[1], "");
    // Writing to a pooled slot does not make it part of the list.
    list[1] = "p";
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetUselessData(), "p");
    // Both indexes lie outside the buffer of two slots; reading and writing have to fail in the
    // same way.
    for (int i : {2, -1}) {
        SCOPED_TRACE(i);
        ExpectError<engine::IndexOutOfRangeError>([&] { (void)list[i]; },
                                                  "index was outside the bounds of the buffer.", "i");
        ExpectError<engine::IndexOutOfRangeError>([&] { list[i] = "z"; },
                                                  "index was outside the bounds of the buffer.", "i");
    }
    ExpectError<engine::ArgumentOutOfRangeError>([] { CBetterList<int> bad(-1); },
                                                 "capacity must be greater than or equal to zero.", "capacity");
    CBetterList<int> reserved(10);
    EXPECT_GE(reserved.buffer.capacity(), 10u);
    EXPECT_EQ(reserved.Count(), 0);
}

TEST(CBetterListTest, RemoveRangeTruncatesAndKeepsContents) {
    struct Case {
        int start;
        int wantCount;
    };
    // A negative start is taken as 0, and a start at or past the count changes nothing.
    const Case cases[] = {{-5, 0}, {0, 0}, {1, 1}, {3, 3}, {4, 3}, {100, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        auto list = ListOf({"a", "b", "c"});
        list.RemoveRange(c.start);
        EXPECT_EQ(list.Count(), c.wantCount);
        // The whole buffer is compared, so the elements cut off must still be in their slots.
        EXPECT_EQ(list.buffer, (Strings{"a", "b", "c"}));
    }
}

TEST(CBetterListTest, GetRangeSkipsPositionsOutsideAndReturnsTheSameList) {
    struct Case {
        int start;
        int count;
        Strings want;
    };
    // Start -2 with count 5 covers positions -2 to 2, of which only 0 and 1 hold elements. In the
    // case with two greatest ints, start plus count does not fit an int, so the end of the range
    // cannot be a plain int sum. From the smallest int, the range ends before position 0.
    const Case cases[] = {
        {-2, 5, {"a", "b"}}, {0, 0, {}},     {0, -3, {}},
        {1, 5, {"b"}},       {2, 1, {}},     {2147483647, 2147483647, {}},
        {-2147483647 - 1, 2147483647, {}},
    };
    auto list = ListOf({"a", "b"});
    // This leaves a pooled slot at position 2, which the case with start 2 and count 1 must not
    // return.
    list.Add("pooled");
    list.Pop();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "," << c.count);
        auto out = ListOf({"old", "old", "old"});
        // The method returns the caller's own list, not a copy, after replacing its three old
        // elements.
        EXPECT_EQ(&list.GetRange(c.start, c.count, out), &out);
        EXPECT_EQ(Items(out), c.want);
    }
}

TEST(CBetterListTest, FindAllFillsTheCallersListAndPassesObjThrough) {
    CBetterList<int> list;
    for (int v : {5, 1, 8, 3, 9}) list.Add(v);
    CBetterList<int> out;
    // FindAll empties the target first, so 100 must be gone afterwards.
    out.Add(100);
    list.FindAll([](const int& v) { return v > 4; }, out);
    EXPECT_EQ(Items(out), (std::vector<int>{5, 8, 9}));

    auto limit = std::make_shared<int>(6);
    // The address seen in each call is recorded. All five must be the caller's object, which shows
    // that obj reaches the predicate unchanged.
    std::vector<const void*> seen;
    list.FindAll(
        [&](const int& v, const std::any& obj) {
            auto p = std::any_cast<std::shared_ptr<int>>(obj);
            seen.push_back(p.get());
            return v < *p;
        },
        std::any(limit), out);
    EXPECT_EQ(Items(out), (std::vector<int>{5, 1, 3}));
    EXPECT_EQ(seen, std::vector<const void*>(5, limit.get()));
    EXPECT_EQ(list.Find([](const int& v, const std::any& obj) { return v == std::any_cast<int>(obj); }, std::any(3)), 3);
}

TEST(CBetterListTest, AddRangeReverseAndTheSelfGuards) {
    auto list = ListOf({"a"});
    auto other = ListOf({"b", "c"});
    list.AddRange(other);
    list.AddRange(Strings{"d"});
    EXPECT_EQ(Items(list), (Strings{"a", "b", "c", "d"}));
    list.Reverse();
    EXPECT_EQ(Items(list), (Strings{"d", "c", "b", "a"}));
    // The count is 3 while "a" stays in slot 3. Reversing swaps only d, c, b and leaves the pooled
    // "a" where it is.
    list.RemoveRange(3);
    list.Reverse();
    EXPECT_EQ(list.buffer, (Strings{"b", "c", "d", "a"}));

    // Adding a list to itself would read from a buffer that grows at the same time, so the list
    // and its bare buffer are both refused, and the count stays at 3.
    ExpectError<engine::ArgumentError>([&] { list.AddRange(list); }, "list must not be this list.", "list");
    ExpectError<engine::ArgumentError>([&] { list.AddRange(list.buffer); },
                                       "list must not be this list's own buffer.", "list");
    EXPECT_EQ(list.Count(), 3);
}

TEST(CBetterListTest, EnumerationFollowsTheLiveCountAndCannotRestart) {
    CBetterList<int> list;
    for (int v : {1, 2, 3}) list.Add(v);
    std::vector<int> seen;
    // The end is checked against the current count at each step. The 4 added at the first element
    // is popped again at the third, so the loop ends after 3.
    for (int v : list) {
        seen.push_back(v);
        if (v == 1) list.Add(4);
        if (v == 3) list.Pop();
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

    auto e = list.GetEnumerator();
    ASSERT_TRUE(e.MoveNext());
    EXPECT_EQ(e.Current(), 1);
    // The enumerator has already started, yet it reaches the element added now.
    list.Add(5);
    std::vector<int> rest;
    while (e.MoveNext()) rest.push_back(e.Current());
    EXPECT_EQ(rest, (std::vector<int>{2, 3, 5}));
    // After the end, Current keeps the last element.
    EXPECT_EQ(e.Current(), 5);
    EXPECT_THROW(e.Reset(), engine::NotSupportedError);
    e.Dispose();
}

// The order that swapping neighbours on a positive result converges to, step by step as the
// list has always sorted.
template <class T, class Compare>
void NeighbourSwapSort(std::vector<T>& v, Compare cmp) {
    // For an empty vector last is -1, so the loop does not run.
    int n = static_cast<int>(v.size()), last = n - 1, start = 0;
    while (start < last) {
        bool changed = false;
        for (int i = start; i < last; ++i) {
            // Only a positive result swaps, so equal elements never pass each other and the
            // reference order is stable.
            if (cmp(v[i], v[i + 1]) > 0) {
                std::swap(v[i], v[i + 1]);
                changed = true;
            } else if (!changed) {
                // Pairs before the first swap are in order, so the next pass may skip most of
                // them. It begins one pair before the last of these, because a smaller element
                // that moved down may have to move further. The running inner loop is not
                // affected, as i was set from the old start.
                start = i == 0 ? 0 : i - 1;
            }
        }
        if (!changed) break;
    }
}

// An element of id * 1000 + key; comparers look at the key only, so ties must keep id order.
// The padding makes the sort's stack buffer hold fewer elements (none for the largest), so
// every way of merging gets its turn.
template <std::size_t Pad>
struct Item {
    // With v = 5007 the id is 5 and the key is 7. Keys must stay below 1000 or they would spill
    // into the id.
    int v = 0;
    std::array<char, Pad> pad{};
    int id() const { return v / 1000; }
    int key() const { return v % 1000; }
    friend bool operator==(const Item&, const Item&) = default;
};

template <class T>
class CBetterListSort : public ::testing::Test {};
using SortElements = ::testing::Types<Item<0>, Item<700>, Item<3000>>;
TYPED_TEST_SUITE(CBetterListSort, SortElements);

TYPED_TEST(CBetterListSort, StableAndAlwaysComparesTheEarlierElementFirst) {
    using T = TypeParam;
    // Besides rising and falling order, one comparer treats all elements as equal and one knows
    // only two groups, so the order within ties is put to the test.
    struct Comparer {
        const char* name;
        std::int32_t (*cmp)(const T&, const T&);
    };
    const Comparer comparers[] = {
        {"ascending", [](const T& l, const T& r) { return (l.key() > r.key()) - (l.key() < r.key()); }},
        {"descending", [](const T& l, const T& r) { return (r.key() > l.key()) - (r.key() < l.key()); }},
        {"all equal", [](const T&, const T&) { return 0; }},
        {"odd keys last", [](const T& l, const T& r) { return (l.key() % 2) - (r.key() % 2); }},
    };
    // True for the padded elements, which are over 100 bytes each; they skip the 2100-element run.
    const bool small = sizeof(T) > 100;
    std::mt19937 rng(7);
    for (int n : {0, 1, 2, 3, 15, 16, 17, 33, 100, 517, 2100}) {
        if (small && n > 600) continue;
        // Three different keys give many ties, a thousand give few.
        for (int keys : {3, 1000}) {
            std::vector<T> input(static_cast<std::size_t>(n));
            for (int id = 0; id < n; ++id) input[static_cast<std::size_t>(id)].v = id * 1000 + static_cast<int>(rng() % keys);
            for (const Comparer& c : comparers) {
                SCOPED_TRACE(testing::Message() << c.name << " n=" << n << " keys=" << keys);
                CBetterList<T> list;
                for (const T& v : input) list.Add(v);
                // Add and Pop leave a slot with v = 0 just above the list. A sort that ran to the
                // end of the buffer would mix it in, which the check of slot n below would show.
                list.Add(T{-1});
                list.Pop();  // a pooled slot above the list must not take part
                int calls = 0;
                bool earlierFirst = true;
                list.Sort([&](const T& l, const T& r) {
                    ++calls;
                    // Ids rise with the starting position, so a left id below the right one means
                    // that the earlier element came first. One breach leaves the flag false for
                    // the rest of the sort.
                    earlierFirst = earlierFirst && l.id() < r.id();
                    return c.cmp(l, r);
                });
                std::vector<T> want = input;
                NeighbourSwapSort(want, c.cmp);
                EXPECT_TRUE(Items(list) == want);
                EXPECT_TRUE(earlierFirst);
                EXPECT_EQ(list.buffer[static_cast<std::size_t>(n)].v, 0);
                // Fewer than two elements leave nothing to compare.
                if (n < 2) {
                    EXPECT_EQ(calls, 0);
                }
            }
        }
    }
}

TEST(CBetterListTest, SortWithTheDeclaredComparerType) {
    CBetterList<int> list;
    for (int v : {3, 1, 2}) list.Add(v);
    // Subtraction works as a comparer for small values like these; for ints far apart the
    // difference could overflow.
    list.Sort(CBetterList<int>::CompareFunc([](const int& l, const int& r) { return l - r; }));
    EXPECT_EQ(Items(list), (std::vector<int>{1, 2, 3}));
}

// A comparer that throws mid-merge leaves every element in the list, in some order.
TEST(CBetterListTest, SortLosesNoElementWhenTheComparerThrows) {
    CBetterList<std::string> list;
    std::vector<std::string> input;
    // 37 and 300 have no common factor, so the strings "0" to "299" each appear once, out of
    // order.
    for (int i = 0; i < 300; ++i) input.push_back(std::to_string((i * 37) % 300));
    for (const auto& s : input) list.Add(s);
    int calls = 0;
    EXPECT_THROW(list.Sort([&](const std::string& l, const std::string& r) {
        // A sort that needed fewer than 1500 comparisons would never throw and would fail the
        // test.
        if (++calls == 1500) throw std::runtime_error("stop");
        return l.compare(r);
    }),
                 std::runtime_error);
    auto got = Items(list);
    // Both sides are sorted because the order after the exception is open. A string that was moved
    // out and not put back would show up as a difference.
    std::sort(got.begin(), got.end());
    std::sort(input.begin(), input.end());
    EXPECT_EQ(got, input);
}

}  // namespace
