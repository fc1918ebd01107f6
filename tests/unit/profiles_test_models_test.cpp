// Translation profile test and model list against a provider played on 127.0.0.1: the check order, the key
// rule for remote model lists, and the key hidden in every test reply.
#include <gtest/gtest.h>

#include "support/fake_provider_server.hpp"
#include "support/invalid_config.hpp"
#include "support/settings_harness.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

// Starts the provider and adds four translation profiles: one at the local server, one remote over
// HTTPS, one remote over plain HTTP and one without an address. The base URL of "local" ends in
// /v1, and the tests rely on that for the request path.
struct Fixture {
  SettingsHarness h;
  FakeProviderServer server;
  Fixture() {
    // Keeps a proxy set in the environment from intercepting the requests to 127.0.0.1.
    clear_proxy_environment();
    h.exec("INSERT INTO provider_configs (provider_name, enabled, api_key, model, base_url) VALUES "
           "('local', 0, '', 'stored-model', '" + server.url("/v1") + "'), "
           "('remote', 0, '', 'm', 'https://api.remote.test/v1'), "
           "('plain', 0, '', 'm', 'http://api.remote.test/v1'), "
           "('nourl', 0, '', 'm', NULL)");
  }
};

}  // namespace

TEST(ProviderTest, FindsTrimmedIdAndReportsTheStoredId) {
  Fixture f;
  f.server.set_default(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  auto a = f.h.call("test_provider_profile", R"({"request":{"id":"  local  "}})");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["success"], true);
  EXPECT_EQ(a.value["provider"], "local");
  ASSERT_EQ(f.server.request_count(), 1u);
  EXPECT_EQ(json::parse(f.server.requests()[0].body)["model"], "stored-model");
  // With no stored key the request carries no Authorization header at all, and a local provider is
  // still tested.
  EXPECT_FALSE(f.server.requests()[0].header("Authorization").has_value());

  expect_invalid(f.h.call("test_provider_profile", R"({"request":{"id":"ghost"}})"), "服务商不存在");
  expect_invalid(f.h.call("test_provider_profile", R"({"request":{"id":""}})"), "服务商不存在");
}

TEST(ProviderTest, BlankRequestModelFallsBackToTheStoredOne) {
  Fixture f;
  // JSON null, an empty string and blanks all mean that no model was chosen, so the stored one is
  // used.
  for (const char* model : {"null", "\"\"", "\"   \""}) {
    auto a = f.h.call("test_provider_profile", std::string(R"({"request":{"id":"local","model":)") + model + "}}");
    ASSERT_TRUE(a.ok) << a.value.dump();
  }
  auto b = f.h.call("test_provider_profile", R"({"request":{"id":"local","model":"other"}})");
  ASSERT_TRUE(b.ok);
  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The first three requests came from the loop; the fourth carries the explicit model.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(json::parse(requests[i].body)["model"], "stored-model");
  EXPECT_EQ(json::parse(requests[3].body)["model"], "other");
}

TEST(ProviderTest, KeyHiddenInStringsKeysAndErrorsButNotInNumbers) {
  Fixture f;
  // A key made only of digits can also turn up as a JSON number. It is stored with blanks around
  // it and sent without them, so the provider's reply holds the trimmed form.
  f.h.store->put(tkey("local"), " 424242 ");
  // The reply holds the key in three places: inside a string, as an object key and as the number
  // in code.
  f.server.set_default(ScriptedResponse::json(
      401, R"({"error":{"message":"bad key 424242","424242":"x","code":424242}})"));
  auto a = f.h.call("test_provider_profile", R"({"request":{"id":"local"}})");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(f.server.requests()[0].header("Authorization"), "Bearer 424242");
  const std::string text = a.value.dump();
  // The closing quote in the search text makes the difference: a string or object key ending in
  // the key would match, while the number in code is not followed by a quote and may stay.
  EXPECT_EQ(text.find("424242\""), std::string::npos) << text;  // no string or key holds the key
  EXPECT_EQ(a.value["raw_response"]["error"]["message"], "bad key [REDACTED]");
  EXPECT_EQ(a.value["raw_response"]["error"]["[REDACTED]"], "x");
  EXPECT_EQ(a.value["raw_response"]["error"]["code"], 424242);
  ASSERT_TRUE(a.value["error"].is_string());
  // The error is a single piece of text, so the digits may not remain anywhere in it, and the
  // search is done without the quote.
  EXPECT_EQ(a.value["error"].get<std::string>().find("424242"), std::string::npos);
  EXPECT_NE(a.value["error"].get<std::string>().find("[REDACTED]"), std::string::npos);
}

TEST(ProviderTest, CheckOrder) {
  Fixture f;
  // The planned failure waits for the first key read. "ghost" is refused before any read, so the
  // failure is still pending and strikes the first call for "plain". The second call for "plain"
  // reads the key and then fails on the address. That gives the order: find the row, read the key,
  // check the address.
  f.h.store->fail_call("get", 1, "locked");
  expect_invalid(f.h.call("test_provider_profile", R"({"request":{"id":"ghost"}})"), "服务商不存在");
  auto locked = f.h.call("test_provider_profile", R"({"request":{"id":"plain"}})");
  EXPECT_EQ(locked.value["code"], "SECRET_STORE_FAILED");
  expect_invalid(f.h.call("test_provider_profile", R"({"request":{"id":"plain"}})"), "远程 API 地址必须使用 HTTPS");
  expect_invalid(f.h.call("list_provider_models", R"({"request":{"id":"plain"}})"), "远程 API 地址必须使用 HTTPS");
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(ProviderModels, LocalWithoutKeyRemoteNeedsKey) {
  Fixture f;
  // " b " is trimmed and becomes a duplicate of "b", so three entries come out as two, sorted:
  // "a", "b".
  f.server.set_default(ScriptedResponse::json(200, R"({"data":[{"id":"b"},{"id":"a"},{"id":" b "}]})"));
  auto a = f.h.call("list_provider_models", R"({"request":{"id":" local "}})");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"provider":"local","models":["a","b"]})");
  EXPECT_EQ(f.server.requests()[0].path(), "/v1/models");

  expect_invalid(f.h.call("list_provider_models", R"({"request":{"id":"remote"}})"),
                 "获取远程模型列表前请先保存服务商 API Key");
  // Storing blanks changes nothing: the key is judged after trimming.
  f.h.store->put(tkey("remote"), "   ");
  expect_invalid(f.h.call("list_provider_models", R"({"request":{"id":"remote"}})"),
                 "获取远程模型列表前请先保存服务商 API Key");
  // A profile without an address is held to the remote rule, so the missing key is reported before
  // the missing address.
  expect_invalid(f.h.call("list_provider_models", R"({"request":{"id":"nourl"}})"),
                 "获取远程模型列表前请先保存服务商 API Key");
  f.h.store->put(tkey("nourl"), "k");
  expect_invalid(f.h.call("list_provider_models", R"({"request":{"id":"nourl"}})"), "获取模型列表前请先配置 API 地址");
  expect_invalid(f.h.call("list_provider_models", R"({"request":{"id":"ghost"}})"), "服务商不存在");
  // Only the list for "local" reached the server; the refusals were all decided beforehand.
  EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(ProviderModels, DiscoveryErrorsPassThrough) {
  Fixture f;
  f.server.set_default(ScriptedResponse::json(503, "{}"));
  // Unlike a profile test, which reports an HTTP error inside an ok reply, the model list turns it
  // into a command error. This one is marked retryable.
  auto a = f.h.call("list_provider_models", R"({"request":{"id":"local"}})");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value.dump(), R"({"code":"MODEL_DISCOVERY_FAILED","message_key":"errors.modelDiscovery",)"
                            R"("message":"模型列表接口返回 HTTP 503","retryable":true})");
}

// A stored key behind a locked keyring (unlock declined) is a key-store failure for every reader, never a
// missing key: the list does not say "not configured", the test and model list send nothing, and saving
// the profile with its key unchanged is not refused as keyless.
TEST(ProviderTest, LockedKeyringIsAKeyStoreFailureNeverAMissingKey) {
  Fixture f;
  f.h.store->put(tkey("local"), "sk-locked");
  f.h.store->put(tkey("remote"), "sk-remote");
  // The keys are put in before locking, so each failure below concerns a key that exists.
  f.h.store->lock(true);
  // ASSERT_FALSE returns from the lambda alone, so one wrong answer does not keep the remaining
  // commands from being checked. The label tells which command failed.
  auto expect_locked = [](const CallAnswer& a, const char* what) {
    ASSERT_FALSE(a.ok) << what << ": " << a.value.dump();
    EXPECT_EQ(a.value["code"], "SECRET_STORE_FAILED") << what;
    EXPECT_EQ(a.value["message"], std::string(kSecretStoreLocked)) << what;
  };
  expect_locked(f.h.call("list_provider_profiles"), "list");
  expect_locked(f.h.call("test_provider_profile", R"({"request":{"id":"local"}})"), "test");
  expect_locked(f.h.call("list_provider_models", R"({"request":{"id":"local"}})"), "models");
  // An active profile at a remote address needs a key, so this save has to read the store even
  // though the key is unchanged. Treating the locked store as empty would give the missing-key
  // refusal instead.
  expect_locked(f.h.call("update_provider_profile",
                         R"({"update":{"id":"remote","active":true,"model":"m2",)"
                         R"("base_url":"https://api.remote.test/v1","secret_change":{"action":"unchanged"}}})"),
                "re-save");
  EXPECT_TRUE(f.server.requests().empty());
  // The update asked for "m2"; finding "m" shows that the failed key read stopped the call before
  // the row was written.
  EXPECT_EQ(f.h.text("SELECT model AS v FROM provider_configs WHERE provider_name = 'remote'"), "m");
  EXPECT_EQ(f.h.key(tkey("remote")), "sk-remote");

  // Unlocked again, the same calls read the stored key.
  f.h.store->lock(false);
  // The lock was the only obstacle: no key is put in again, and the listing now succeeds.
  auto listed = f.h.call("list_provider_profiles");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  for (const auto& p : listed.value) {
    if (p["id"] != "local") continue;
    EXPECT_EQ(p["api_key_configured"], true);
  }
}
