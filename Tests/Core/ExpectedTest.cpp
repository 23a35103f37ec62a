#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "Engine/Core/Expected.h"

using namespace engine;

namespace {

struct Failure {
    int code = 0;
    std::string why;
};

Expected<std::string, Failure> Step(bool works) {
    if (!works) return Unexpected(Failure{404, "not found"});
    return "payload";  // made from anything its value can be made from
}

}  // namespace

TEST(ExpectedTest, HoldsTheValueOrTheError) {
    auto good = Step(true);
    ASSERT_TRUE(good);
    EXPECT_TRUE(good.has_value());
    EXPECT_EQ(*good, "payload");
    EXPECT_EQ(good->size(), 7u);
    EXPECT_EQ(good.value(), "payload");
    EXPECT_EQ(good.value_or("other"), "payload");

    auto bad = Step(false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 404);
    EXPECT_EQ(bad.error().why, "not found");
    EXPECT_EQ(bad.value_or("other"), "other");

    // Unexpected deduces its own type; the result takes any error its E can be made from.
    Expected<int, std::string> parsed = Unexpected("no digits");
    EXPECT_EQ(parsed.error(), "no digits");
    EXPECT_EQ((Expected<int, std::string>().value()), 0);  // a default result holds a made value
}

// Reading the side a result does not hold throws instead of reading the other side's bytes, for
// the value and the error alike, the void form included.
TEST(ExpectedTest, ReadingTheWrongSideThrows) {
    auto bad = Step(false);
    EXPECT_THROW((void)*bad, BadExpectedAccess);
    EXPECT_THROW((void)bad->size(), BadExpectedAccess);
    EXPECT_THROW((void)bad.value(), BadExpectedAccess);
    EXPECT_THROW((void)std::move(bad).value(), BadExpectedAccess);
    EXPECT_THROW((void)Step(true).error(), BadExpectedAccess);
    EXPECT_THROW((void)Step(true).error(), InvalidOperationError);

    Expected<void, std::string> done;
    EXPECT_TRUE(done);
    EXPECT_NO_THROW(done.value());
    EXPECT_THROW((void)done.error(), BadExpectedAccess);
    Expected<void, std::string> failed = Unexpected(std::string("disk full"));
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "disk full");
    EXPECT_THROW(failed.value(), BadExpectedAccess);
    EXPECT_THROW(*failed, BadExpectedAccess);
}

// One type on both sides stays apart by side; move-only values and errors move through.
TEST(ExpectedTest, SameTypeOnBothSidesAndMoveOnlyParts) {
    Expected<std::string, std::string> value = std::string("value");
    Expected<std::string, std::string> error = Unexpected(std::string("error"));
    EXPECT_TRUE(value);
    EXPECT_EQ(*value, "value");
    EXPECT_FALSE(error);
    EXPECT_EQ(error.error(), "error");

    Expected<std::unique_ptr<int>, std::unique_ptr<std::string>> owned = std::make_unique<int>(3);
    std::unique_ptr<int> taken = *std::move(owned);
    EXPECT_EQ(*taken, 3);
    EXPECT_TRUE(owned);  // still holding the value side, now moved from
    Expected<std::unique_ptr<int>, std::unique_ptr<std::string>> lost =
        Unexpected(std::make_unique<std::string>("gone"));
    auto moved = std::move(lost);
    ASSERT_FALSE(moved);
    EXPECT_EQ(*moved.error(), "gone");
    std::unique_ptr<std::string> why = std::move(moved).error();
    EXPECT_EQ(*why, "gone");
}
