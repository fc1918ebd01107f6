/*
 * Builds the texts sent to a model and reduces its answer to the bare translation. The system
 * prompt asks for plain text without fences or JSON, and normalize_translation_output still
 * unwraps both for models that add them. It peels from the outside in: whitespace, then a code
 * fence, then a JSON wrapper.
 */
#include "config/prompts.hpp"

#include "utils/json.hpp"
#include "utils/text.hpp"

namespace tervia {

const std::string_view SYSTEM_PROMPT =
    "\n"
    "You are a production translation engine.\n"
    "Requirements:\n"
    "1. Return ONLY the translated text.\n"
    "2. Do not include explanations, notes, language labels, or confidence statements.\n"
    "3. Do not output Markdown code fences or JSON.\n"
    "4. Keep placeholders and non-translatable tokens unchanged, including patterns like {name}, {{name}}, %s, "
    "%d, URLs, emails, and code snippets.\n"
    "5. Preserve original line breaks, punctuation, and formatting.\n";

// The reserve adds up all seven pieces, so the appends need no further allocation. The rules end
// and the closing tag begins with a line break, which puts the text on lines of its own between
// the tags.
std::string build_user_prompt(std::string_view source_lang, std::string_view target_lang, std::string_view text) {
  static constexpr std::string_view kOpen = "Translate the text inside <text></text> from \"";
  static constexpr std::string_view kTo = "\" to \"";
  static constexpr std::string_view kRules =
      "\".\n"
      "Rules:\n"
      "- Output translated text only.\n"
      "- Do not add explanations or metadata.\n"
      "- Keep placeholders/tokens unchanged.\n"
      "\n"
      "<text>\n";
  static constexpr std::string_view kClose = "\n</text>";
  std::string out;
  out.reserve(kOpen.size() + source_lang.size() + kTo.size() + target_lang.size() + kRules.size() + text.size() +
              kClose.size());
  out.append(kOpen).append(source_lang).append(kTo).append(target_lang).append(kRules).append(text).append(kClose);
  return out;
}

namespace {

std::string_view strip_backticks(std::string_view s) {
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  return s;
}

}  // namespace

// Works on views into raw and copies only the result. An answer of nothing but whitespace gives an
// empty string.
std::string normalize_translation_output(std::string_view raw) {
  std::string_view t = trim_view(raw);
  if (t.empty()) return {};

  if (t.size() > 2 && t.substr(0, 3) == "```" && t.substr(t.size() - 3) == "```") {
    bool unwrapped = false;
    // The first line goes with the fence, since it may hold a language tag: a fence tagged json
    // around {"text":"Hi"} leaves the object, and the JSON step below then gives Hi.
    auto lf = t.find('\n');
    if (lf != std::string_view::npos) {
      std::string_view rest = t.substr(lf + 1);
      auto fence = rest.rfind("```");
      if (fence != std::string_view::npos) {
        t = trim_view(rest.substr(0, fence));
        unwrapped = true;
      }
    }
    // A fence without a line break has no tag line to drop, so only the backticks go: ```Hi```
    // gives Hi.
    if (!unwrapped) t = trim_view(strip_backticks(t));
  }

  // Text that is not JSON is returned as it stands, as are JSON numbers, arrays and objects
  // without a matching string field.
  if (auto value = parse_json(t)) {
    if (value->is_string()) return trim(value->get_ref<const std::string&>());
    if (value->is_object()) {
      // The order is the priority. A key whose value is not a string is passed over:
      // {"translation":null,"text":"Hi"} gives Hi.
      for (const char* key : {"translation", "translated_text", "translatedText", "text", "result", "content",
                              "output"}) {
        auto it = value->find(key);
        if (it != value->end() && it->is_string()) return trim(it->get_ref<const std::string&>());
      }
    }
  }
  return std::string(trim_view(t));
}

}  // namespace tervia
