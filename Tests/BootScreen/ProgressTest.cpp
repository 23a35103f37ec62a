/*
 * Drives the boot screen's two progress calls and reads back the slider and the loading text.
 * UpdateProgress takes two counts and a format string: it sets the bar from their ratio first and
 * formats the text afterwards, so a bad format leaves a moved bar beside the old text.
 * UpdateProgressPercent hands on its fraction and text without formatting. Two tables hold the
 * accepted formats with their exact results and the ones that must throw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Engine/Core/Errors.h"
#include "MainScripts/Tools/CompositeFormat.h"
#include "Tests/BootScreen/BootScreenFixture.h"

namespace {

// The placeholder {0} in tips takes cur and {1} takes total; a row may leave either unused.
struct FormatCase {
    const char* tips;
    std::int32_t cur, total;
    const char* expected;
};

// Ties round away from zero: 1250 with G2 is 1.25E+03 and becomes 1.3E+03. Width counts
// characters, not bytes: "1000‰" has five, so width 6 adds one space. A trailing comma in a
// pattern divides by 1000, so 1234567 becomes 1234.567 and shows 1235. Surplus digits go to the
// leftmost place, which turns 123456 under 00-00 into 1234-56. An empty third section falls back
// to the first, so zero still prints "0".
const FormatCase kFormats[] = {
    // placeholders and braces
    {"{0}/{1}", 3, 4, "3/4"},
    {"下载中 {0}/{1}", 3, 4, "下载中 3/4"},
    {"{1}-{0}-{1}", 3, 4, "4-3-4"},
    {"no placeholder", 3, 4, "no placeholder"},
    {"{{0}} {0}", 3, 4, "{0} 3"},
    {"{{{0}}}", 3, 4, "{3}"},
    {"}}{{", 3, 4, "}{"},
    {"{0}", std::numeric_limits<std::int32_t>::min(), 1, "-2147483648"},
    // alignment
    {"[{0,5}]", 42, 0, "[   42]"},
    {"[{0,-5}]", 42, 0, "[42   ]"},
    {"[{0,2}]", 12345, 0, "[12345]"},
    {"[{0 , -4:D2}]", 7, 0, "[07  ]"},
    {"[{0,6:0‰}]", 1, 0, "[ 1000‰]"},
    // standard formats with precision
    {"{0:D3}", 7, 0, "007"},
    {"{0:d3}", -7, 0, "-007"},
    {"{0:D1}", 123, 0, "123"},
    {"{0:N}", 1234567, 0, "1,234,567.00"},
    {"{0:N0}", -1234, 0, "-1,234"},
    {"{0:n1}", 999, 0, "999.0"},
    {"{0:F}", 5, 0, "5.00"},
    {"{0:F0}", 5, 0, "5"},
    {"{0:f3}", -12, 0, "-12.000"},
    {"{0:X}", 255, 0, "FF"},
    {"{0:x4}", 255, 0, "00ff"},
    {"{0:X}", -1, 0, "FFFFFFFF"},
    {"{0:X8}", 26, 0, "0000001A"},
    {"{0:E}", 12345, 0, "1.234500E+004"},
    {"{0:e2}", 12355, 0, "1.24e+004"},
    {"{0:E0}", 5, 0, "5E+000"},
    {"{0:E2}", 99999, 0, "1.00E+005"},
    {"{0:E}", 0, 0, "0.000000E+000"},
    {"{0:E1}", -150, 0, "-1.5E+002"},
    {"{0:G}", -42, 0, "-42"},
    {"{0:G3}", 12345, 0, "1.23E+04"},
    {"{0:g2}", 999, 0, "1e+03"},
    {"{0:G2}", 1250, 0, "1.3E+03"},
    {"{0:G5}", 123, 0, "123"},
    {"{0:G0}", 7, 0, "7"},
    {"{0:P}", 3, 0, "300.00 %"},
    {"{0:P0}", -1, 0, "-100 %"},
    {"{0:p1}", 12345, 0, "1,234,500.0 %"},
    // custom patterns
    {"{0:000}", 7, 0, "007"},
    {"{0:#,##0}", 1234567, 0, "1,234,567"},
    {"{0:#,##0}", 0, 0, "0"},
    {"[{0:#}]", 0, 0, "[]"},
    {"{0:0.00}", 5, 0, "5.00"},
    {"{0:#.##}", 5, 0, "5"},
    {"{0:#,0.0#}", -1234, 0, "-1,234.0"},
    {"{0:0,}", 1234567, 0, "1235"},
    {"{0:0,,.0}", 1500000, 0, "1.5"},
    {"{0:00-00}", 123456, 0, "1234-56"},
    {"{0:(###) ###-####}", 2147483647, 0, "(214) 748-3647"},
    {"{0:0%}", 3, 0, "300%"},
    {"{1:0.0%}", 0, 4, "400.0%"},
    {"{0:0;(0);zero}", -5, 0, "(5)"},
    {"{0:0;(0);zero}", 0, 0, "zero"},
    {"{0:0;(0);zero}", 5, 0, "5"},
    {"{0:#,##0;-#,##0;}", 0, 0, "0"},
    {"{0:'#'0}", 5, 0, "#5"},
    {"{0:\\#0}", 5, 0, "#5"},
    {"{0:0 个}", 3, 0, "3 个"},
};

// Only indexes 0 and 1 exist, so {2} and {10} fail. A space before the index is refused, although
// {0 , -4:D2} above allows spaces after it. The last entry starts with a valid placeholder and
// must still leave no partial text.
const char* const kMalformed[] = {
    "{",     "}",      "{0",        "{0,}",     "{0,-}",      "{a}",     "{ 0}",   "{0:D3",
    "x}y",   "{-1}",   "{0,5x}",    "{0:{}",    "{2}",        "{10}",    "{0:Q}",  "{0:C2}",
    "{0:D100}", "{0,1000000}", "{1000000}", "ok {0} then {",
};

}  // namespace

TEST_F(BootScreenTest, UpdateProgressFormatsTheCounts) {
    for (const auto& c : kFormats) {
        view->UpdateProgress(c.cur, c.total, c.tips);
        EXPECT_EQ(view->txtLoading->text(), c.expected) << "tips: " << c.tips;
    }
}

TEST_F(BootScreenTest, MalformedTipsThrowAfterTheBarIsSetAndKeepTheText) {
    for (const char* tips : kMalformed) {
        // Sets a bar and a text that differ from the call's own results, so 1/2 = 0.5 proves the
        // bar moved and "before" proves the text did not.
        view->UpdateProgressPercent(0.1f, "before");
        EXPECT_THROW(view->UpdateProgress(1, 2, tips), engine::FormatError) << "tips: " << tips;
        EXPECT_FLOAT_EQ(view->progressSlider->value(), 0.5f) << "tips: " << tips;
        EXPECT_EQ(view->txtLoading->text(), "before") << "tips: " << tips;
    }
    // The formatter stands on its own too, for callers other than the view.
    EXPECT_THROW(hotshell::composite_format::FormatNumber(1, "Z"), engine::FormatError);
    EXPECT_EQ(hotshell::composite_format::FormatNumber(-3, ""), "-3");
}

// A total of zero or less gives a full bar; dividing 2 by -5 would give -0.4, which the slider
// would hold at 0.
TEST_F(BootScreenTest, UpdateProgressSetsTheBarToTheFractionDone) {
    struct Case {
        std::int32_t cur, total;
        float bar;
    } const cases[] = {
        {3, 4, 0.75f},
        {0, 0, 1.0f},   // nothing to do counts as done
        {2, -5, 1.0f},
        {5, 4, 1.0f},   // 1.25 reaches the slider, which keeps its range
        {-1, 4, 0.0f},
    };
    for (const auto& c : cases) {
        view->UpdateProgress(c.cur, c.total, "{0}/{1}");
        EXPECT_FLOAT_EQ(view->progressSlider->value(), c.bar) << c.cur << " of " << c.total;
    }
    // The last case's counts appear as passed, even though its bar was held at 0.
    EXPECT_EQ(view->txtLoading->text(), "-1/4");
    view->UpdateProgress(7, 0, "{0} of {1}");
    EXPECT_EQ(view->txtLoading->text(), "7 of 0") << "a zero total still formats both counts";

    // A wider bar shows what a fraction beyond 1 was passed.
    view->progressSlider->SetRange(0, 2);
    view->UpdateProgress(5, 4, "");
    EXPECT_FLOAT_EQ(view->progressSlider->value(), 1.25f);
}

TEST_F(BootScreenTest, UpdateProgressPercentTakesBothAsGiven) {
    view->UpdateProgressPercent(0.42f, "{0} 42%");
    EXPECT_FLOAT_EQ(view->progressSlider->value(), 0.42f);
    // The braces survive because this call does not treat the text as a format.
    EXPECT_EQ(view->txtLoading->text(), "{0} 42%");
}
