/*
 * Holds the tables of translation providers and their models, the speech preset, and the lookups
 * over them. Each provider row points to its model array through a span, so the arrays are
 * constants with static storage and stand before the table. Lookups scan the table from the front,
 * and a row's position doubles as its order.
 */
#include "config/providers.hpp"

namespace tervia {

namespace {
// The columns are id, free and rate_limit. The lists below give only ids, which leaves free false
// and rate_limit 0.
constexpr ModelConfig kZhipu[] = {
    {"GLM-4-Flash", true, 200},       {"GLM-4-Flash-250414", true, 200},   {"GLM-4.7-Flash", true, 1},
    {"GLM-4-FlashX", false, 50},      {"GLM-4-FlashX-250414", false, 100}, {"GLM-4.7-FlashX", false, 3},
};
constexpr ModelConfig kOpenAi[] = {{"gpt-4.1-mini"}, {"gpt-4.1"}, {"gpt-4o-mini"}, {"gpt-4o"}};
constexpr ModelConfig kDeepSeek[] = {{"deepseek-chat"}, {"deepseek-reasoner"}};
constexpr ModelConfig kXiaomi[] = {{"mimo-v2-pro"}, {"mimo-v2-omni"}, {"mimo-v2-flash"}, {"mimo-v2-tts"}};
constexpr ModelConfig kMiniMax[] = {{"MiniMax-M2.7"}, {"MiniMax-M2.7-highspeed"}, {"MiniMax-M2.5"},
                                    {"MiniMax-M2.5-highspeed"}, {"MiniMax-M2.1"}};
constexpr ModelConfig kMoonshot[] = {{"kimi-k2.5"}, {"kimi-k2-turbo-preview"}, {"kimi-k2-thinking"},
                                     {"moonshot-v1-32k"}, {"moonshot-v1-128k"}};
constexpr ModelConfig kClaude[] = {{"claude-3-5-haiku-latest"}, {"claude-3-5-sonnet-latest"},
                                   {"claude-3-opus-latest"}};
constexpr ModelConfig kOllama[] = {{"llama3.2"}, {"llama3.1"}, {"qwen2.5"}, {"mistral"}, {"gemma2"}};
}  // namespace

// Rows are filled by position, and neighbouring text columns have the same type, so swapped values
// would still compile. Each default model also appears in its row's model list. The last flag
// makes the key optional, which only the local Ollama row does. Moving a row changes what
// preset_order returns.
const std::array<ProviderPreset, 8> PROVIDER_PRESETS = {{
    {"https://open.bigmodel.cn/api/paas/v4/chat/completions", "zhipu", "智谱AI", "GLM-4-Flash", kZhipu, true,
     true, false},
    {"https://api.openai.com/v1/chat/completions", "openai", "OpenAI", "gpt-4.1-mini", kOpenAi, true, true,
     false},
    {"https://api.deepseek.com/chat/completions", "deepseek", "DeepSeek", "deepseek-chat", kDeepSeek, true, true,
     false},
    {"https://api.xiaomimimo.com/v1/chat/completions", "xiaomi", "小米 MiMo", "mimo-v2-pro", kXiaomi, true, true,
     false},
    {"https://api.minimaxi.com/v1/chat/completions", "minimax", "MiniMax", "MiniMax-M2.7", kMiniMax, true, true,
     false},
    {"https://api.moonshot.cn/v1/chat/completions", "moonshot", "Moonshot Kimi", "kimi-k2.5", kMoonshot, true,
     true, false},
    {"https://api.anthropic.com/v1/messages", "claude", "Anthropic Claude", "claude-3-5-haiku-latest", kClaude,
     true, true, false},
    {"http://localhost:11434/api/chat", "ollama", "Ollama", "llama3.2", kOllama, true, true, true},
}};

// Has the same id as the xiaomi translation preset. The columns differ from the table above: the
// id comes first here and the address sixth.
const SpeechProviderPreset SPEECH_PROVIDER_PRESET = {
    "xiaomi", "小米 MiMo TTS", "mimo-v2-tts", "mimo_default", "wav",
    "https://api.xiaomimimo.com/v1/chat/completions", false,
};

ojson ModelConfig::to_json() const {
  ojson j = ojson::object();
  j["id"] = std::string(id);
  j["free"] = free;
  j["rate_limit"] = rate_limit;
  return j;
}

// The result points into the static table: it stays valid while the program runs and must not be
// freed. An unknown id gives null.
const ProviderPreset* preset_by_id(std::string_view id) noexcept {
  for (const auto& p : PROVIDER_PRESETS)
    if (p.id == id) return &p;
  return nullptr;
}

// zhipu gives 0 and ollama 7. As 0 is a real position, callers must test whether there is a value,
// not whether it is non-zero.
std::optional<std::size_t> preset_order(std::string_view id) noexcept {
  for (std::size_t i = 0; i < PROVIDER_PRESETS.size(); ++i)
    if (PROVIDER_PRESETS[i].id == id) return i;
  return std::nullopt;
}

}  // namespace tervia
