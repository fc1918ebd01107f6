/*
 * Checks the built-in provider table: its order, its lookups, and the rules that hold for each
 * record. The order matters beyond this table, because it is also the position that preset_order
 * reports.
 */
#include "config/providers.hpp"

#include <gtest/gtest.h>

using namespace tervia;

TEST(Presets, OrderAndExactLookups) {
  const char* ids[] = {"zhipu", "openai", "deepseek", "xiaomi", "minimax", "moonshot", "claude", "ollama"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(preset_order(ids[i]), i);
    ASSERT_NE(preset_by_id(ids[i]), nullptr);
    EXPECT_EQ(preset_by_id(ids[i])->id, ids[i]);
  }
  // Lookups neither trim nor fold case. A miss is reported as nullptr by one function and as an
  // empty optional by the other, never as a default preset.
  for (const char* bad : {"Zhipu", " zhipu", "zhipu ", "", "OLLAMA"}) {
    EXPECT_EQ(preset_by_id(bad), nullptr) << bad;
    EXPECT_FALSE(preset_order(bad).has_value()) << bad;
  }
}

TEST(Presets, RecordsAsTabled) {
  for (const auto& p : PROVIDER_PRESETS) {
    ASSERT_FALSE(p.models.empty());
    // The default model must be the first one listed, so reordering a preset's models also means
    // changing its default.
    EXPECT_EQ(p.models.front().id, p.default_model) << p.id;
    EXPECT_TRUE(p.supports_base_url && p.supports_custom_model);
    EXPECT_EQ(p.api_key_optional, p.id == "ollama");
    // Addresses are complete endpoints with no final slash or query.
    EXPECT_EQ(p.default_base_url.back() == '/', false);
    EXPECT_EQ(p.default_base_url.find('?'), std::string_view::npos);
  }
  EXPECT_EQ(preset_by_id("ollama")->default_base_url, "http://localhost:11434/api/chat");
  EXPECT_EQ(preset_by_id("claude")->default_base_url, "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(preset_by_id("zhipu")->default_base_url, "https://open.bigmodel.cn/api/paas/v4/chat/completions");
  EXPECT_EQ(dump_json(preset_by_id("zhipu")->models[0].to_json()), R"({"id":"GLM-4-Flash","free":true,"rate_limit":200})");
  EXPECT_EQ(dump_json(preset_by_id("openai")->models[1].to_json()), R"({"id":"gpt-4.1","free":false,"rate_limit":0})");
  // Speech shares its address with the xiaomi preset, so the two have to change together.
  EXPECT_EQ(SPEECH_PROVIDER_PRESET.default_base_url, preset_by_id("xiaomi")->default_base_url);
  EXPECT_FALSE(SPEECH_PROVIDER_PRESET.api_key_optional);
}
