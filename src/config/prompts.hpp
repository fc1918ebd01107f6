#pragma once
// The fixed texts every translation request sends to a model, and the cleaning of a model's final answer.
#include <string>
#include <string_view>

namespace tervia {

extern const std::string_view SYSTEM_PROMPT;

// The user message for one translation; the values are inserted as they are.
std::string build_user_prompt(std::string_view source_lang, std::string_view target_lang, std::string_view text);

// Trims, unwraps a code fence, and unwraps a JSON string or a JSON object's translation field.
std::string normalize_translation_output(std::string_view raw);

}  // namespace tervia
