/*
 * Works out which language a text is in and which languages to translate from and to, and reads
 * that choice from JSON. Detection counts letters by script first: a script used for one language
 * settles the matter if it holds more than half of the letters, and other texts go to CLD2. The
 * resulting three-letter code is mapped to one of the program's tags, with a fallback when there
 * is no match. `plan_language_with` joins these steps and picks the target, while
 * `LanguageMode::decode` builds the mode it works from.
 */
#include "services/translation/language.hpp"

#include <cld2/public/compact_lang_det.h>

#include <array>
#include <cstddef>
#include <limits>
#include <span>

#include "utils/args.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace CLD2 {
// Declared in CLD2's internal headers, which are not meant to be included by users.
const char* LanguageCode(Language lang);
}  // namespace CLD2

namespace tervia {

namespace {

// ---- script-first detection ---------------------------------------------------------------------------

enum class Script : std::size_t {
  // The values index both `by_script` and `kSingleLanguage`, so a new script needs an entry at the
  // same position in that table. Count must stay last because it gives the array size.
  Latin, Cyrillic, Arabic, Greek, Hebrew, Thai, Han, Kana, Hangul, Georgian, Armenian, Lao, Khmer, Myanmar,
  Sinhala, Tamil, Telugu, Kannada, Malayalam, Gujarati, Gurmukhi, Other, Count
};
constexpr std::size_t kScripts = static_cast<std::size_t>(Script::Count);

// ISO 639-3 of the one language a script is (practically) used for; empty for shared scripts.
constexpr std::array<std::string_view, kScripts> kSingleLanguage = {
    "", "", "", "ell", "heb", "tha", "cmn", "jpn", "kor", "kat", "hye", "lao", "khm", "mya",
    "sin", "tam", "tel", "kan", "mal", "guj", "pan", ""};

// Both ends are inclusive.
struct Range {
  char32_t first;
  char32_t last;
  Script script;
};

// Letters by block. Code points outside these ranges and below U+0080 are not letters; other non-ASCII
// code points that are not punctuation or symbols count as letters of an unnamed script.
constexpr Range kRanges[] = {
    {U'A', U'Z', Script::Latin}, {U'a', U'z', Script::Latin},
    {0x00C0, 0x00D6, Script::Latin}, {0x00D8, 0x00F6, Script::Latin}, {0x00F8, 0x024F, Script::Latin},
    {0x1E00, 0x1EFF, Script::Latin},
    {0x0370, 0x03FF, Script::Greek}, {0x1F00, 0x1FFF, Script::Greek},
    {0x0400, 0x052F, Script::Cyrillic},
    {0x0531, 0x058F, Script::Armenian},
    {0x0591, 0x05F4, Script::Hebrew},
    {0x0600, 0x06FF, Script::Arabic}, {0x0750, 0x077F, Script::Arabic}, {0x08A0, 0x08FF, Script::Arabic},
    {0x0A00, 0x0A7F, Script::Gurmukhi}, {0x0A80, 0x0AFF, Script::Gujarati},
    {0x0B80, 0x0BFF, Script::Tamil}, {0x0C00, 0x0C7F, Script::Telugu}, {0x0C80, 0x0CFF, Script::Kannada},
    {0x0D00, 0x0D7F, Script::Malayalam}, {0x0D80, 0x0DFF, Script::Sinhala},
    {0x0E01, 0x0E5B, Script::Thai}, {0x0E80, 0x0EFF, Script::Lao},
    {0x1000, 0x109F, Script::Myanmar},
    {0x10A0, 0x10FF, Script::Georgian},
    {0x1100, 0x11FF, Script::Hangul},
    {0x1780, 0x17FF, Script::Khmer},
    {0x3041, 0x309F, Script::Kana}, {0x30A0, 0x30FF, Script::Kana}, {0x31F0, 0x31FF, Script::Kana},
    {0x3130, 0x318F, Script::Hangul},
    {0x3400, 0x4DBF, Script::Han}, {0x4E00, 0x9FFF, Script::Han},
    {0xA960, 0xA97F, Script::Hangul}, {0xAC00, 0xD7AF, Script::Hangul}, {0xD7B0, 0xD7FF, Script::Hangul},
    {0xF900, 0xFAFF, Script::Han},
    {0xFF21, 0xFF3A, Script::Latin}, {0xFF41, 0xFF5A, Script::Latin},
    {0xFF66, 0xFF9F, Script::Kana}, {0xFFA0, 0xFFDC, Script::Hangul},
    {0x20000, 0x3FFFF, Script::Han},
};

// Punctuation, symbols, digits and marks that are no letters of any script.
bool is_non_letter(char32_t cp) {
  // Valid only for code points that no entry of `kRanges` has matched: this line would call the
  // letter A a non-letter, but `script_of` has already returned Latin for it.
  if (cp < 0x80) return true;
  // U+00D7 and U+00F7 are the multiplication and division signs, which lie in the gaps between the
  // Latin ranges.
  return (cp >= 0x0080 && cp <= 0x00BF) || cp == 0x00D7 || cp == 0x00F7 ||
         (cp >= 0x02B0 && cp <= 0x036F) ||    // modifier letters, combining marks
         (cp >= 0x2000 && cp <= 0x2BFF) ||    // punctuation, symbols, arrows, shapes
         (cp >= 0x3000 && cp <= 0x3040) ||    // CJK punctuation
         (cp >= 0xFE00 && cp <= 0xFE6F) ||    // variation selectors, CJK compatibility forms
         (cp >= 0xFF00 && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65) ||
         (cp >= 0x1F000 && cp <= 0x1FFFF) ||  // emoji and pictographs
         (cp >= 0xE0000);
}

// A range match comes before the non-letter test, so the Arabic digit U+0660 counts as an Arabic
// letter. A plain 5 matches nothing and gives no script, while the Devanagari letter U+0915 has no
// range and ends up as Other.
std::optional<Script> script_of(char32_t cp) {
  for (const auto& r : kRanges)
    if (cp >= r.first && cp <= r.last) return r.script;
  if (is_non_letter(cp)) return std::nullopt;
  return Script::Other;
}

// `letters` equals the sum of `by_script`, since `count_scripts` raises both together; the
// majority tests in `detect_language` depend on that.
struct ScriptCounts {
  std::array<std::size_t, kScripts> by_script{};
  std::size_t letters = 0;
  std::size_t of(Script s) const { return by_script[static_cast<std::size_t>(s)]; }
};

ScriptCounts count_scripts(std::string_view text) {
  ScriptCounts c;
  std::size_t pos = 0;
  // Nothing but `decode_utf8` moves `pos`, so the loop relies on it to advance. A text with two
  // Latin letters, a space and one Han character gives Latin 2, Han 1 and 3 letters.
  while (pos < text.size()) {
    const char32_t cp = decode_utf8(text, pos);
    if (auto s = script_of(cp)) {
      ++c.by_script[static_cast<std::size_t>(*s)];
      ++c.letters;
    }
  }
  return c;
}

// ---- CLD2 ---------------------------------------------------------------------------------------------

struct CodePair {
  // The field names fit `kCldToIso3` only. In `kTagTable` the first field holds the three-letter
  // code and the second the program's tag.
  std::string_view cld;
  std::string_view iso3;
};

// CLD2's codes (ISO 639-1 where one exists, a few of its own) to ISO 639-3.
constexpr CodePair kCldToIso3[] = {
    {"af", "afr"}, {"am", "amh"}, {"ar", "ara"}, {"as", "asm"}, {"az", "aze"}, {"be", "bel"}, {"bg", "bul"},
    {"bn", "ben"}, {"bo", "bod"}, {"br", "bre"}, {"bs", "bos"}, {"ca", "cat"}, {"co", "cos"}, {"cs", "ces"},
    {"cy", "cym"}, {"da", "dan"}, {"de", "deu"}, {"dv", "div"}, {"el", "ell"}, {"en", "eng"}, {"eo", "epo"},
    {"es", "spa"}, {"et", "est"}, {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"}, {"fo", "fao"}, {"fr", "fra"},
    {"fy", "fry"}, {"ga", "gle"}, {"gd", "gla"}, {"gl", "glg"}, {"gu", "guj"}, {"ha", "hau"}, {"he", "heb"},
    {"hi", "hin"}, {"hr", "hrv"}, {"ht", "hat"}, {"hu", "hun"}, {"hy", "hye"}, {"id", "ind"}, {"ig", "ibo"},
    {"is", "isl"}, {"it", "ita"}, {"iw", "heb"}, {"ja", "jpn"}, {"jw", "jav"}, {"jv", "jav"}, {"ka", "kat"},
    {"kk", "kaz"}, {"km", "khm"}, {"kn", "kan"}, {"ko", "kor"}, {"ku", "kur"}, {"ky", "kir"}, {"la", "lat"},
    {"lb", "ltz"}, {"lo", "lao"}, {"lt", "lit"}, {"lv", "lav"}, {"mg", "mlg"}, {"mi", "mri"}, {"mk", "mkd"},
    {"ml", "mal"}, {"mn", "mon"}, {"mr", "mar"}, {"ms", "msa"}, {"mt", "mlt"}, {"my", "mya"}, {"ne", "nep"},
    {"nl", "nld"}, {"nn", "nno"}, {"no", "nor"}, {"ny", "nya"}, {"oc", "oci"}, {"or", "ori"}, {"pa", "pan"},
    {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"pt-BR", "por"}, {"pt-PT", "por"}, {"rm", "roh"},
    {"ro", "ron"}, {"ru", "rus"}, {"rw", "kin"}, {"sa", "san"}, {"sd", "snd"}, {"si", "sin"}, {"sk", "slk"},
    {"sl", "slv"}, {"sm", "smo"}, {"sn", "sna"}, {"so", "som"}, {"sq", "sqi"}, {"sr", "srp"},
    {"sr-ME", "srp"}, {"st", "sot"}, {"su", "sun"}, {"sv", "swe"}, {"sw", "swa"}, {"ta", "tam"},
    {"te", "tel"}, {"tg", "tgk"}, {"th", "tha"}, {"ti", "tir"}, {"tk", "tuk"}, {"tl", "tgl"}, {"tr", "tur"},
    {"tt", "tat"}, {"ug", "uig"}, {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"vi", "vie"}, {"xh", "xho"},
    {"yi", "yid"}, {"yo", "yor"}, {"zh", "cmn"}, {"zh-Hant", "cmn"}, {"zh-TW", "cmn"}, {"zu", "zul"},
};

std::optional<std::string> cld2_detect(std::string_view text) {
  // CLD2 takes the length as an int, so a longer text is reported as undetected rather than passed
  // with a wrapped length.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  // CLD2 fills these with its top three candidates, but only the returned summary language is
  // used. `reliable` is not consulted either, so a weak guess still counts as a result.
  CLD2::Language language3[3];
  int percent3[3];
  double scores3[3];
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix = 0;
  const CLD2::Language lang = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      text.data(), static_cast<int>(text.size()), true, nullptr, 0, language3, percent3, scores3, nullptr,
      &text_bytes, &reliable, &valid_prefix);
  if (lang == CLD2::UNKNOWN_LANGUAGE || lang == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
  const char* code = CLD2::LanguageCode(lang);
  if (!code) return std::nullopt;
  const std::string_view c(code);
  // Several codes may share one result: iw and he both give heb, and zh, zh-Hant and zh-TW all
  // give cmn, which drops the difference between the Chinese variants.
  for (const auto& p : kCldToIso3)
    if (p.cld == c) return std::string(p.iso3);
  // Codes of three letters are already ISO 639 codes; anything else is unknown to us.
  if (c.size() == 3 && c.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos)
    return std::string(c);
  return std::nullopt;
}

// ---- the table of the program's language tags ------------------------------------------------------------

constexpr CodePair kTagTable[] = {
    {"cmn", "zh-CN"}, {"zho", "zh-CN"}, {"eng", "en"}, {"jpn", "ja"}, {"kor", "ko"}, {"fra", "fr"},
    {"deu", "de"},    {"spa", "es"},    {"rus", "ru"}, {"ara", "ar"}, {"por", "pt"}, {"ita", "it"},
    {"nld", "nl"},    {"swe", "sv"},    {"nor", "no"}, {"dan", "da"}, {"fin", "fi"}, {"pol", "pl"},
    {"ces", "cs"},    {"hun", "hu"},    {"ron", "ro"}, {"ukr", "uk"}, {"ell", "el"}, {"heb", "he"},
    {"hin", "hi"},    {"tha", "th"},    {"vie", "vi"}, {"ind", "id"}, {"msa", "ms"}, {"tur", "tr"},
};

// Stands for text without a detected language as well as for detected languages that `kTagTable`
// does not list.
constexpr std::string_view kFallbackTag = "en";

}  // namespace

std::optional<std::string> detect_language(std::string_view text) {
  const ScriptCounts c = count_scripts(text);
  // Empty text, or text of only digits, punctuation or emoji, has no language; this also keeps
  // such input away from CLD2.
  if (c.letters == 0) return std::nullopt;

  // Japanese mixes kana with Han; a text with a fair share of kana among its CJK letters is Japanese.
  const std::size_t kana = c.of(Script::Kana);
  // Kana must make up at least a tenth of the CJK letters, and CJK more than half of all letters.
  // With 3 kana and 7 Han, 30 >= 10 and 20 > 10 give jpn, although Han alone would win the
  // majority test below; hence this comes first. With 1 kana and 20 Han, 10 >= 21 fails and the
  // text becomes cmn.
  const std::size_t cjk = kana + c.of(Script::Han);
  if (kana > 0 && kana * 10 >= cjk && cjk * 2 > c.letters) return std::string("jpn");

  // On a tie the earlier script stays, which has no effect on the result: tied scripts hold at
  // most half of the letters each and fail the next test.
  std::size_t best = 0;
  for (std::size_t i = 1; i < kScripts; ++i)
    if (c.by_script[i] > c.by_script[best]) best = i;
  // The majority is strict. Of 10 letters, 6 Hangul give 12 > 10 and so kor, while 5 do not and
  // leave the choice to CLD2. Latin, Cyrillic and Arabic have empty entries, so even a text wholly
  // in one of them goes on to CLD2.
  if (c.by_script[best] * 2 > c.letters && !kSingleLanguage[best].empty())
    return std::string(kSingleLanguage[best]);

  return cld2_detect(text);
}

std::string language_tag_for_code(const std::optional<std::string>& code) {
  // The keys of the table are all three letters long, so any other length can skip the search. A
  // known code may still miss: Georgian text is detected as kat, has no row and gets the fallback.
  if (!code || code->size() != 3) return std::string(kFallbackTag);
  for (const auto& row : kTagTable)
    if (row.cld == *code) return std::string(row.iso3);
  return std::string(kFallbackTag);
}

std::string_view language_base(std::string_view tag) {
  // zh-CN gives zh and pt_BR gives pt; a tag without a separator is returned whole. Case is kept,
  // so EN and en differ. The result is a view into `tag` and must not outlive it.
  const auto cut = tag.find_first_of("-_");
  return cut == std::string_view::npos ? tag : tag.substr(0, cut);
}

LanguagePlan plan_language_with(std::string_view text, const LanguageMode& mode,
                                std::optional<std::string> (*detect)(std::string_view)) {
  // With both languages given, the detector is never called and the text plays no part. `detect`
  // is a parameter so that another detector can stand in for `detect_language`.
  if (const auto* spec = std::get_if<LanguageMode::Specified>(&mode.value))
    return {spec->source_lang, spec->target_lang};
  const auto& a = std::get<LanguageMode::Auto>(mode.value);
  std::string source = language_tag_for_code(detect(text));
  // Text already in the primary language goes to the secondary one. With zh-CN as primary and en
  // as secondary, Chinese text is planned zh-CN to en and French text fr to zh-CN. Comparing bases
  // makes a zh-TW primary match a zh-CN source too. Undetected text has the source en, so an
  // English primary also sends it to the secondary target.
  std::string target = language_base(source) == language_base(a.primary_target) ? a.secondary_target
                                                                                  : a.primary_target;
  return {std::move(source), std::move(target)};
}

LanguagePlan plan_language(std::string_view text, const LanguageMode& mode) {
  return plan_language_with(text, mode, &detect_language);
}

// ---- JSON form --------------------------------------------------------------------------------------------

namespace {

// The order matters: it gives the positions in the array form, and `read_variant` returns the two
// values in this order, which the callers then unpack by position.
constexpr std::string_view kAutoFields[] = {"primary_target", "secondary_target"};
constexpr std::string_view kSpecifiedFields[] = {"source_lang", "target_lang"};

// Reads the two text fields of a variant from `v` (the object itself, or the array after the tag).
Expected<std::pair<std::string, std::string>, std::string> read_variant(const json& v, std::string_view name,
                                                                         std::span<const std::string_view> fields) {
  const std::string type = "variant LanguageMode::" + std::string(name);
  // Only arrays are checked for length, as an object reports an absent field by name through the
  // reader. The JSON ["auto", "zh-CN"] arrives here with one element and fails with "invalid
  // length 1".
  if (v.is_array() && v.size() < fields.size())
    return unexpected("invalid length " + std::to_string(v.size()) + ", expected struct " + type + " with " +
                      std::to_string(fields.size()) + " elements");
  auto reader = TRY(RecordReader::open(v, type, fields));
  std::string first = TRY(reader.required<std::string>(fields[0]));
  std::string second = TRY(reader.required<std::string>(fields[1]));
  return std::make_pair(std::move(first), std::move(second));
}

}  // namespace

Expected<LanguageMode, std::string> LanguageMode::decode(const json& v) {
  // Two forms are accepted: an object with `mode` beside the two fields, or an array such as
  // ["auto", "zh-CN", "en"]. `tag` points into `v`, and `body` into `v` or `rest`; `rest` is
  // declared out here so that it outlives the branch that fills it.
  const json* tag = nullptr;
  json rest;
  const json* body = &v;
  if (v.is_object()) {
    auto it = v.find("mode");
    if (it == v.end()) return unexpected(std::string("missing field `mode`"));
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return unexpected(std::string("invalid length 0, expected internally tagged enum LanguageMode"));
    tag = &v[0];
    // Starting from an explicit array matters when nothing follows the tag: a default json value
    // is null, and the length check in `read_variant` would not see it as an array.
    rest = json::array();
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
    body = &rest;
  } else {
    return unexpected("invalid type: " + describe_json(v) + ", expected internally tagged enum LanguageMode");
  }
  // `get_ref` throws on a value that is not a string, so this test turns bad input into an
  // ordinary error first.
  if (!tag->is_string())
    return unexpected("invalid type: " + describe_json(*tag) + ", expected variant identifier");
  const auto& name = tag->get_ref<const std::string&>();
  // Names match exactly, so "Auto" is an unknown variant. In the object form the reader receives
  // the whole object, including `mode` itself.
  if (name == "auto") {
    auto [primary, secondary] = TRY(read_variant(*body, "Auto", kAutoFields));
    return LanguageMode::auto_(std::move(primary), std::move(secondary));
  }
  if (name == "specified") {
    auto [source, target] = TRY(read_variant(*body, "Specified", kSpecifiedFields));
    return LanguageMode::specified(std::move(source), std::move(target));
  }
  return unexpected("unknown variant `" + name + "`, expected `auto` or `specified`");
}

}  // namespace tervia
