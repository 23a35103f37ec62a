/*
 * Pins down how CBetterDic keeps a map and, if asked to, a key list and a value list beside it.
 * The two constructor flags choose the lists; Count and lookups by key use the map, while GetKey,
 * GetValue, Find, FindAll and GetRange use the lists. The tests follow both through adding,
 * replacing, removing and clearing, including the cases where they stop lining up.
 */
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <string>
#include <vector>

#include "MainScripts/ProjectScript/CBetterDic.h"
#include "Tests/Containers/ExpectError.h"

namespace {

using Dic = CBetterDic<std::uint32_t, std::string>;

// Keys and values by position, up to Count.
std::vector<std::string> Values(Dic& dic) {
    // Count comes from the map and the values from the list, so the result matches the map only
    // while both hold the same number of entries.
    std::vector<std::string> out;
    for (int i = 0; i < dic.Count(); ++i) out.push_back(dic.GetValue(i));
    return out;
}
std::vector<std::uint32_t> Keys(Dic& dic) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < dic.Count(); ++i) out.push_back(dic.GetKey(i));
    return out;
}

const std::string kKeyMissing = "the given key was not present in the dictionary.";
const std::string kOutside = "index was outside the bounds of the buffer.";

TEST(CBetterDicTest, UnmaintainedListsGiveDefaultsAndFindNothing) {
    // Without flags neither list is kept, so access by position gives defaults although the map
    // has an entry.
    Dic dic;
    dic.Add(1, "a");
    EXPECT_EQ(dic.Count(), 1);
    EXPECT_EQ(dic[1], "a");
    EXPECT_EQ(dic.GetKey(0), 0u);
    EXPECT_EQ(dic.GetValue(0), "");
    EXPECT_EQ(dic.Find([](const std::string&) { return true; }), "");
    CBetterList<std::string> out;
    out.Add("old");
    // The caller's list is emptied even when nothing can be found, so "old" does not survive.
    dic.FindAll([](const std::string&) { return true; }, out);
    EXPECT_EQ(out.Count(), 0);
    dic.GetRange(0, 5, out);
    EXPECT_EQ(out.Count(), 0);
}

TEST(CBetterDicTest, MaintainedListsFollowAddReplaceAndTheIndexerWrite) {
    Dic dic(true, true);
    dic.Add(1, "a");
    dic.Add(2, "b");
    dic.Add(3, "c");
    EXPECT_EQ(dic.GetKey(1), 2u);
    EXPECT_EQ(dic.GetValue(1), "b");
    for (int index : {-1, 3}) {
        EXPECT_EQ(dic.GetKey(index), 0u);
        EXPECT_EQ(dic.GetValue(index), "");
    }

    // Adding a key that exists changes nothing unless the third argument is true; then the value
    // is replaced in its place.
    dic.Add(2, "x");
    EXPECT_EQ(dic[2], "b");
    dic.Add(2, "x", true);
    EXPECT_EQ(dic.GetValue(1), "x");
    EXPECT_EQ(dic[2], "x");
    EXPECT_EQ(Keys(dic), (std::vector<std::uint32_t>{1, 2, 3}));

    // The indexer's write moves the entry's value to the end: the lists no longer line up.
    dic.Set(1, "y");
    EXPECT_EQ(Values(dic), (std::vector<std::string>{"x", "c", "y"}));
    EXPECT_EQ(dic.GetKey(0), 1u);
    EXPECT_EQ(dic[1], "y");

    EXPECT_EQ(dic.Find([](const std::string& v) { return v != "x"; }), "c");
    // The literal is stored in the std::any as const char*, and any_cast needs exactly that type.
    EXPECT_EQ(dic.Find([](const std::string& v, const std::any& obj) { return v == std::any_cast<const char*>(obj); },
                       std::any("y")),
              "y");
    CBetterList<std::string> out;
    dic.FindAll([](const std::string& v) { return v != "c"; }, out);
    EXPECT_EQ(std::vector<std::string>(out.buffer.begin(), out.buffer.begin() + out.size),
              (std::vector<std::string>{"x", "y"}));
    // Five are asked for from position 1, but only two are left.
    dic.GetRange(1, 5, out);
    EXPECT_EQ(std::vector<std::string>(out.buffer.begin(), out.buffer.begin() + out.size),
              (std::vector<std::string>{"c", "y"}));
}

TEST(CBetterDicTest, IndexerErrorsChangeNothing) {
    Dic dic(true, true);
    dic.Add(1, "a");
    ExpectError<engine::KeyNotFoundError>([&] { (void)dic[9]; }, kKeyMissing, "i");
    ExpectError<engine::KeyNotFoundError>([&] { dic.Set(9, "z"); }, kKeyMissing, "i");
    EXPECT_EQ(dic.Count(), 1);
    EXPECT_EQ(Values(dic), (std::vector<std::string>{"a"}));

    // Without the value list the write adds an entry the key list never receives.
    dic.mIsHasValues = false;
    dic.Set(9, "z");
    EXPECT_EQ(dic.Count(), 2);
    EXPECT_EQ(dic[9], "z");
    // The key list holds only [1]; position 1 lies beyond its backing array.
    ExpectError<engine::IndexOutOfRangeError>([&] { dic.GetKey(1); }, kOutside, "i");
}

TEST(CBetterDicTest, ReplacingAnEntryTheListsNeverSawFailsBeforeTheMapChanges) {
    struct Case {
        const char* what;
        bool keys;
        bool values;
    };
    const Case cases[] = {{"key list", true, false}, {"value list", false, true}, {"both lists", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dic dic(c.keys, c.values);
        dic.Add(1, "a");
        // An entry put straight into the map, past both lists.
        dic.Dic()[7] = "m";
        // The key has no position in the list, and that error comes before the map is written, so
        // "m" is still there.
        ExpectError<engine::IndexOutOfRangeError>([&] { dic.Add(7, "n", true); }, kOutside, "i");
        EXPECT_EQ(dic[7], "m");
        EXPECT_EQ(dic.Count(), 2);
        // A position below Count that the list does not cover reads its backing array.
        if (c.values) ExpectError<engine::IndexOutOfRangeError>([&] { dic.GetValue(1); }, kOutside, "i");
    }

    // A replaced map leaves the lists as they were.
    Dic dic(true, true);
    dic.Add(1, "a");
    // Count now follows the new map with its two entries, while both lists still describe the old
    // one.
    dic.Dic(Dic::Map{{5, "e"}, {6, "f"}});
    EXPECT_EQ(dic.Count(), 2);
    EXPECT_EQ(dic.GetKey(0), 1u);
    EXPECT_EQ(dic.GetValue(0), "a");
}

TEST(CBetterDicTest, RemoveWithRepeatedValuesTakesTheFirstEqualValue) {
    Dic dic(true, true);
    dic.Add(1, "a");
    dic.Add(2, "a");
    dic.Add(3, "b");
    // The value is searched by equality, so the "a" at position 0 goes, not the one added with key
    // 2. The lists still line up only because both values are equal.
    dic.Remove(2);
    EXPECT_EQ(Keys(dic), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(Values(dic), (std::vector<std::string>{"a", "b"}));
    dic.Remove(42);
    EXPECT_EQ(dic.Count(), 2);
    EXPECT_FALSE(dic.ContainsKey(2));
    EXPECT_TRUE(dic.ContainsKey(3));
}

TEST(CBetterDicTest, LookupsClearAndEnumeration) {
    Dic dic(true, true);
    dic.Add(1, "a");
    dic.Add(2, "b");
    std::string value = "stale";
    EXPECT_TRUE(dic.TryGetValue(2, value));
    EXPECT_EQ(value, "b");
    // A failed lookup overwrites the caller's variable with the default instead of leaving "b" in
    // it.
    EXPECT_FALSE(dic.TryGetValue(3, value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(dic.ContainsValue("a"));
    EXPECT_FALSE(dic.ContainsValue("z"));

    // Collecting into a sorted map keeps the test independent of the order of enumeration.
    std::map<std::uint32_t, std::string> seen;
    for (const auto& [k, v] : dic) seen[k] = v;
    EXPECT_EQ(seen, (std::map<std::uint32_t, std::string>{{1, "a"}, {2, "b"}}));

    dic.Clear();
    EXPECT_EQ(dic.Count(), 0);
    EXPECT_EQ(dic.GetValue(0), "");
    EXPECT_FALSE(dic.ContainsValue("a"));
    // The lists start again from position 0.
    dic.Add(5, "e");
    EXPECT_EQ(dic.GetKey(0), 5u);
    EXPECT_EQ(dic.GetValue(0), "e");
}

}  // namespace
