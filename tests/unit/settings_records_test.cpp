// Preferences, profile records and their JSON forms.
#include <gtest/gtest.h>

#include "services/settings/preferences.hpp"
#include "services/settings/profiles.hpp"
#include "utils/args.hpp"

using namespace tervia;

// The defaults are picked against what a lenient parser would return. "TRUE", " true", "true " and
// "1" come with def false and must give false, while "False" comes with def true and must give
// true. So a text that is not exactly "true" or "false" counts as not stored at all, and def
// decides, as it does for nullopt.
TEST(ParseEnabledSetting, OnlyExactTextsCount) {
  struct Case { std::optional<std::string> stored; bool def; bool want; } cases[] = {
      {"true", false, true},   {"false", true, false}, {"TRUE", false, false}, {" true", false, false},
      {"1", false, false},     {"", true, true},       {"False", true, true},  {std::nullopt, true, true},
      {std::nullopt, false, false}, {"true ", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_enabled_setting(c.stored, c.def), c.want) << c.stored.value_or("<none>") << " " << c.def;
}

// Absent, empty and blank input end in the same nullopt, so a caller has one "not set" state to
// handle. Blank is wider than ASCII here: the ideographic space U+3000 and the no-break space
// U+00A0 are trimmed as well.
TEST(NormalizeOptional, TrimsAndDropsBlank) {
  EXPECT_EQ(normalize_optional(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_optional(std::string("")), std::nullopt);
  EXPECT_EQ(normalize_optional(std::string(" \t\u3000\n")), std::nullopt);
  EXPECT_EQ(normalize_optional(std::string("\u00a0 https://x.test/v1 \n")), "https://x.test/v1");
}

TEST(AppPreferencesJson, KeyOrderAndStrictReading) {
  AppPreferences p;
  // Comparing dumped text rather than values pins the key order too: theme comes first and locale
  // fourth, which is not alphabetical. Moving a field in to_json breaks this line.
  EXPECT_EQ(dump_json(p.to_json()),
            R"({"theme":"dark","primary_target":"zh-CN","secondary_target":"en","locale":"zh-CN",)"
            R"("hotkey_double_copy":true,"hotkey_alt_space":true})");

  // The unknown key `x` is ignored and the empty theme is kept as a value, so the strictness lies
  // in missing and repeated fields, not in extra ones.
  auto args = CommandArgs::parse("save_app_preferences",
                                 R"({"preferences":{"theme":"","primary_target":"ja","secondary_target":"en",)"
                                 R"("locale":"en","hotkey_double_copy":false,"hotkey_alt_space":true,"x":1}})");
  auto got = args.required<AppPreferences>("preferences");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->theme, "");
  EXPECT_FALSE(got->hotkey_double_copy);

  // The array form fills the fields by position in the same order as the JSON keys: the fourth
  // element "d" becomes locale and the sixth, false, becomes hotkey_alt_space. Reordering the
  // fields would silently shift such input.
  auto array_form = decode_value<AppPreferences>(json::parse(R"(["a","b","c","d",true,false])"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->locale, "d");
  EXPECT_FALSE(array_form->hotkey_alt_space);

  auto missing = CommandArgs::parse("save_app_preferences",
                                    R"({"preferences":{"theme":"a","primary_target":"b","secondary_target":"c",)"
                                    R"("hotkey_double_copy":true,"hotkey_alt_space":true}})")
                     .required<AppPreferences>("preferences");
  ASSERT_FALSE(missing);
  // The argument and command names are added around the plain decode error.
  // ProviderUpdate::decode, called directly further down, yields just "missing field
  // `secret_change`".
  EXPECT_EQ(missing.error(), "invalid args `preferences` for command `save_app_preferences`: missing field `locale`");

  // The same key given twice is an error instead of the last value winning. Only the failure is
  // checked, not its wording.
  auto repeated = CommandArgs::parse("save_app_preferences",
                                     R"({"preferences":{"theme":"a","theme":"b","primary_target":"b",)"
                                     R"("secondary_target":"c","locale":"d","hotkey_double_copy":true,)"
                                     R"("hotkey_alt_space":true}})")
                      .required<AppPreferences>("preferences");
  EXPECT_FALSE(repeated);

  // Rows follow the JSON key order, so index 4 is the fifth field; a field inserted before it
  // moves the index. The boolean is written as "true", one of the two texts parse_enabled_setting
  // recognises.
  auto rows = p.to_rows();
  EXPECT_EQ(rows[4], (std::pair<std::string, std::string>{"hotkey_double_copy", "true"}));
}

TEST(SecretChangeJson, TaggedForms) {
  // A want of nullopt means decoding must fail. The value is kept untrimmed (" sk-1 "), null
  // passes as absent for `unchanged` but a string there is refused, and unrelated keys are
  // ignored. In the array form the tag comes first and the value second; a bare string is no valid
  // form.
  struct Case { const char* text; std::optional<SecretChange> want; } cases[] = {
      {R"({"action":"unchanged"})", SecretChange::unchanged()},
      {R"({"action":"unchanged","value":null})", SecretChange::unchanged()},
      {R"({"action":"clear","other":5})", SecretChange::clear()},
      {R"({"action":"replace","value":" sk-1 "})", SecretChange::replace(" sk-1 ")},
      {R"(["replace","k"])", SecretChange::replace("k")},
      {R"(["clear"])", SecretChange::clear()},
      {R"({"action":"replace"})", std::nullopt},
      {R"({"action":"replace","value":5})", std::nullopt},
      {R"({"action":"unchanged","value":"x"})", std::nullopt},
      {R"({"action":"rotate"})", std::nullopt},
      {R"({"value":"x"})", std::nullopt},
      {R"("clear")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SecretChange::decode(json::parse(c.text));
    if (c.want) {
      // The streamed error() is evaluated only if the assertion fails, so it is not touched when
      // got holds a value.
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  EXPECT_EQ(SecretChange::decode(json::parse(R"({"action":"rotate"})")).error(),
            "unknown variant `rotate`, expected one of `unchanged`, `replace`, `clear`");
}

TEST(ProviderUpdateJson, RequiredOptionalAndArrayForms) {
  // Decoding leaves " openai " padded. Trimming belongs to the later step that builds the record,
  // as the ProfileRecords tests show for speech profiles.
  auto u = ProviderUpdate::decode(json::parse(
      R"({"id":" openai ","active":true,"model":"gpt","secret_change":{"action":"clear"}})"));
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->id, " openai ");
  EXPECT_EQ(u->base_url, std::nullopt);
  EXPECT_EQ(u->secret_change, SecretChange::clear());

  // Positions are id, active, model, base_url, secret_change, and the nested secret change may use
  // its own array form.
  auto arr = ProviderUpdate::decode(json::parse(R"(["c",false,"m","http://localhost",["replace","k"]])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->base_url, "http://localhost");

  // base_url is left out here as well, yet the error names secret_change: the URL is optional, the
  // secret change is not.
  auto missing = ProviderUpdate::decode(json::parse(R"({"id":"c","active":true,"model":"m"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `secret_change`");

  auto speech = SpeechProviderUpdate::decode(json::parse(
      R"({"id":"x","active":false,"model":"m","base_url":null,"voice":"v","audio_format":" WAV ",)"
      R"("secret_change":{"action":"unchanged"}})"));
  ASSERT_TRUE(speech) << speech.error();
  EXPECT_EQ(speech->audio_format, " WAV ");
  // This input lacks `voice`, which has no fallback when decoding, unlike base_url.
  EXPECT_FALSE(SpeechProviderUpdate::decode(json::parse(
      R"({"id":"x","active":false,"model":"m","audio_format":"","secret_change":{"action":"clear"}})")));

  auto test = ProviderTestRequest::decode(json::parse(R"({"id":"a","model":null})"));
  ASSERT_TRUE(test);
  EXPECT_EQ(test->model, std::nullopt);
  EXPECT_FALSE(ProviderModelsRequest::decode(json::parse(R"({"id":3})")));
}

// Absent optionals are written as null instead of being dropped, so the set of keys stays the same
// for an empty profile. A default profile also starts with supports_base_url and
// supports_custom_model true and the other flags false.
TEST(ProfileJson, KeyOrderAndNulls) {
  ProviderProfile p;
  p.id = "c";
  p.display_name = "c";
  EXPECT_EQ(dump_json(p.to_json()),
            R"({"id":"c","display_name":"c","active":false,"model":"","base_url":null,"api_key_configured":false,)"
            R"("available_models":[],"available_model_configs":[],"supports_base_url":true,)"
            R"("supports_custom_model":true,"is_preset":false,"api_key_optional":false,"default_base_url":null})");
  EXPECT_EQ(dump_json(ActiveProviderStatus{}.to_json()), R"({"configured":false,"profile":null})");

  SpeechProviderProfile s;
  s.id = "x";
  s.default_audio_format = "wav";
  EXPECT_EQ(dump_json(s.to_json()),
            R"({"id":"x","display_name":"","active":false,"model":"","base_url":null,"voice":"",)"
            R"("audio_format":"","api_key_configured":false,"is_preset":false,"api_key_optional":false,)"
            R"("default_base_url":null,"default_model":"","default_voice":"","default_audio_format":"wav"})");

  EXPECT_EQ(dump_json(ProviderModelsResponse{"p", {"a", "b"}}.to_json()), R"({"provider":"p","models":["a","b"]})");
}

#include "services/settings/profile_changes.hpp"

// Building the record is where user text is cleaned. " WAV" followed by a no-break space becomes
// "wav", and a base URL of blanks becomes nullopt instead of an empty string.
TEST(ProfileRecords, SpeechRecordTrimsAndLowerCases) {
  SpeechProviderUpdate u;
  u.id = " x ";
  u.model = " m ";
  u.voice = " v ";
  u.audio_format = " WAV\u00a0";
  u.base_url = "  ";
  auto r = speech_provider_record(u, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->row.provider_name, "x");
  EXPECT_EQ(r->row.audio_format, "wav");
  EXPECT_EQ(r->row.base_url, std::nullopt);
}

// Enabling needs a key that will exist after the change, unless the id is ollama or the URL is
// local. For openai with a stored key, replace("  ") still fails because a blank replacement is no
// key, and clear() fails because it removes the stored one. The id is trimmed before the
// comparison, and the host matches localhost in any letter case.
TEST(ProfileRecords, EnableRuleForTranslationProfiles) {
  struct Case { std::string id; std::optional<std::string> url; SecretChange change; bool stored; bool ok; } cases[] = {
      {"openai", std::nullopt, SecretChange::unchanged(), true, true},
      {"openai", std::nullopt, SecretChange::unchanged(), false, false},
      {"openai", std::nullopt, SecretChange::replace(" k "), false, true},
      {"openai", std::nullopt, SecretChange::replace("  "), true, false},
      {"openai", std::nullopt, SecretChange::clear(), true, false},
      {"ollama", std::nullopt, SecretChange::clear(), true, true},
      {" ollama ", std::nullopt, SecretChange::clear(), true, true},
      {"mine", "http://LOCALHOST:1/v1", SecretChange::clear(), false, true},
      {"mine", "https://remote.test", SecretChange::clear(), false, false},
  };
  for (const auto& c : cases) {
    ProviderUpdate u{c.id, true, "m", c.url, c.change};
    auto r = provider_record(u, c.stored);
    EXPECT_EQ(r.has_value(), c.ok) << c.id << " " << c.url.value_or("-");
    if (!r) {
      EXPECT_EQ(r.error().message, "启用远程服务商前必须配置 API Key");
    }
    // The same row with active off must pass, including those refused above: the key rule guards
    // enabling, not saving.
    u.active = false;
    EXPECT_TRUE(provider_record(u, c.stored)) << c.id;
  }
}
