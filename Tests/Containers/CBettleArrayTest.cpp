/*
 * Checks that an array keeps its size apart from its storage: Size allocates only when the array
 * must grow, and otherwise just moves the limit below which an index reads storage. At or above
 * that limit an index gives the element's default; below it the vector's own bounds decide.
 * Comparing ArrayData pointers tells reuse from reallocation.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "MainScripts/ProjectScript/CBettleArray.h"
#include "MainScripts/Struct/Dot2.h"
#include "Tests/Containers/ExpectError.h"

namespace {

const std::string kOutside = "index was outside the bounds of the array.";

TEST(CBettlerArrayTest, SizeReusesTheArrayUntilItMustGrow) {
    CBettlerArray<int> arr;
    EXPECT_EQ(arr.Size(), 0);
    EXPECT_EQ(arr.ArrayData(), nullptr);
    for (int i : {0, 1, 100}) EXPECT_EQ(arr[i], 0);
    arr.Size(0);
    EXPECT_EQ(arr.ArrayData(), nullptr);

    arr.Size(4);
    auto data = arr.ArrayData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(arr[4], 0);
    for (int i = 0; i < 4; ++i) (*data)[i] = i + 1;

    arr.Size(2);
    EXPECT_EQ(arr.ArrayData(), data);
    EXPECT_EQ(arr[1], 2);
    EXPECT_EQ(arr[2], 0);
    EXPECT_EQ(arr[3], 0);
    // Shrinking cleared nothing, so growing back within the four slots brings 3 and 4 into view
    // again.
    arr.Size(4);
    EXPECT_EQ(arr[2], 3);
    EXPECT_EQ(arr[3], 4);

    for (int size : {0, -3}) {
        arr.Size(size);
        EXPECT_EQ(arr.ArrayData(), data);
        EXPECT_EQ(arr[0], 0);
        EXPECT_EQ(arr[3], 0);
    }

    // Five exceeds the four slots, so a new array of defaults replaces the old one and its values
    // are not carried over.
    arr.Size(5);
    ASSERT_NE(arr.ArrayData(), data);
    EXPECT_EQ(*arr.ArrayData(), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST(CBettlerArrayTest, IndexesBelowTheSizeOutsideTheArrayFail) {
    CBettlerArray<Dot2> arr;
    arr.Size(3);
    (*arr.ArrayData())[2] = Dot2(7, 8);
    EXPECT_TRUE(arr[2].Equal(7, 8));
    EXPECT_TRUE(arr[3].Equal(Dot2::Zero()));
    // A negative index is below the size, so it is not answered with the default.
    ExpectError<engine::IndexOutOfRangeError>([&] { (void)arr[-1]; }, kOutside, "i");

    // A shorter array assigned by a caller is used as it is; the size stays.
    arr.ArrayData(std::make_shared<std::vector<Dot2>>(1));
    EXPECT_EQ(arr.Size(), 3);
    ExpectError<engine::IndexOutOfRangeError>([&] { (void)arr[2]; }, kOutside, "i");
    arr.ArrayData(nullptr);
    ExpectError<engine::IndexOutOfRangeError>([&] { (void)arr[0]; }, kOutside, "i");
}

}  // namespace
