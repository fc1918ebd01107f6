// A text translated end to end with the program's own parts: the command through the dispatcher, the
// service on a real database and key store, the OpenAI-compatible provider against the fake server on
// 127.0.0.1, the events on the fake shell and the history row in the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/translation.hpp"
#include "lib.hpp"
#include "repositories/history.hpp"
#include "repositories/settings.hpp"
#include "services/secrets/secret_store.hpp"
#include "support/bounded_wait.hpp"
#include "support/db_fixture.hpp"
#include "support/fake_provider_server.hpp"
#include "support/fake_shell.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using namespace tervia::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The blanks around the text must not reach the history. The text is already in the primary target
// language, so the translation goes to the secondary one, en.
constexpr const char* kRequest =
    R"({"request":{"text":"  你好  ","language":{"mode":"auto","primary_target":"zh-CN","secondary_target":"en"}}})";

// Builds one server-sent event in the streaming format of chat completions. For Hel the data is
// {"choices":[{"delta":{"content":"Hel"}}]}, and the blank line at the end closes the event.
std::string delta_frame(const std::string& text) {
  return "data: " + dump_json(json{{"choices", json::array({json{{"delta", json{{"content", text}}}}})}}) + "\n\n";
}

// Sets up the whole chain for each test: a fresh database, a key store in memory, a local server
// and the real service, reached through the commands on a fake shell.
struct EndToEnd : ::testing::Test {
  test::TempDir dir;
  FakeProviderServer server;
  std::shared_ptr<DbPool> pool;
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<TranslationService> service;
  std::shared_ptr<ManagedState> managed = std::make_shared<ManagedState>();
  FakeShell shell;
  WorkerPool workers{2, 16};

  void SetUp() override {
    // A proxy set in the environment could otherwise catch the requests meant for the local
    // server.
    clear_proxy_environment();
    pool = test::init_db(dir.path());
    // The profile points at the fake server, whose address is known only at run time, so it is
    // saved here for each test.
    ASSERT_TRUE(repo::settings::save_provider(*pool, {"my-llm", 1, "m-e2e", server.url("/v1")}));
    secrets->put(provider_account("my-llm"), " sk-e2e-secret ");  // stored with blanks, sent trimmed
    // Unlike a service built with a provider factory, this one makes its own provider from the
    // stored profile and key.
    service = std::make_shared<TranslationService>(pool, secrets);

    auto registry = std::make_shared<commands::CommandRegistry>();
    commands::register_translation_commands(*registry);
    AppOptions options;
    options.managed = managed;
    options.pool = &workers;
    options.registry = std::move(registry);
    auto hooks = make_hooks(std::move(options));
    hooks.setup = nullptr;
    shell.run(std::move(hooks));
    auto state = std::make_shared<AppState>();
    state->translation_service = service;
    managed->app_state.install(state);
  }
  // Runs before the fixture's members are destroyed, so no task is left using the pool or the
  // server.
  void TearDown() override { EXPECT_TRUE(test::returns_within([&] { service->tasks().wait_idle(); })); }

  std::vector<ojson> events() const {
    std::vector<ojson> out;
    for (const auto& e : shell.events_named(std::string(kTranslationEvent))) out.push_back(e.payload);
    return out;
  }
  // Shortens each event to its type and number, such as "chunk 1", so a whole run can be compared
  // in one line.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["type"].get<std::string>() + " " + dump_json(e["data"]["sequence"]));
    return out;
  }
  std::vector<repo::history::HistoryEntry> history() const {
    // Ten rows are enough, as each test makes a single translation.
    auto rows = repo::history::page(*pool, 10, 0);
    // A failed read is recorded as a test failure. Without this the empty list returned below
    // would look like a history without rows.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<repo::history::HistoryEntry>{};
  }
};

}  // namespace

TEST_F(EndToEnd, CommandToEventsToHistoryRow) {
  // The first piece is a comment in the event stream and must not become a chunk. [DONE] ends the
  // answer, so two chunks are expected.
  server.set_default(ScriptedResponse::sse(
      {": keep-alive\n\n", delta_frame("Hel"), delta_frame("lo"), "data: [DONE]\n\n"}));
  auto answer = shell.call("start_translation", kRequest);
  ASSERT_TRUE(answer.ok) << dump_json(answer.value);
  const std::string id = answer.value["request_id"].get<std::string>();
  EXPECT_EQ(answer.value["detected_source_lang"], "zh-CN");
  EXPECT_EQ(answer.value["target_lang"], "en");
  EXPECT_EQ(answer.value["provider"], "my-llm");
  EXPECT_EQ(answer.value["model"], "m-e2e");
  ASSERT_TRUE(shell.wait_for_event(std::string(kTranslationEvent), 4));
  EXPECT_TRUE(test::returns_within([&] { service->tasks().wait_idle(); }));

  EXPECT_THAT(types(), ElementsAre("started 0", "chunk 1", "chunk 2", "completed 3"));
  auto ev = events();
  EXPECT_EQ(ev[1]["data"]["content"], "Hel");
  EXPECT_EQ(dump_json(ev[3]),
            R"({"type":"completed","data":{"request_id":")" + id + R"(","sequence":3,"full_translation":"Hello"}})");
  EXPECT_FALSE(service->is_active());

  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  // Stored without the blanks the request had around it.
  EXPECT_EQ(rows[0].source_text, "你好");
  EXPECT_EQ(rows[0].translated_text, "Hello");
  EXPECT_EQ(rows[0].source_lang, "zh-CN");
  EXPECT_EQ(rows[0].target_lang, "en");
  EXPECT_EQ(rows[0].provider, "my-llm");
  EXPECT_EQ(rows[0].model, "m-e2e");

  auto requests = server.requests();
  // One translation makes one request; a silent retry would show up here.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The path is added to the base address of the profile, which ends in /v1.
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-e2e-secret");
  auto body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "m-e2e");
  EXPECT_EQ(body["stream"], true);
  // The prompt names both languages, so the detected source and the chosen target did reach the
  // provider.
  EXPECT_THAT(body["messages"][1]["content"].get<std::string>(), HasSubstr("from \"zh-CN\" to \"en\""));
}

TEST_F(EndToEnd, ProviderErrorReachesThePageRedacted) {
  // The server repeats the key in its answer, as the error text is passed on to the page and must
  // have the key removed.
  server.set_default(ScriptedResponse::json(401, R"({"error":"bad key sk-e2e-secret"})"));
  auto answer = shell.call("start_translation", kRequest);
  ASSERT_TRUE(answer.ok);
  ASSERT_TRUE(shell.wait_for_event(std::string(kTranslationEvent), 2));
  EXPECT_TRUE(test::returns_within([&] { service->tasks().wait_idle(); }));
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(dump_json(ev[1]["data"]["error"]),
            R"({"code":"TRANSLATION_FAILED","message_key":"errors.translationFailed",)"
            R"("message":"请求失败: HTTP 401 Unauthorized: {\"error\":\"bad key [REDACTED]\"}","retryable":true})");
  EXPECT_EQ(ev[1]["data"]["sequence"], 1);
  EXPECT_TRUE(history().empty());
  // Searches for the beginning of the key only, so a shortened key in the log would be noticed
  // too.
  for (const auto& m : test::log_messages()) EXPECT_THAT(m, Not(HasSubstr("sk-e2e")));
}

// A profile on a local address may go without a key, but never without the one it has stored.
TEST_F(EndToEnd, LockedKeyringFailsTheCallAndSendsNothing) {
  secrets->lock(true);
  auto answer = shell.call("start_translation", kRequest);
  // The key is needed before the task starts, so the failure is the reply to the call and not a
  // failed event.
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "SECRET_STORE_FAILED");
  EXPECT_EQ(answer.value["message"], std::string(kSecretStoreLocked));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(EndToEnd, CancelMidStreamSendsNothingMoreAndLeavesNoHistory) {
  auto script = ScriptedResponse::sse({delta_frame("one"), delta_frame("two"), "data: [DONE]\n\n"});
  // The server now holds each piece until release_chunks lets it go, so the cancel falls between
  // the first and the second.
  script.step_chunks = true;
  server.set_default(script);
  auto answer = shell.call("start_translation", kRequest);
  ASSERT_TRUE(answer.ok);
  const std::string id = answer.value["request_id"].get<std::string>();
  server.release_chunks(1);
  ASSERT_TRUE(shell.wait_for_event(std::string(kTranslationEvent), 2));  // started, chunk 1

  auto cancelled = shell.call("cancel_translation", "{}");
  EXPECT_EQ(cancelled.value, ojson(true));
  EXPECT_TRUE(test::returns_within([&] { service->tasks().wait_idle(); }));  // the provider's transfer is abandoned with its task
  // Released only after the task has ended. Had the stream still been read, these pieces would
  // turn up as events in the check below.
  server.release_chunks(2);

  EXPECT_THAT(types(), ElementsAre("started 0", "chunk 1", "cancelled 18446744073709551615"));
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(service->is_active());
  bool logged = false;
  for (const auto& m : test::log_messages())
    if (m.starts_with("翻译会话结束 request_id=" + id)) logged = m.find("outcome=cancelled code=-") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(EndToEnd, AnEndlessAnswerFailsAtTheBoundAndIsNotStored) {
  std::string piece;
  // Large pieces: the bound is met in a hundred events, which keeps the test quick on a busy machine.
  for (int i = 0; i < 10'000; ++i) piece += "译";
  auto script = ScriptedResponse::sse({});
  // There is no [DONE] and no end, so only the limit on the client's side can stop the transfer.
  script.endless = delta_frame(piece);
  server.set_default(script);
  auto answer = shell.call("start_translation", kRequest);
  ASSERT_TRUE(answer.ok) << dump_json(answer.value);
  // started, 100 chunks of 10,000 characters (the bound exactly), failed at the next piece. Pushing a million
  // characters through the decoder is the point of the test: the wait only guards against a hang, so it
  // leaves room for a debug build on a busy machine (under a second when quiet, eight seen at load 40).
  ASSERT_TRUE(shell.wait_for_event(std::string(kTranslationEvent), 102, std::chrono::seconds(60)));
  EXPECT_TRUE(test::returns_within([&] { service->tasks().wait_idle(); }));
  const auto ev = events();
  // 1 started, 100 chunks and 1 failed. The piece that passes the limit is not delivered.
  ASSERT_EQ(ev.size(), 102u);
  EXPECT_EQ(ev.back()["type"], "failed");
  EXPECT_EQ(dump_json(ev.back()["data"]["error"]),
            R"({"code":"TRANSLATION_FAILED","message_key":"errors.translationFailed",)"
            R"("message":"请求失败: 译文过长: 超过 1000000 个字符，已停止接收","retryable":true})");
  EXPECT_FALSE(service->is_active());
  // The million characters already shown are not kept as a partial translation.
  EXPECT_TRUE(history().empty());
}
