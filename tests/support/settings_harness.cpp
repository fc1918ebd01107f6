/*
 * Wires the settings service, its database pool and the in-memory key store into an application
 * state that the command dispatcher uses. The service and the state share the same flag objects,
 * so a change made through one is visible through the other. Tests then send page calls and check
 * the outcome in the database or the key store.
 */
#include "support/settings_harness.hpp"

#include <gtest/gtest.h>

#include "services/secrets/secret_store.hpp"
#include "support/db_fixture.hpp"

namespace tervia::testing {

SettingsHarness::SettingsHarness() : pool(test::init_db(dir.path())) {
  // The pool must exist by now: it is made in the initializer list from the temporary folder,
  // which is declared before it.
  service = std::make_shared<SettingsService>(pool, store, double_copy, alt_space);
  auto state = make_test_app_state();
  state->settings_service = service;
  state->db_pool = pool;
  state->double_copy_enabled = double_copy;
  state->alt_space_enabled = alt_space;
  commands.managed->app_state.install(state);
}

CallAnswer SettingsHarness::call(const std::string& name, const std::string& args_json) {
  return shell.call(name, args_json, "settings");
}

void SettingsHarness::exec(const std::string& sql) {
  auto conn = pool->acquire();
  ASSERT_TRUE(conn) << conn.error().text();
  auto done = (*conn)->execute_script(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().text();
}

std::optional<std::string> SettingsHarness::text(const std::string& sql) {
  // The nested optionals tell a missing row from a NULL in column v; both end as none, while a
  // failed query also fails the test.
  auto row = pool->fetch_optional<std::optional<std::string>>(sql, {}, [](const Row& r) { return r.optional_text("v"); });
  EXPECT_TRUE(row) << sql << ": " << row.error().text();
  if (!row || !*row) return std::nullopt;
  return **row;
}

std::int64_t SettingsHarness::number(const std::string& sql) {
  auto row = pool->fetch_optional<std::int64_t>(sql, {}, [](const Row& r) { return r.i64("v"); });
  EXPECT_TRUE(row && *row) << sql;
  // A failed query or a missing row returns -1 after the recorded failure, so the test carries on.
  return row && *row ? **row : -1;
}

std::optional<std::string> SettingsHarness::key(const std::string& account) const {
  auto items = store->items();
  auto it = items.find(account);
  if (it == items.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> SettingsHarness::writes() const {
  std::vector<std::string> out;
  for (auto& c : store->calls())
    if (c.rfind("get ", 0) != 0) out.push_back(c);
  return out;
}

std::string tkey(std::string_view id) { return provider_account(id); }
std::string skey(std::string_view id) { return speech_account(id); }

std::string replace_key(std::string_view value) {
  // Dumping through the JSON type adds the quotes and escapes, so a value containing a quote still
  // gives valid JSON.
  return R"({"action":"replace","value":)" + ojson(std::string(value)).dump() + "}";
}

}  // namespace tervia::testing
