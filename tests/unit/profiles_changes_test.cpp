// Translation profile changes: validation texts, the enable rule, the key change and its rollback, create
// and delete with their own checks, and the change event.
#include <gtest/gtest.h>

#include <future>

#include "services/logger.hpp"
#include "support/bounded_wait.hpp"
#include "support/invalid_config.hpp"
#include "support/settings_harness.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

std::string update(std::string_view id, bool active, std::string_view model, std::string_view secret_change,
                   std::string_view base_url = "null") {
  return R"({"update":{"id":)" + ojson(std::string(id)).dump() + R"(,"active":)" + (active ? "true" : "false") +
         R"(,"model":)" + ojson(std::string(model)).dump() + R"(,"base_url":)" + std::string(base_url) +
         R"(,"secret_change":)" + std::string(secret_change) + "}}";
}

}  // namespace

TEST(ProviderChanges, EnablingDisablesTheOthersAndAnnouncesOnce) {
  SettingsHarness h;
  h.store->put(tkey("openai"), "sk-live");
  // Backdates each row, so that the count below can tell which ones the change has written.
  h.exec("UPDATE provider_configs SET updated_at = '2000-01-01 00:00:00'");
  auto a = h.call("update_provider_profile", update("openai", true, " gpt-4o ", kUnchangedKey));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(h.text("SELECT group_concat(provider_name) AS v FROM provider_configs WHERE enabled = 1"), "openai");
  EXPECT_EQ(h.text("SELECT model AS v FROM provider_configs WHERE provider_name = 'openai'"), "gpt-4o");
  // Both count: openai was switched on and zhipu, enabled until then, was switched off.
  EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM provider_configs WHERE provider_name IN ('openai','zhipu') "
                     "AND updated_at > '2001-01-01'"),
            2);
  EXPECT_EQ(h.shell.events_named("provider-config-changed").size(), 1u);
  EXPECT_TRUE(h.shell.events_named("provider-config-changed")[0].payload.is_null());
  // put() is the test's own preparation and does not appear in writes(). An unchanged key must not
  // be written again.
  EXPECT_TRUE(h.writes().empty());
}

TEST(ProviderChanges, EnableRuleRefusesRemoteWithoutKeyBeforeTouchingAnything) {
  SettingsHarness h;
  // Four ways to end up without a usable key: none stored, a blank one stored, a blank
  // replacement, and clearing a good one. The harness is shared, so the case without a stored key
  // has to come first.
  struct Case { std::optional<std::string> stored; std::string change; } cases[] = {
      {std::nullopt, kUnchangedKey}, {"   ", kUnchangedKey}, {"sk", replace_key("  ")}, {"sk", kClearKey},
  };
  for (const auto& c : cases) {
    if (c.stored) h.store->put(tkey("openai"), *c.stored);
    auto a = h.call("update_provider_profile", update("openai", true, "gpt", c.change));
    expect_invalid(a, "启用远程服务商前必须配置 API Key");
    EXPECT_TRUE(h.writes().empty()) << c.change;
    // The refusal comes before the key is touched, so even the clear leaves "sk" in the store.
    EXPECT_EQ(h.key(tkey("openai")), c.stored);
  }
  EXPECT_EQ(h.text("SELECT provider_name AS v FROM provider_configs WHERE enabled = 1"), "zhipu");
  EXPECT_TRUE(h.shell.events_named("provider-config-changed").empty());
}

TEST(ProviderChanges, KeyOptionalOrLocalAddressAllowsEnablingWithoutKey) {
  SettingsHarness h;
  h.store->put(tkey("ollama"), "old");
  // Clearing the key and enabling in one change is accepted, because this preset does not need a
  // key.
  auto a = h.call("update_provider_profile", update("ollama", true, "llama3", kClearKey));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(h.key(tkey("ollama")), std::nullopt);
  EXPECT_EQ(h.text("SELECT provider_name AS v FROM provider_configs WHERE enabled = 1"), "ollama");

  // A loopback host needs neither a key nor HTTPS, whether given as a name, as IPv4 or as IPv6 in
  // brackets.
  for (const char* url : {"\"http://localhost:1234/v1\"", "\"https://127.0.0.1/v1\"", "\"http://[::1]:8080\""}) {
    auto ok = h.call("update_provider_profile", update("mine", true, "m", kUnchangedKey, url));
    EXPECT_TRUE(ok.ok) << url << ok.value.dump();
  }
  expect_invalid(h.call("update_provider_profile", update("mine", true, "m", kUnchangedKey, "\"https://api.remote.test\"")),
                 "启用远程服务商前必须配置 API Key");
  // The profile has no key here either, but the address is checked first, so the answer is the
  // HTTPS text and not the one about the key.
  expect_invalid(h.call("update_provider_profile", update("mine", true, "m", kUnchangedKey, "\"http://api.remote.test\"")),
                 "远程 API 地址必须使用 HTTPS");
}

TEST(ProviderChanges, StoresTrimmedValues) {
  SettingsHarness h;
  auto a = h.call("create_provider_profile",
                  update("  mine  ", false, "  m1  ", replace_key("  sk-new  "), "\"  https://x.test/v1  \""));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(h.key(tkey("mine")), "sk-new");
  // The text ends in "|" because api_key is an empty string: the key is in the key store and not
  // in the table. A NULL there would make the whole concatenation NULL.
  EXPECT_EQ(h.text("SELECT model || '|' || base_url || '|' || enabled || '|' || api_key AS v FROM provider_configs "
                   "WHERE provider_name = 'mine'"),
            "m1|https://x.test/v1|0|");
  // An address of blanks is stored as NULL, the same as one left out of the JSON altogether.
  auto blank_url = h.call("update_provider_profile", update("mine", false, "m1", kUnchangedKey, "\"   \""));
  ASSERT_TRUE(blank_url.ok);
  EXPECT_EQ(h.text("SELECT base_url AS v FROM provider_configs WHERE provider_name = 'mine'"), std::nullopt);
  auto missing_url = h.call("update_provider_profile",
                            R"({"update":{"id":"new-one","active":false,"model":"m","secret_change":{"action":"unchanged"}}})");
  ASSERT_TRUE(missing_url.ok) << missing_url.value.dump();
  EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM provider_configs WHERE provider_name = 'new-one' AND base_url IS NULL"), 1);
}

TEST(ProviderChanges, FieldChecksComeFirstAndTakeNoLock) {
  SettingsHarness h;
  auto held = h.service->profile_lock().acquire();  // a refused change must not wait for it
  expect_invalid(h.call("update_provider_profile", update("  ", false, "m", kUnchangedKey)), "服务商名称和模型不能为空");
  expect_invalid(h.call("update_provider_profile", update("x", false, " \t", kUnchangedKey)), "服务商名称和模型不能为空");
  // A local host does not excuse any other scheme: ftp is refused even for localhost.
  expect_invalid(h.call("update_provider_profile", update("x", false, "m", kUnchangedKey, "\"ftp://localhost\"")),
                 "远程 API 地址必须使用 HTTPS");
  expect_invalid(h.call("update_provider_profile", update("x", false, "m", kUnchangedKey, "\"not a url\"")),
                 "API 地址格式无效");
  // The name is trimmed before it is compared with the presets, so blanks cannot be used to get
  // past the check.
  expect_invalid(h.call("create_provider_profile", update(" openai ", false, "m", kUnchangedKey)), "不能覆盖预置服务商");
  expect_invalid(h.call("create_provider_profile", update("  ", false, "m", kUnchangedKey)), "服务商名称和模型不能为空");
  expect_invalid(h.call("delete_provider_profile", R"({"id":"claude"})"), "预置服务商不能删除");
  expect_invalid(h.call("delete_provider_profile", R"({"id":"   "})"), "服务商不存在");
  // Not even a read reached the key store.
  EXPECT_TRUE(h.store->calls().empty());
}

TEST(ProviderChanges, UpdateInsertsButCreateRefusesAnExistingId) {
  SettingsHarness h;
  // An update with an unknown id inserts the row. The next one may enable it with a remote
  // address, because the key arriving in the same change satisfies the enable rule.
  ASSERT_TRUE(h.call("update_provider_profile", update("fresh", false, "m", kUnchangedKey)).ok);
  EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM provider_configs WHERE provider_name = 'fresh'"), 1);
  ASSERT_TRUE(h.call("update_provider_profile",
                     update("fresh", true, "m", replace_key("keep-me"), "\"https://api.remote.test/v1\""))
                  .ok);
  // Taken before the refused create, so that the checks below can show it added neither a key
  // write nor an event.
  const auto events = h.shell.events_named("provider-config-changed").size();
  const auto writes = h.writes().size();

  // The same name, with blanks around it, must not replace the model and address or switch the profile off.
  expect_invalid(h.call("create_provider_profile", update("  fresh ", false, "m2", replace_key("other"), "\"http://localhost:1/v1\"")),
                 "已存在同名服务商，请换一个名称");
  EXPECT_EQ(h.text("SELECT model || '|' || base_url || '|' || enabled AS v FROM provider_configs WHERE provider_name = 'fresh'"),
            "m|https://api.remote.test/v1|1");
  EXPECT_EQ(h.key(tkey("fresh")), "keep-me");
  EXPECT_EQ(h.writes().size(), writes);
  EXPECT_EQ(h.shell.events_named("provider-config-changed").size(), events);

  // The match is exact: another case is another profile.
  auto other_case = h.call("create_provider_profile", update("Fresh", false, "m3", kUnchangedKey));
  ASSERT_TRUE(other_case.ok) << other_case.value.dump();
  EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM provider_configs WHERE provider_name IN ('fresh', 'Fresh')"), 2);
  EXPECT_EQ(h.shell.events_named("provider-config-changed").size(), events + 1);
}

TEST(ProviderChanges, TwoCreatesOfOneNameWaitingOnTheLockLeaveOneProfile) {
  SettingsHarness h;
  // Moving this guard into a local of the inner block below frees the lock at that block's closing
  // brace.
  auto held = h.service->profile_lock().acquire();
  // Both are queued before either can look for the row, so the look must happen under the lock.
  auto first = h.shell.call_async("create_provider_profile", update("twin", false, "m1", replace_key("k1")));
  auto second = h.shell.call_async("create_provider_profile", update("twin", false, "m2", replace_key("k2")));
  { auto release = std::move(held); }
  auto a = test::get_within(first);
  auto b = test::get_within(second);
  // Different values mean that exactly one create succeeded. Which of the two gets the lock first
  // is left open, so the expected values below follow the winner.
  ASSERT_NE(a.ok, b.ok) << a.value.dump() << " / " << b.value.dump();
  const auto& refused = a.ok ? b : a;
  EXPECT_EQ(refused.value["code"], "INVALID_PROVIDER_CONFIG");
  const std::string kept = a.ok ? "m1" : "m2";
  EXPECT_EQ(h.text("SELECT model AS v FROM provider_configs WHERE provider_name = 'twin'"), kept);
  // Model and key must come from the same request: the refused create may not have left its key
  // behind.
  EXPECT_EQ(h.key(tkey("twin")), a.ok ? "k1" : "k2");
  EXPECT_EQ(h.shell.events_named("provider-config-changed").size(), 1u);
}

TEST(ProviderChanges, DeleteRemovesRowAndKeyOrRestoresTheKey) {
  SettingsHarness h;
  expect_invalid(h.call("delete_provider_profile", R"({"id":"ghost"})"), "服务商不存在");
  expect_invalid(h.call("delete_provider_profile", R"({"id":""})"), "服务商不存在");
  // An unknown id is refused by looking for the row, before the key store is asked.
  EXPECT_TRUE(h.store->calls().empty());

  ASSERT_TRUE(h.call("update_provider_profile", update("a", false, "m", replace_key("ka"))).ok);
  ASSERT_TRUE(h.call("update_provider_profile", update("b", false, "m", replace_key("kb"))).ok);
  auto ok = h.call("delete_provider_profile", R"({"id":" a "})");
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM provider_configs WHERE provider_name = 'a'"), 0);
  EXPECT_EQ(h.key(tkey("a")), std::nullopt);
  // Two updates and one successful delete. The failing delete further down must leave this count
  // at three.
  EXPECT_EQ(h.shell.events_named("provider-config-changed").size(), 3u);

  // Makes the database refuse the deletion of the row. After such a failure the profile must be
  // whole again, with both its row and its key "kb".
  h.exec("CREATE TRIGGER no_delete BEFORE DELETE ON provider_configs BEGIN SELECT RAISE(ABORT, 'row pinned'); END");
  auto failed = h.call("delete_provider_profile", R"({"id":"b"})");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["code"], "DB_OPERATION_FAILED");
  EXPECT_EQ(h.key(tkey("b")), "kb");
  EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM provider_configs WHERE provider_name = 'b'"), 1);
  EXPECT_EQ(h.shell.events_named("provider-config-changed").size(), 3u);
}

TEST(ProviderChanges, FailedRowWriteRestoresThePreviousKey) {
  SettingsHarness h;
  // Limited to one profile by its WHEN clause. The key is changed before the row is written, so a
  // refused write leaves a new key that has to be taken back.
  h.exec("CREATE TRIGGER no_update BEFORE UPDATE ON provider_configs WHEN NEW.provider_name = 'deepseek' "
         "BEGIN SELECT RAISE(ABORT, 'write refused'); END");
  // The blanks are on purpose: a new key is trimmed, but a restored one must return as it was.
  h.store->put(tkey("deepseek"), " old key ");
  auto a = h.call("update_provider_profile", update("deepseek", false, "m", replace_key("new key")));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "DB_OPERATION_FAILED");
  EXPECT_NE(a.value["message"].get<std::string>().find("write refused"), std::string::npos);
  EXPECT_EQ(h.key(tkey("deepseek")), " old key ");  // exactly as read

  // No key before: the new one is deleted again.
  h.exec("DROP TRIGGER no_update");
  // "brand-new" has no row yet, so its update goes through INSERT and needs a trigger of its own.
  h.exec("CREATE TRIGGER no_insert BEFORE INSERT ON provider_configs BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto b = h.call("update_provider_profile", update("brand-new", false, "m", replace_key("k1")));
  ASSERT_FALSE(b.ok);
  EXPECT_EQ(h.key(tkey("brand-new")), std::nullopt);
  // Neither of the two failed changes may announce anything.
  EXPECT_TRUE(h.shell.events_named("provider-config-changed").empty());
}

TEST(ProviderChanges, FailedRestoreIsReportedRetriedAndLogged) {
  SettingsHarness h;
  LOGGER().clear();
  // "c1" has no row, so the change fails at the INSERT, after the new key has been stored.
  h.exec("CREATE TRIGGER no_insert BEFORE INSERT ON provider_configs BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  h.store->put(tkey("c1"), "previous");
  // The replace's own `set` passes; the restore and the guard's last attempt both fail.
  h.store->fail_call("set", 2, "keyring locked");
  h.store->fail_call("set", 3, "keyring locked");
  auto a = h.call("update_provider_profile", update("c1", false, "m", replace_key("next")));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "SECRET_ROLLBACK_FAILED");
  EXPECT_EQ(a.value["message_key"], "errors.secretStore");
  EXPECT_EQ(a.value["retryable"], true);
  const std::string message = a.value["message"];
  // rfind with position 0 tests for a prefix. The message then holds the database error, "; " and
  // the key store's error, so neither cause is lost.
  EXPECT_EQ(message.rfind("数据库保存失败且密钥状态恢复失败: ", 0), 0u) << message;
  EXPECT_NE(message.find("disk full"), std::string::npos);
  EXPECT_NE(message.find("; SECRET_STORE_FAILED: keyring locked"), std::string::npos) << message;
  // One set for the new key and two attempts to put "previous" back. Failed calls are recorded as
  // well.
  EXPECT_EQ(h.writes(), (std::vector<std::string>{"set " + tkey("c1"), "set " + tkey("c1"), "set " + tkey("c1")}));
  bool logged = false;
  for (const auto& e : LOGGER().get_logs())
    logged = logged || (e.level == "ERROR" &&
                        e.message == "配置操作中断后恢复密钥失败 account=" + tkey("c1") + ": SECRET_STORE_FAILED: keyring locked");
  EXPECT_TRUE(logged);
  // With both attempts failed the new key is what remains, although the row was never written. The
  // error code and the log line are how this state becomes known.
  EXPECT_EQ(h.key(tkey("c1")), "next");
}

TEST(ProviderChanges, SecondRestoreAttemptCanSucceedQuietly) {
  SettingsHarness h;
  LOGGER().clear();
  h.exec("CREATE TRIGGER no_insert BEFORE INSERT ON provider_configs BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // There was no key before, so restoring means removing. The first remove fails and the second,
  // made when the guard is dropped, succeeds.
  h.store->fail_call("remove", 1, "busy");
  auto a = h.call("update_provider_profile", update("c2", false, "m", replace_key("next")));
  // The answer is settled by the first attempt and still reports the failed rollback, even though
  // the key is gone in the end. An error is logged when the last attempt fails too, which is not
  // the case here.
  EXPECT_EQ(a.value["code"], "SECRET_ROLLBACK_FAILED");
  EXPECT_EQ(h.key(tkey("c2")), std::nullopt);  // the drop's attempt deleted it
  for (const auto& e : LOGGER().get_logs()) EXPECT_NE(e.level, "ERROR") << e.message;
}

TEST(ProviderChanges, WriteThatFailsItsReadBackPutsThePreviousKeyBack) {
  SettingsHarness h;
  h.store->put(tkey("openai"), "users-key");
  h.store->corrupt_call(1);
  auto a = h.call("update_provider_profile", update("openai", false, "m", replace_key("new-key")));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "SECRET_STORE_FAILED");
  EXPECT_EQ(a.value["message"], "系统安全存储写入校验失败");
  EXPECT_EQ(h.key(tkey("openai")), "users-key");
  // Still the preset's default model: the key change failed first, so the row was not written.
  EXPECT_EQ(h.text("SELECT model AS v FROM provider_configs WHERE provider_name = 'openai'"),
            std::string(preset_by_id("openai")->default_model));
}

TEST(ProviderChanges, KeyReadFailureChangesNothing) {
  SettingsHarness h;
  // The previous key is read before anything is changed. If it cannot be read there would be
  // nothing to restore later, so the change stops without a write.
  h.store->fail_call("get", 1, "denied");
  auto a = h.call("update_provider_profile", update("openai", false, "m", replace_key("k")));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "SECRET_STORE_FAILED");
  EXPECT_TRUE(h.writes().empty());
}

TEST(ProviderChanges, FailedEventAfterAStoredChange) {
  SettingsHarness h;
  h.shell.fail("emit", "no windows");
  auto a = h.call("update_provider_profile", update("custom-x", false, "m", kUnchangedKey));
  // The event is sent after the row is stored, and its failure does not undo the change. A caller
  // that gets EVENT_EMIT_FAILED must expect the new profile to exist, as the listing below shows.
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "EVENT_EMIT_FAILED");
  h.shell.clear_failures();
  auto listed = h.call("list_provider_profiles");
  EXPECT_EQ(listed.value.back()["id"], "custom-x");
}

TEST(ProviderChanges, UnreadableUpdateIsRefusedByArgumentReading) {
  SettingsHarness h;
  auto a = h.call("update_provider_profile", R"({"update":{"id":"x","active":false,"model":"m"}})");
  ASSERT_FALSE(a.ok);
  // Arguments that cannot be read are refused before the change itself starts, so the answer is a
  // plain string and not an object with a code.
  EXPECT_EQ(a.value, "invalid args `update` for command `update_provider_profile`: missing field `secret_change`");
  auto b = h.call("create_provider_profile",
                  R"({"update":{"id":"x","active":false,"model":"m","secret_change":{"action":"rotate"}}})");
  ASSERT_FALSE(b.ok);
  EXPECT_TRUE(b.value.is_string());
  EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM provider_configs WHERE provider_name = 'x'"), 0);
  EXPECT_TRUE(h.store->calls().empty());
}

TEST(ProviderChanges, ChangesOfOneProfileRunOneAfterTheOther) {
  SettingsHarness h;
  // Stands in for another change that is still in progress.
  auto held = h.service->profile_lock().acquire();
  auto pending = h.shell.call_async("update_provider_profile", update("q", false, "m", replace_key("k1")));
  // While the lock is held the change cannot have read or written the key store.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(h.store->calls().empty());
  { auto release = std::move(held); }
  auto answer = test::get_within(pending);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(h.key(tkey("q")), "k1");
}
