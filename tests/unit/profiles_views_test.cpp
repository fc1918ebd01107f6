// Translation profile views: the list order, the fields of preset and custom rows, the key flag, active status.
#include <gtest/gtest.h>

#include "support/settings_harness.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

// Keeps the order of the list, so comparing the result checks the sequence of the rows as well as
// which ones are there.
std::vector<std::string> ids(const ojson& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p["id"]);
  return out;
}

// Returns a pointer into the caller's list, so that list must outlive the pointer. An id that is
// not there gives nullptr, and the tests below dereference the result without checking it.
const ojson* find(const ojson& list, std::string_view id) {
  for (const auto& p : list)
    if (p["id"] == id) return &p;
  return nullptr;
}

}  // namespace

TEST(ProviderProfiles, SeededPresetsInPresetOrderThenCustomByBytes) {
  // The harness starts from a database that already holds one row for each of the eight presets.
  SettingsHarness h;
  auto seeded = h.call("list_provider_profiles");
  ASSERT_TRUE(seeded.ok) << seeded.value.dump();
  EXPECT_EQ(ids(seeded.value), (std::vector<std::string>{"zhipu", "openai", "deepseek", "xiaomi", "minimax",
                                                          "moonshot", "claude", "ollama"}));
  for (const auto& p : seeded.value) {
    // The expected fields come from the preset record itself, so a change to a preset's name,
    // address or model count needs no change here. The assertion on the next line must stop the
    // test before the pointer is used.
    const ProviderPreset* preset = preset_by_id(p["id"].get<std::string>());
    ASSERT_NE(preset, nullptr);
    EXPECT_TRUE(p["is_preset"]);
    EXPECT_EQ(p["display_name"], std::string(preset->display_name));
    EXPECT_EQ(p["available_models"].size(), preset->models.size());
    EXPECT_EQ(p["available_model_configs"].size(), preset->models.size());
    EXPECT_EQ(p["api_key_optional"], p["id"] == "ollama");
    EXPECT_EQ(p["default_base_url"], std::string(preset->default_base_url));
  }

  // The three rows go in out of order, to show that the list is sorted rather than returned as
  // inserted. They also carry the untidy values checked below: a base URL of blanks for Alpha, and
  // a padded model and URL for beta.
  h.exec("INSERT INTO provider_configs (provider_name, enabled, api_key, model, base_url) VALUES "
         "('zeta', 0, '', 'm', NULL), ('Alpha', 0, '', '', '  '), ('beta', 0, '', ' m2 ', ' https://b.test/v1 ')");
  auto listed = h.call("list_provider_profiles");
  ASSERT_TRUE(listed.ok);
  auto order = ids(listed.value);
  // Presets take the first eight places, so everything from index 8 on is custom. The names are
  // given in byte order, where the capital A (0x41) comes before the small b (0x62).
  EXPECT_EQ(std::vector<std::string>(order.begin() + 8, order.end()), (std::vector<std::string>{"Alpha", "beta", "zeta"}));

  const ojson* alpha = find(listed.value, "Alpha");
  // Comparing the dumped text fixes the order of the keys too, not just their values. With no
  // preset to fall back on, the empty model stays "" and the blank base URL becomes null, while
  // the display name is the id itself.
  EXPECT_EQ(alpha->dump(),
            R"({"id":"Alpha","display_name":"Alpha","active":false,"model":"","base_url":null,)"
            R"("api_key_configured":false,"available_models":[],"available_model_configs":[],)"
            R"("supports_base_url":true,"supports_custom_model":true,"is_preset":false,)"
            R"("api_key_optional":false,"default_base_url":null})");
  const ojson* beta = find(listed.value, "beta");
  EXPECT_EQ((*beta)["model"], "m2");
  EXPECT_EQ((*beta)["base_url"], "https://b.test/v1");
}

TEST(ProviderProfiles, PresetFallbacksAndKeyFlag) {
  SettingsHarness h;
  // Blanks count as no value: this row must show the preset's default model and address. The
  // deepseek row below has real text inside its blanks, so it keeps its own values, trimmed.
  h.exec("UPDATE provider_configs SET model = '   ', base_url = ' ' WHERE provider_name = 'openai'");
  h.exec("UPDATE provider_configs SET model = ' gpt-x ', base_url = ' https://proxy.test/v1 ' "
         "WHERE provider_name = 'deepseek'");
  // The flag looks at the trimmed content of the stored key, not at whether an entry exists: three
  // blanks give false, " sk-1 " gives true.
  h.store->put(tkey("openai"), "   ");
  h.store->put(tkey("deepseek"), " sk-1 ");
  auto listed = h.call("list_provider_profiles");
  ASSERT_TRUE(listed.ok);
  const ojson* openai = find(listed.value, "openai");
  EXPECT_EQ((*openai)["model"], std::string(preset_by_id("openai")->default_model));
  EXPECT_EQ((*openai)["base_url"], std::string(preset_by_id("openai")->default_base_url));
  EXPECT_EQ((*openai)["api_key_configured"], false);
  const ojson* deepseek = find(listed.value, "deepseek");
  EXPECT_EQ((*deepseek)["model"], "gpt-x");
  EXPECT_EQ((*deepseek)["base_url"], "https://proxy.test/v1");
  EXPECT_EQ((*deepseek)["api_key_configured"], true);
  // One key read per row, in row (name) order.
  auto calls = h.store->calls();
  // The two puts made above do not count here; the eight entries are the key reads for the eight
  // seeded rows.
  ASSERT_EQ(calls.size(), 8u);
  // Reading starts with claude although the finished list starts with zhipu, so the sort into
  // preset order does not affect the order of the reads.
  EXPECT_EQ(calls.front(), "get " + tkey("claude"));
}

TEST(ProviderProfiles, KeyStoreFailureFailsTheWholeList) {
  SettingsHarness h;
  // Rows in name order: claude, deepseek, minimax, ... the third read fails.
  h.store->fail_call("get", 3, "keyring locked");
  // One unreadable key gives an error for the whole call, not a list with that row missing or its
  // flag set to false.
  auto listed = h.call("list_provider_profiles");
  ASSERT_FALSE(listed.ok);
  EXPECT_EQ(listed.value.dump(),
            R"({"code":"SECRET_STORE_FAILED","message_key":"errors.secretStore","message":"keyring locked","retryable":true})");
  // Reading stops at the failure: the five rows after the third are not asked for.
  EXPECT_EQ(h.store->calls().size(), 3u);
}

TEST(ActiveProviderStatus, ConfiguredRule) {
  SettingsHarness h;
  h.exec("UPDATE provider_configs SET enabled = 0");  // the seeding enables "zhipu"
  auto none = h.call("get_active_provider_status");
  ASSERT_TRUE(none.ok) << none.value.dump();
  // Having no enabled row is a normal answer with a null profile, not an error.
  EXPECT_EQ(none.value.dump(), R"({"configured":false,"profile":null})");

  // A provider is configured when its key is optional, when a key that is not blank is stored, or
  // when its base URL is local. For openai, a NULL URL with no key gives false, but localhost with
  // no key gives true. A custom row at a remote address, or with no address, still needs a key.
  struct Case {
    const char* row;         // provider_name
    const char* base_url;    // SQL literal
    const char* key;         // stored key, or nullptr
    bool configured;
  } cases[] = {
      {"ollama", "NULL", nullptr, true},
      {"openai", "NULL", nullptr, false},
      {"openai", "'http://localhost:8080/v1'", nullptr, true},
      {"openai", "NULL", "  ", false},
      {"openai", "NULL", "sk", true},
      {"custom", "'http://127.0.0.1:9/v1'", nullptr, true},
      {"custom", "'https://[::1]/v1'", nullptr, true},
      {"custom", "'https://api.remote.test/v1'", nullptr, false},
      {"custom", "NULL", nullptr, false},
  };
  for (const auto& c : cases) {
    // The cases share one database, so the row enabled by the previous case must be switched off
    // first. The row written below is then the only enabled one, and the one the status call
    // reports.
    h.exec("UPDATE provider_configs SET enabled = 0");
    h.exec("DELETE FROM provider_configs WHERE provider_name = 'custom'");
    // The base URL is pasted in as SQL, which is why the table holds either NULL or a text with
    // its own quotes. OR REPLACE lets the same statement overwrite a seeded preset row or add the
    // custom one.
    h.exec("INSERT OR REPLACE INTO provider_configs (provider_name, enabled, api_key, model, base_url) VALUES ('" +
           std::string(c.row) + "', 1, '', 'm', " + c.base_url + ")");
    // Stored keys also last from case to case, so a case without a key has to remove any entry.
    // The result of the removal is dropped because there may be nothing to remove.
    if (c.key) h.store->put(tkey(c.row), c.key);
    else (void)h.store->remove(tkey(c.row));
    auto status = h.call("get_active_provider_status");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value["configured"], c.configured) << c.row << " " << c.base_url;
    // The profile is present in every case, including those where configured is false; it is null
    // only when no row is enabled.
    EXPECT_EQ(status.value["profile"]["id"], c.row);
  }
}

TEST(ActiveProviderStatus, Failures) {
  SettingsHarness h;
  h.exec("UPDATE provider_configs SET enabled = 0");
  h.exec("UPDATE provider_configs SET enabled = 1 WHERE provider_name = 'claude'");
  // Only the claude row is enabled at this point, so the first key read of the call is the one
  // that fails.
  h.store->fail_call("get", 1, "denied");
  auto status = h.call("get_active_provider_status");
  ASSERT_FALSE(status.ok);
  EXPECT_EQ(status.value["code"], "SECRET_STORE_FAILED");
  // This step comes last because nothing can be read once the table is gone. The call must then
  // report a database error, not the "no active provider" answer.
  h.exec("DROP TABLE provider_configs");
  status = h.call("get_active_provider_status");
  EXPECT_EQ(status.value["code"], "DB_OPERATION_FAILED");
}
