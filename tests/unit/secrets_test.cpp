// The key store: accounts, the write-then-verify rule, the memory store used by other tests, and the
// libsecret store. The live tests need a Secret Service on a private D-Bus session; they run from
// tests/e2e/keyring_test.sh (TERVIA_LIVE_KEYRING=1) and are skipped otherwise.
#include "services/secrets/secret_store.hpp"
#include "platform/secret_service_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/memory_secret_store.hpp"

using namespace tervia;

// An account is a fixed prefix for the kind of profile plus the id trimmed at both ends. The trim
// has to know Unicode white space too: U+3000, U+00A0 and U+2003 go just as the tab does, while
// the inner space and the capitals of "My Model" stay. An empty id is no error and yields the bare
// prefix.
TEST(Accounts, PrefixAndWhiteSpaceTrimmedIdOnly) {
  struct Case {
    std::string id;
    std::string provider;
    std::string speech;
  };
  const Case cases[] = {
      {"  openai \t", "translation-provider:openai", "speech-provider:openai"},
      {"xiaomi", "translation-provider:xiaomi", "speech-provider:xiaomi"},
      {"\u3000deepseek\u3000", "translation-provider:deepseek", "speech-provider:deepseek"},
      {"\u00A0My Model\u2003", "translation-provider:My Model", "speech-provider:My Model"},  // no case folding
      {"", "translation-provider:", "speech-provider:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_account(c.id), c.provider);
    EXPECT_EQ(speech_account(c.id), c.speech);
  }
}

TEST(WriteAndVerify, ReadBackDecidesTheOutcome) {
  auto write_ok = []() -> SecretStatus { return {}; };
  // Wraps a fixed result as the read step. The inner lambda holds its own copy, so the result
  // outlives the argument it came from.
  auto read = [](SecretResult r) { return [r] { return r; }; };
  // The comparison is exact: the padded " k " must come back with its spaces, as nothing is
  // trimmed on the way.
  EXPECT_TRUE(write_and_verify(write_ok, read(std::optional<std::string>(" k ")), " k "));
  EXPECT_EQ(write_and_verify(write_ok, read(std::optional<std::string>("k2")), "k").error(), "系统安全存储写入校验失败");
  // A read that succeeds but finds no item has its own message, apart from the mismatch above.
  EXPECT_EQ(write_and_verify(write_ok, read(std::optional<std::string>()), "k").error(),
            "the item just written was not found in the secret store");
  // When the read itself fails, its error text is passed on unchanged.
  EXPECT_EQ(write_and_verify(write_ok, read(unexpected(std::string("locked"))), "k").error(), "locked");
  bool read_called = false;
  // A failed write ends the sequence: its error is the outcome and the read step must not run,
  // which read_called proves.
  auto st = write_and_verify([]() -> SecretStatus { return unexpected(std::string("denied")); },
                             [&]() -> SecretResult {
                               read_called = true;
                               return std::optional<std::string>();
                             },
                             "k");
  EXPECT_EQ(st.error(), "denied");
  EXPECT_FALSE(read_called);
}

TEST(MemorySecretStore, BehavesLikeTheSystemStoreAndCanBeScripted) {
  test::MemorySecretStore store;
  EXPECT_EQ(*store.get("a"), std::nullopt);
  // Removing an account that does not exist counts as success, so callers need not look first.
  EXPECT_TRUE(store.remove("a"));
  ASSERT_TRUE(store.set("a", "  spaced  "));
  EXPECT_EQ(*store.get("a"), "  spaced  ");
  // The 2 counts calls of "set": the one above was the first, so the next one fails. The old value
  // must survive the refused write.
  store.fail_call("set", 2, "full");
  EXPECT_EQ(store.set("a", "x").error(), "full");
  EXPECT_EQ(*store.get("a"), "  spaced  ");
  store.corrupt_writes(true);
  // A corrupted write surfaces as the same mismatch text that write_and_verify gives, so callers
  // meet one error for both.
  EXPECT_EQ(store.set("b", "v").error(), "系统安全存储写入校验失败");
  // The failed and the corrupted calls are listed as well, while the store's own check after a
  // write adds no "get" entry.
  EXPECT_EQ(store.calls(), (std::vector<std::string>{"get a", "remove a", "set a", "get a", "set a", "get a", "set b"}));
}

TEST(RuntimeSecretStore, AnUnreachableSecretServiceIsReported) {
  // Nothing listens there: the probe fails at once instead of reaching any real session bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tervia-test-bus", 1);
  auto store = runtime_secret_store();
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().starts_with("系统安全存储不可用: ")) << store.error();
  // Being longer than the bare prefix means that some cause follows it.
  EXPECT_GT(store.error().size(), std::string_view("系统安全存储不可用: ").size());
}

// ---------------------------------------------------------------------------------------------------------
// Live: a real gnome-keyring daemon

namespace {
// Only the exact value "1" turns the live tests on; unset or anything else skips them.
bool live() {
  const char* v = std::getenv("TERVIA_LIVE_KEYRING");
  return v && std::string_view(v) == "1";
}
// The process id keeps the item apart from those of other runs in the same keyring, which the live
// test needs because it starts by expecting no item.
std::string unique_account(const char* name) { return provider_account(std::string(name) + "-" + std::to_string(::getpid())); }
}  // namespace

TEST(SystemSecretStoreLive, SetGetOverwriteDeleteAndMissingItems) {
  if (!live()) GTEST_SKIP() << "needs the private keyring session of tests/e2e/keyring_test.sh";
  auto probed = runtime_secret_store();
  ASSERT_TRUE(probed) << probed.error();
  SecretStore& store = **probed;
  const auto account = unique_account("openai");

  // Two levels of result: the outer one says whether the store could be asked, the inner optional
  // whether an item exists. A missing item is therefore a success holding nullopt.
  auto missing = store.get(account);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_TRUE(store.remove(account));

  ASSERT_TRUE(store.set(account, "  sk-first key  "));
  EXPECT_EQ(*store.get(account), "  sk-first key  ");
  // The second set replaces the value under the same account, and the non-ASCII characters must
  // return byte for byte.
  ASSERT_TRUE(store.set(account, "sk-second-密钥"));
  EXPECT_EQ(*store.get(account), "sk-second-密钥");

  // Same id, other kind of profile: a separate item.
  const auto speech = speech_account(std::string("openai-") + std::to_string(::getpid()));
  // The id is the same "openai-<pid>" as above and only the prefix differs, so a store that
  // ignored the prefix would return the translation key here.
  EXPECT_EQ(*store.get(speech), std::nullopt);
  ASSERT_TRUE(store.set(speech, "speech-key"));
  EXPECT_EQ(*store.get(account), "sk-second-密钥");

  ASSERT_TRUE(store.remove(account));
  EXPECT_EQ(*store.get(account), std::nullopt);
  EXPECT_TRUE(store.remove(account));
  EXPECT_EQ(*store.get(speech), "speech-key");
}

TEST(SystemSecretStoreLive, LeavesAnItemForTheScriptToInspect) {
  if (!live()) GTEST_SKIP() << "needs the private keyring session of tests/e2e/keyring_test.sh";
  auto probed = runtime_secret_store();
  ASSERT_TRUE(probed) << probed.error();
  // The padded id is stored under the trimmed account "translation-provider:inspect-me". The item
  // is deliberately left in place for the script.
  ASSERT_TRUE((*probed)->set(provider_account(" inspect-me "), "sk-label-check"));
}
