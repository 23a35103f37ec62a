/*
 * Checks the integer vectors at the edges of 32-bit arithmetic: sums, differences, scaling,
 * products and squared lengths wrap modulo 2^32 instead of saturating. The table-driven cases
 * compare through ExpectDot, which reports each axis by itself. The rest covers signs, text form,
 * equality and that changing a copy leaves the original alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "MainScripts/Struct/Dot2.h"
#include "MainScripts/Struct/Dot3.h"

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

void ExpectDot(const Dot2& d, std::int32_t x, std::int32_t y) {
    EXPECT_EQ(d.x, x);
    EXPECT_EQ(d.y, y);
}

TEST(Dot2Test, ArithmeticWrapsAtThe32BitLimits) {
    struct Case {
        const char* what;
        Dot2 got;
        Dot2 want;
    };
    // Results are kept modulo 2^32: kMax * 2 is 2^32 - 2, read as -2, and 0x40000000 * 2 is 2^31,
    // read as kMin. Negating kMin gives 2^31 too, so it comes back as kMin.
    const Case cases[] = {
        {"sum", Dot2(3, -4) + Dot2(10, 20), {13, 16}},
        {"sum past max", Dot2(kMax, 0) + Dot2(1, 0), {kMin, 0}},
        {"sum past min", Dot2(0, kMin) + Dot2(0, -1), {0, kMax}},
        {"difference", Dot2(3, -4) - Dot2(10, 20), {-7, -24}},
        {"difference past min", Dot2(kMin, 0) - Dot2(1, 0), {kMax, 0}},
        {"difference past max", Dot2(kMax, 0) - Dot2(-1, 0), {kMin, 0}},
        {"scale", Dot2(3, -4) * 5, {15, -20}},
        {"scale past max", Dot2(kMax, 0x40000000) * 2, {-2, kMin}},
        {"scale min by -1", Dot2(kMin, 1) * -1, {kMin, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectDot(c.got, c.want.x, c.want.y);
    }
}

TEST(Dot2Test, ProductsAndSquaredLengths) {
    EXPECT_EQ(Dot2(3, 4) * Dot2(3, 4), 25);
    EXPECT_EQ(Dot2(2, -3) * Dot2(5, 7), -11);
    EXPECT_EQ(Dot2(3, 4).Pow2(), 25);
    EXPECT_EQ(Dot2::DistancePow2(Dot2(1, 1), Dot2(4, 5)), 25);
    // 65536² wraps to 0; (max)² wraps to 1.
    EXPECT_EQ(Dot2(65536, 0).Pow2(), 0);
    EXPECT_EQ(Dot2(kMax, 0).Pow2(), 1);
    // Each product wraps to 1 and the two are added.
    EXPECT_EQ(Dot2(kMax, kMax) * Dot2(kMax, kMax), 2);
    // kMax - kMin is 2^32 - 1, which wraps to -1 and squares to 1, so points at opposite ends of
    // the range look adjacent.
    EXPECT_EQ(Dot2::DistancePow2(Dot2(kMax, 0), Dot2(kMin, 0)), 1);
}

TEST(Dot2Test, AbsAndSigns) {
    struct Case {
        Dot2 in;
        Dot2 abs;
        Dot2 normal;
    };
    // Normal gives the sign of each axis, not a unit-length vector. Abs leaves kMin negative
    // because 2^31 does not fit, while kMin + 1 turns into kMax.
    const Case cases[] = {
        {{5, -7}, {5, 7}, {1, -1}},
        {{0, 3}, {0, 3}, {0, 1}},
        {{0, 0}, {0, 0}, {0, 0}},
        {{kMin, -1}, {kMin, 1}, {-1, -1}},
        {{kMax, kMin + 1}, {kMax, kMax}, {1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.ToString());
        ExpectDot(c.in.Abs(), c.abs.x, c.abs.y);
        ExpectDot(c.in.Normal(), c.normal.x, c.normal.y);
        EXPECT_EQ(c.in.NormalX(), c.normal.x);
        EXPECT_EQ(c.in.NormalY(), c.normal.y);
    }
}

TEST(Dot2Test, ToStringHasNoSpaces) {
    EXPECT_EQ(Dot2(0, -12).ToString(), "(0,-12)");
    EXPECT_EQ(Dot2(3, -4).ToString(), "(3,-4)");
    EXPECT_EQ(Dot2(kMin, kMax).ToString(), "(-2147483648,2147483647)");
    EXPECT_EQ(Dot2().ToString(), "(0,0)");
}

TEST(Dot2Test, ZeroClearAndEqualWorkOnCopies) {
    Dot2 z = Dot2::Zero();
    z.x = 9;
    EXPECT_EQ(z.x, 9);
    ExpectDot(Dot2::Zero(), 0, 0);

    Dot2 original(1, 2);
    Dot2 copy = original;
    copy.Clear();
    ExpectDot(copy, 0, 0);
    ExpectDot(original, 1, 2);

    EXPECT_TRUE(original.Equal(1, 2));
    EXPECT_FALSE(Dot2(2, 1).Equal(1, 2));
    EXPECT_TRUE(original.Equal(Dot2(1, 2)));
    EXPECT_FALSE(original.Equal(Dot2(1, 3)));
}

TEST(Dot3Test, ClearAndEqual) {
    Dot3 a(1, 2, 3);
    Dot3 b = a;
    EXPECT_TRUE(a.Equal(b));
    // Only z differs now, so Equal must compare the third axis too.
    b.z = 4;
    EXPECT_FALSE(a.Equal(b));
    b.Clear();
    EXPECT_TRUE(b.Equal(Dot3()));
    EXPECT_TRUE(a.Equal(Dot3(1, 2, 3)));
}

}  // namespace
