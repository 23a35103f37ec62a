// The boot screen in the player's language: a strings table in the packaged data folder replaces
// the panel's prompts and the buttons' captions for the language it has, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Engine/Core/Application.h"
#include "MainScripts/UI/PlayerTexts.h"
#include "Tests/BootScreen/BootScreenFixture.h"

namespace {

using hotshell::ParseStringsTable;
using hotshell::PlayerTexts;

std::string Caption(const std::shared_ptr<engine::Button>& button) {
    return button->gameObject()->transform()->GetChild(0)->gameObject()->GetComponent<engine::Text>()->text();
}

TEST(StringsTable, TakesOnlyAWellFormedTableOfKnownTexts) {
    const std::string longText(hotshell::kMaxPlayerTextBytes + 1, 'a');
    std::string manyLanguages = "{";
    for (int i = 0; i <= static_cast<int>(hotshell::kMaxStringsLanguages); ++i)
        manyLanguages += (i ? ",\"" : "\"") + std::string("l") + char('a' + i / 26) + char('a' + i % 26) + "\":{}";
    manyLanguages += "}";
    const struct {
        std::string text, where, says;  // says empty: taken
    } cases[] = {
        {R"({"fr": {"retry": "Réessayer", "configFailed": "Échec\nréessayez"}, "pt-BR": {}})", "", ""},
        {"{}", "", ""},
        {R"({"fr": {"retyr": "Réessayer"}})", "fr.retyr", "is not a text id of the boot screen"},
        {R"({"fr": {"重试": "Réessayer"}})", "fr.重试", "is not a text id"},
        {R"({"fr": {"retry": "a", "retry": "b"}})", "", "gives \"retry\" twice"},
        {R"({"fr": {}, "FR": {}})", "", "gives \"FR\" twice"},
        {R"({"fr_FR": {}})", "fr_FR", "is not a language tag"},
        {R"({"f": {}})", "f", "is not a language tag"},
        {R"({"../x": {}})", "../x", "is not a language tag"},
        {R"({"fr": {"retry": ""}})", "fr.retry", "is empty"},
        {R"({"fr": {"retry": 3}})", "fr.retry", "must be a text"},
        {R"({"fr": {"retry": {"a": "b"}}})", "", "nests deeper"},
        {R"({"fr": {"retry": "a\u0007b"}})", "fr.retry", "holds a control character"},
        {R"({"fr": {"retry": "a\u009bb"}})", "fr.retry", "holds a control character"},
        {"{\"fr\": {\"retry\": \"\xc0\xaf\"}}", "", "is not valid JSON"},
        {R"({"fr": {"retry": "\ud800"}})", "", "is not valid JSON"},  // a lone surrogate
        {R"({"fr": {"retry": ")" + longText + R"("}})", "fr.retry", "is longer than 512 bytes"},
        {R"({"fr": ["retry"]})", "fr", "must be an object of text ids"},
        {R"(["fr"])", "", "must be an object of languages"},
        {R"({"fr": {"retry": "x"})", "", "is not valid JSON"},
        {std::string(200000, '['), "", "is larger than 64 KiB"},
        {std::string(60000, '[') + std::string(60000, ']'), "", "is larger than 64 KiB"},
        {std::string(30000, '[') + std::string(30000, ']'), "", "nests deeper"},
        {manyLanguages, "", "has more than 64 languages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        hotshell::StringsTableProblem problem;
        const auto table = ParseStringsTable(c.text, &problem);
        if (c.says.empty()) {
            EXPECT_TRUE(table) << problem.where << ": " << problem.reason;
            continue;
        }
        ASSERT_FALSE(table);
        EXPECT_EQ(problem.where, c.where);
        EXPECT_NE(problem.reason.find(c.says), std::string::npos) << problem.reason;
    }
}

TEST(StringsTable, ThePlayersWholeTagWinsThenItsLanguage) {
    const auto table = ParseStringsTable(
        R"({"pt": {"retry": "Tentar de novo"}, "pt-BR": {"retry": "Tentar novamente"}, "fr": {"close": "Fermer"}})");
    ASSERT_TRUE(table);
    const struct {
        const char *language, *retry, *close;
    } cases[] = {
        {"pt-br", "Tentar novamente", "关闭"},
        {"PT-BR", "Tentar novamente", "关闭"},
        {"pt-pt", "Tentar de novo", "关闭"},
        {"fr-ca", "重试", "Fermer"},  // a language without a text keeps the design's
        {"de", "重试", "关闭"},
        {"", "重试", "关闭"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        const PlayerTexts texts(*table, c.language);
        EXPECT_EQ(texts.Shown("重试"), c.retry);
        EXPECT_EQ(texts.Shown("关闭"), c.close);
        EXPECT_EQ(texts.Shown("not a boot-screen text"), "not a boot-screen text");
    }
    // Every id names one of the design's texts, once.
    for (const auto& t : hotshell::BootScreenTexts()) {
        int ids = 0, texts = 0;
        for (const auto& u : hotshell::BootScreenTexts()) {
            ids += u.id == t.id;
            texts += u.text == t.text;
        }
        EXPECT_EQ(ids, 1) << t.id;
        EXPECT_EQ(texts, 1) << t.text;
    }
}

TEST(SystemLanguage, ComesFromTheLocaleOrTheOverride) {
    const struct {
        const char *locale, *tag;
    } cases[] = {{"fr_FR.UTF-8", "fr-fr"}, {"pt_BR.UTF-8@euro", "pt-br"}, {"de", "de"},
                 {"C", ""},            {"POSIX", ""},              {"C.UTF-8", ""},
                 {"x/../y", ""}};
    for (const auto& c : cases) {
        engine::Application::SetSystemLanguage(c.locale);
        EXPECT_EQ(engine::Application::systemLanguage(), c.tag) << c.locale;
    }
    engine::Application::SetSystemLanguage("");
}

// The screen as the player sees it, in French, with a table in the packaged data folder.
class TranslatedBootScreenTest : public testing_support::EngineTest {
protected:
    void Build(const std::string& table, const std::string& language) {
        if (!table.empty()) packaged.Write("strings.json", table);
        engine::Application::SetSystemLanguage(language);
        engine::Application::SetStreamingAssetsPath(packaged.str());
        hotshell::ResetProcessState();
        screen = BuildBootScreen();
    }
    ~TranslatedBootScreenTest() override { engine::Application::SetSystemLanguage(""); }

    testing_support::TempDir packaged;
    BootScreen screen;
};

TEST_F(TranslatedBootScreenTest, PanelAndButtonsShowThePlayersLanguage) {
    Build(R"({"fr": {"retry": "Réessayer", "close": "Fermer", "configFailed": "La mise à jour a échoué"}})", "fr-FR");
    EXPECT_EQ(Caption(screen.view->updateBtn), "Réessayer");
    EXPECT_EQ(Caption(screen.view->btnCloseAge), "Fermer");
    EXPECT_EQ(Caption(screen.view->btnRepair), "修复");  // not in the table
    screen.view->ShowErrorPanel("更新资源失败！！", {});
    EXPECT_EQ(screen.view->txtErrorInfo->text(), "La mise à jour a échoué");
    screen.view->ShowErrorPanel("更新资源失败！！！", {});
    EXPECT_EQ(screen.view->txtErrorInfo->text(), "更新资源失败！！！");
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(TranslatedBootScreenTest, ATableTheScreenCannotUseIsNamedAndTheDesignsTextsStay) {
    Build(R"({"fr": {"retyr": "Réessayer"}})", "fr");
    EXPECT_EQ(Caption(screen.view->updateBtn), "重试");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], "WARNING The strings table " + packaged.str() +
                                  "/strings.json is not used: fr.retyr is not a text id of the boot screen");
}

TEST_F(TranslatedBootScreenTest, ATableThatIsNoFileIsNotRead) {
    std::filesystem::create_directory(packaged.path() / "strings.json");
    Build("", "fr");
    EXPECT_EQ(Caption(screen.view->updateBtn), "重试");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("WARNING Cannot read the strings table " + packaged.str() + "/strings.json", 0), 0u)
        << log.Lines()[0];
}

}  // namespace
