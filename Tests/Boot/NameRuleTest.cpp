#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "MainScripts/Tools/ModuleName.h"

namespace {

// One rule for names from outside, with what the kinds allow beyond it as parameters.
TEST(NameRuleTest, ModuleNamesAndPictureNamePieces) {
    using namespace std::string_literals;
    const struct {
        std::string name;
        bool module, picture;
    } cases[] = {
        {"Game.Extra", true, true},
        {"a_b-c.1", true, true},
        {"", false, true},
        {"a b", false, true},
        {"中文", false, true},
        {"(1)+[2]", false, true},
        {"..", false, false},
        {"a..b", false, false},
        {"a/b", false, false},
        {"a\\b", false, false},
        {"/abs", false, false},
        {"a\nb", false, false},
        {"a\tb", false, false},
        {"a\x7f" "b", false, false},
        {"a\0b"s, false, false},
        {"a\xc2\x85" "b", false, false},  // a C1 control (NEL), well formed
        {"\xff", false, false},           // not UTF-8
        {"\xe4\xb8", false, false},       // cut short
        {"\xc0\xaf", false, false},       // an overlong '/'
        {"\xed\xa0\x80", false, false},   // a surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hotshell::IsSafeModuleName(c.name), c.module) << c.name;
        EXPECT_EQ(hotshell::IsSafePictureNamePiece(c.name), c.picture) << c.name;
    }
}

}  // namespace
