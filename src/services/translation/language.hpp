#pragma once
// Language detection and the planning of a translation's source and target languages.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia {

// The ISO 639-3 code of the text's language, or none when it cannot tell (e.g. no letters at all).
// Texts written mostly in a script that only one language uses (Han, kana, Hangul, Thai, Hebrew, Greek …)
// are decided by that script; Latin, Cyrillic, Arabic and other shared scripts go to CLD2.
std::optional<std::string> detect_language(std::string_view text);

// Maps a detector code to the tag the rest of the program uses; "en" for none or an unlisted code.
std::string language_tag_for_code(const std::optional<std::string>& code);

// The part of a tag before the first "-" or "_", or the whole tag.
std::string_view language_base(std::string_view tag);

struct LanguageMode {
  struct Auto {
    std::string primary_target;
    std::string secondary_target;
    bool operator==(const Auto&) const = default;
  };
  struct Specified {
    std::string source_lang;
    std::string target_lang;
    bool operator==(const Specified&) const = default;
  };
  std::variant<Auto, Specified> value;

  static LanguageMode auto_(std::string primary, std::string secondary) {
    return {Auto{std::move(primary), std::move(secondary)}};
  }
  static LanguageMode specified(std::string source, std::string target) {
    return {Specified{std::move(source), std::move(target)}};
  }

  // Tagged by the key "mode" ("auto" or "specified"); unknown keys ignored; also accepted as an array.
  static Expected<LanguageMode, std::string> decode(const json& v);

  bool operator==(const LanguageMode&) const = default;
};

struct LanguagePlan {
  std::string source_lang;
  std::string target_lang;
  bool operator==(const LanguagePlan&) const = default;
};

// Auto: detect the text's language; a text already in the primary target's language goes to the
// secondary target, any other to the primary. Specified: the two languages exactly as given.
LanguagePlan plan_language(std::string_view text, const LanguageMode& mode);

// The same with the detector passed in (tests).
LanguagePlan plan_language_with(std::string_view text, const LanguageMode& mode,
                                std::optional<std::string> (*detect)(std::string_view));

}  // namespace tervia
