/*
 * Follows a text on its way to a translation plan: a language code is detected, mapped to a tag,
 * and source and target are chosen from it. The planner can be given its detector as a function
 * pointer, so its rules are tested with fixed codes and only a few cases use real detection. The
 * last test reads a language mode from JSON and pins the exact error texts.
 */
#include "services/translation/language.hpp"

#include <gtest/gtest.h>

using namespace tervia;

TEST(DetectLanguage, ScriptsAndCld2) {
  // Chinese characters alone give cmn, but kana beside them make the text jpn. Digits, punctuation
  // and blanks carry no language and give no code.
  struct Case { const char* text; std::optional<std::string> code; } cases[] = {
      {"你好", "cmn"},
      {"今天天气很好", "cmn"},
      {"こんにちは", "jpn"},
      {"今日はいい天気ですね", "jpn"},
      {"안녕하세요", "kor"},
      {"สวัสดีครับ", "tha"},
      {"שלום עולם", "heb"},
      {"Καλημέρα σας", "ell"},
      {"12345 !!!", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"The quick brown fox jumps over the lazy dog and runs away.", "eng"},
      {"Je ne sais pas ce que tu veux dire par là, mais c'est très intéressant.", "fra"},
      {"Das ist ein sehr schönes Haus und wir wohnen gerne hier in der Stadt.", "deu"},
      {"Привет, как у тебя дела? Я давно тебя не видел.", "rus"},
      {"El perro come la comida en la casa de mi abuela todos los días.", "spa"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_language(c.text), c.code) << c.text;
}

TEST(LanguageTag, TableAndFallback) {
  EXPECT_EQ(language_tag_for_code("cmn"), "zh-CN");
  EXPECT_EQ(language_tag_for_code("zho"), "zh-CN");
  EXPECT_EQ(language_tag_for_code("msa"), "ms");
  EXPECT_EQ(language_tag_for_code("tur"), "tr");
  EXPECT_EQ(language_tag_for_code(std::nullopt), "en");
  EXPECT_EQ(language_tag_for_code("xyz"), "en");
  // Codes match whole and by case, so this one, the upper-case form and the two-letter "zh" all
  // miss the table and get the same fallback as a missing code.
  EXPECT_EQ(language_tag_for_code("cmnx"), "en");
  EXPECT_EQ(language_tag_for_code("CMN"), "en");
  EXPECT_EQ(language_tag_for_code("zh"), "en");
}

namespace {
// A plain function pointer cannot carry captures, so each case puts the code to return here before
// it calls the planner.
std::optional<std::string> g_code;
std::optional<std::string> fixed_detector(std::string_view) { return g_code; }
bool g_detector_called = false;
// Returning a usable code lets the planner finish if it does call this, so the flag reports the
// mistake.
std::optional<std::string> tripwire(std::string_view) {
  g_detector_called = true;
  return "cmn";
}
}  // namespace

TEST(PlanLanguage, AutoModeCases) {
  // The source is the tag of the detected code. The target is the primary, unless both have the
  // same base; then it is the secondary. With cmn and "zh_TW" the bases are both "zh", so the
  // target is "en".
  struct Case {
    std::optional<std::string> code;
    std::string primary, secondary, source, target;
  } cases[] = {
      {"cmn", "zh-CN", "en", "zh-CN", "en"},
      {"eng", "zh-CN", "en", "en", "zh-CN"},
      {"eng", "en", "zh-CN", "en", "zh-CN"},
      {"xyz", "en", "zh-CN", "en", "zh-CN"},     // outside the table counts as English
      {std::nullopt, "en", "zh-CN", "en", "zh-CN"},
      {"cmn", "zh_TW", "en", "zh-CN", "en"},     // same base through "_"
      {"cmn", "ZH-CN", "en", "zh-CN", "ZH-CN"},  // bases compare case-sensitively
      {"cmn", "", "en", "zh-CN", ""},            // an empty primary never matches
      {"jpn", "ja", " fr ", "ja", " fr "},       // targets are copied untouched
  };
  for (const auto& c : cases) {
    g_code = c.code;
    const auto plan = plan_language_with("text", LanguageMode::auto_(c.primary, c.secondary), &fixed_detector);
    EXPECT_EQ(plan.source_lang, c.source) << c.primary;
    EXPECT_EQ(plan.target_lang, c.target) << c.primary;
  }
}

TEST(PlanLanguage, RealDetectorOnTypicalTexts) {
  const auto zh = LanguageMode::auto_("zh-CN", "en");
  EXPECT_EQ(plan_language("你好", zh), (LanguagePlan{"zh-CN", "en"}));
  EXPECT_EQ(plan_language("こんにちは", zh), (LanguagePlan{"ja", "zh-CN"}));
  EXPECT_EQ(plan_language("안녕하세요", zh), (LanguagePlan{"ko", "zh-CN"}));
  // No detected language counts as English, which differs from the primary's base, so the primary
  // stays the target.
  EXPECT_EQ(plan_language("12345 !!!", zh), (LanguagePlan{"en", "zh-CN"}));
}

TEST(PlanLanguage, SpecifiedModePassesThroughWithoutDetection) {
  g_detector_called = false;
  // "auto" as a source is passed on as plain text here and starts no detection.
  EXPECT_EQ(plan_language_with("你好", LanguageMode::specified("auto", "fr"), &tripwire),
            (LanguagePlan{"auto", "fr"}));
  EXPECT_EQ(plan_language_with("x", LanguageMode::specified(" ", ""), &tripwire), (LanguagePlan{" ", ""}));
  EXPECT_FALSE(g_detector_called);
}

TEST(LanguageModeJson, DecodesBothVariantsAndRefusesOthers) {
  // Neither the order of the fields nor the unknown field x matters.
  EXPECT_EQ(*LanguageMode::decode(json::parse(R"({"primary_target":"zh-CN","mode":"auto","secondary_target":"en","x":1})")),
            LanguageMode::auto_("zh-CN", "en"));
  EXPECT_EQ(*LanguageMode::decode(json::parse(R"({"mode":"specified","source_lang":"en","target_lang":"fr"})")),
            LanguageMode::specified("en", "fr"));
  // The array form is read as well: the mode first, then the fields in order.
  EXPECT_EQ(*LanguageMode::decode(json::parse(R"(["auto","a","b"])")), LanguageMode::auto_("a", "b"));

  // Lengths in the array form leave out the tag: ["auto","a"] has two entries but is reported as
  // length 1. An empty array has no tag and gets the general text.
  struct Bad { const char* json; const char* error; } bad[] = {
      {R"({"primary_target":"a","secondary_target":"b"})", "missing field `mode`"},
      {R"({"mode":"Auto","primary_target":"a","secondary_target":"b"})",
       "unknown variant `Auto`, expected `auto` or `specified`"},
      {R"({"mode":"auto","primary_target":"a"})", "missing field `secondary_target`"},
      {R"({"mode":"specified","source_lang":1,"target_lang":"b"})", "invalid type: integer `1`, expected a string"},
      {R"("auto")", "invalid type: string \"auto\", expected internally tagged enum LanguageMode"},
      {R"([])", "invalid length 0, expected internally tagged enum LanguageMode"},
      {R"(["auto","a"])", "invalid length 1, expected struct variant LanguageMode::Auto with 2 elements"},
  };
  for (const auto& b : bad) {
    auto r = LanguageMode::decode(json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error) << b.json;
  }
}
