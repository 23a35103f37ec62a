/*
 * Checks the JSON helpers: parsing with a reason on failure, lookup by key, and conversion of a
 * value to text. Lookups are tried on values that are not objects too, where they must report
 * nothing found instead of failing. Parsing is also held to a nesting limit, which bounds how deep
 * a document can drive code that walks it.
 */
#include <gtest/gtest.h>

#include "Engine/IO/Json.h"

using namespace engine;

TEST(Json, GetStringTakesOnlyStrings) {
    const auto doc = json::Parse(R"({"appversion":"1.0.2","num":12,"obj":{},"nul":null,"empty":""})");
    ASSERT_TRUE(doc);
    struct Case {
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"appversion", "1.0.2"}, {"empty", ""},         {"num", std::nullopt},
        {"obj", std::nullopt},   {"nul", std::nullopt}, {"missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json::GetString(*doc, c.key), c.value) << c.key;
    // The list holds the key's name as an element, which must not be mistaken for a member.
    EXPECT_EQ(json::GetString(json::Value::array({"appversion"}), "appversion"), std::nullopt);

    // Find tells a member that is null from one that is absent, while GetString gives nullopt for
    // both.
    ASSERT_NE(json::Find(*doc, "nul"), nullptr);
    EXPECT_TRUE(json::Find(*doc, "nul")->is_null());
    EXPECT_EQ(json::Find(*doc, "missing"), nullptr);
    EXPECT_EQ(json::Find(json::Value(3), "num"), nullptr);
}

TEST(Json, TextFormOfEveryKind) {
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {R"("版本")", "版本"}, {"12", "12"},     {"-3", "-3"},          {"1.5", "1.5"},
        {"true", "true"},      {"false", "false"}, {"null", ""},         {R"({ "a" : [1, "x"] })", R"({"a":[1,"x"]})"},
        {"[]", "[]"},          {R"("")", ""},
    };
    for (const auto& c : cases) {
        auto v = json::Parse(c.json);
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(json::ToText(*v), c.text) << c.json;
    }
}

TEST(Json, MalformedTextGivesTheReason) {
    for (const char* text : {"", "{", R"({"a":})", "[1,]", "nul"}) {
        std::string error;
        EXPECT_EQ(json::Parse(text, &error), std::nullopt) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(Json, NestingIsCappedOutsideStringsOnly) {
    const auto nested = [](std::size_t levels, char open, char close) {
        return std::string(levels, open) + std::string(levels, close);
    };
    EXPECT_TRUE(json::Parse(nested(512, '[', ']')));
    std::string error;
    // 512 levels pass and 513 do not, so the limit itself is still allowed.
    EXPECT_EQ(json::Parse(nested(513, '[', ']'), &error), std::nullopt);
    EXPECT_EQ(error, "nested deeper than 512 levels");
    // Objects count like lists.
    std::string objects;
    for (int i = 0; i < 513; ++i) objects += R"({"a":)";
    objects += "1" + std::string(513, '}');
    EXPECT_EQ(json::Parse(objects), std::nullopt);
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string inString = "[\"" + nested(600, '[', ']') + "\\\"" + nested(600, '{', '}') + "\"]";
    auto v = json::Parse(inString);
    ASSERT_TRUE(v);
    // Two runs of 1200 brackets and one quote make 2401; the backslash is gone after parsing.
    EXPECT_EQ((*v)[0].get<std::string>().size(), 2401u);
}
