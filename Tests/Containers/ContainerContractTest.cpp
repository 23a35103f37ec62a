// What every container promises whatever its element type: moved-from containers are empty and
// usable, raw pointers are references compared by identity, and any copyable element builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MainScripts/Network/Common/CircularBuffer.h"
#include "MainScripts/ProjectScript/CBetterDic.h"
#include "MainScripts/ProjectScript/CBetterList.h"
#include "MainScripts/ProjectScript/CBettleArray.h"

namespace {

template <class T>
std::vector<T> Walk(const CBetterList<T>& list) {
    std::vector<T> out;
    for (T item : list) out.push_back(item);
    auto e = list.GetEnumerator();
    std::size_t n = 0;
    while (e.MoveNext()) ++n;
    EXPECT_EQ(n, out.size());
    return out;
}

TEST(MovedFromContainers, ListsAreEmptyAndUsable) {
    for (const bool assign : {false, true}) {
        SCOPED_TRACE(assign ? "move assignment" : "move construction");
        CBetterList<std::string> from;
        for (const char* s : {"a", "b", "c"}) from.Add(s);
        CBetterList<std::string> to;
        to.Add("old");
        if (assign)
            to = std::move(from);
        else
            to = CBetterList<std::string>(std::move(from));
        EXPECT_EQ(Walk(to), (std::vector<std::string>{"a", "b", "c"}));

        // NOLINTBEGIN(bugprone-use-after-move): the moved-from list is the subject
        EXPECT_EQ(from.Count(), 0);
        EXPECT_TRUE(Walk(from).empty());
        EXPECT_FALSE(from.Contains("a"));
        EXPECT_EQ(from.IndexOf("a"), -1);
        EXPECT_EQ(from.Pop(), "");
        from.Add("again");
        EXPECT_EQ(Walk(from), (std::vector<std::string>{"again"}));
        // NOLINTEND(bugprone-use-after-move)
    }
}

TEST(MovedFromContainers, DictionaryAndArrayAreEmptyAndUsable) {
    CBetterDic<std::uint32_t, std::string> dic(true, true);
    dic.Add(1, "one");
    dic.Add(2, "two");
    CBetterDic<std::uint32_t, std::string> taken(std::move(dic));
    EXPECT_EQ(taken.Count(), 2);
    EXPECT_EQ(taken.GetValue(1), "two");
    // NOLINTBEGIN(bugprone-use-after-move)
    EXPECT_EQ(dic.Count(), 0);
    EXPECT_FALSE(dic.ContainsKey(1));
    EXPECT_EQ(dic.GetKey(0), 0u);
    dic.Add(3, "three");
    EXPECT_EQ(dic.GetKey(0), 3u);
    EXPECT_EQ(dic.GetValue(0), "three");
    taken = std::move(dic);
    EXPECT_EQ(taken.Count(), 1);
    EXPECT_EQ(dic.Count(), 0);

    CBettlerArray<int> array;
    array.Size(4);
    (*array.ArrayData())[3] = 9;
    CBettlerArray<int> other(std::move(array));
    EXPECT_EQ(other[3], 9);
    EXPECT_EQ(array.Size(), 0);
    EXPECT_EQ(array[3], 0);  // beyond the size: the default, not a missing array
    array.Size(2);
    EXPECT_EQ(array[1], 0);
    // NOLINTEND(bugprone-use-after-move)
}

struct Counted {
    int id = 0;
    static inline int compares = 0;
    bool operator==(const Counted&) const {
        ++compares;
        return true;  // a value test that would call every two objects equal
    }
};

// A raw pointer is a reference: equal only to the same pointer, and never read through.
TEST(RawPointerElements, CompareByIdentity) {
    const char* apple = "apple";
    const char* avocado = "avocado";
    CBetterList<const char*> fruit;
    fruit.Add(apple);
    EXPECT_FALSE(fruit.Contains(avocado));
    EXPECT_EQ(fruit.IndexOf(avocado), -1);
    EXPECT_FALSE(fruit.Remove(avocado));
    EXPECT_EQ(fruit.IndexOf(apple), 0);

    Counted a{1}, b{2};
    CBetterList<Counted*> list;
    list.Add(&a);
    list.Add(nullptr);
    list.Add(&b);
    Counted::compares = 0;
    EXPECT_EQ(list.IndexOf(&b), 2);
    EXPECT_EQ(list.IndexOf(nullptr), 1);
    EXPECT_TRUE(list.Remove(&b));
    EXPECT_EQ(Counted::compares, 0);

    // A pooled slot still holding a pointer to a freed object is passed over unread.
    auto freed = std::make_unique<Counted>();
    list.Add(freed.get());
    list.Clear();
    freed.reset();
    EXPECT_FALSE(list.Contains(&b));
    EXPECT_EQ(Counted::compares, 0);

    CircularBuffer<Counted*> ring(2);
    ring.Put(&a);
    EXPECT_FALSE(ring.Contains(&b));
    EXPECT_TRUE(ring.Contains(&a));
    EXPECT_EQ(Counted::compares, 0);

    CBetterDic<int, Counted*> dic;
    dic.Add(1, &a);
    EXPECT_FALSE(dic.ContainsValue(&b));
    EXPECT_EQ(Counted::compares, 0);
}

// bool is the element type std::vector stores differently; every container takes it.
TEST(EveryElementType, BoolBuildsAndBehaves) {
    CBetterList<bool> flags;
    flags.Add(true);
    flags.Add(false);
    flags.Insert(1, true);
    EXPECT_EQ(Walk(flags), (std::vector<bool>{true, true, false}));
    flags[2] = true;
    EXPECT_TRUE(flags[2]);
    EXPECT_EQ(flags.IndexOf(false), -1);
    flags.Add(false);
    flags.Sort([](const bool& l, const bool& r) { return std::int32_t{l} - std::int32_t{r}; });
    EXPECT_EQ(Walk(flags), (std::vector<bool>{false, true, true, true}));
    EXPECT_TRUE(flags.Remove(true));
    EXPECT_EQ(Walk(flags), (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(flags.Pop());
    EXPECT_EQ(flags.Count(), 2);

    CBetterDic<std::string, bool> dic(true, true);
    dic.Add("sound", true);
    dic.Add("music", false);
    dic.Set("music", true);
    EXPECT_TRUE(dic.GetValue(1));
    EXPECT_TRUE(dic.Find([](const bool& v) { return v; }));

    CircularBuffer<bool> ring(3);
    ring.Put(true);
    ring.Put(false);
    EXPECT_EQ(ring.ToArray(), (std::vector<bool>{true, false}));
    EXPECT_EQ(ring.Get(3), (std::vector<bool>{true, false, false}));

    CBettlerArray<bool> array;
    array.Size(2);
    (*array.ArrayData())[1] = true;
    EXPECT_TRUE(array[1]);
}

}  // namespace
