/*
 * Runs the speech service against a database in a temporary directory, an in-memory key store and
 * a local fake provider. A stored row and its key go through prepare, start sends the request
 * under a cancellable session with a deadline, and map_result turns the outcome into a result or
 * an error; the last test takes the same path through the shell commands. Tests arrange the row
 * and key before calling the service. Those that need a request in flight hold the reply head,
 * wait until the server has seen the request, act, and then release it.
 */
#include "services/speech/speech_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "commands/speech.hpp"
#include "repositories/settings.hpp"
#include "services/storage/database_init.hpp"
#include "services/logger.hpp"
#include "services/ai/provider_settings.hpp"
#include "support/bounded_wait.hpp"
#include "support/command_harness.hpp"
#include "support/db_fixture.hpp"
#include "support/fake_provider_server.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using namespace tervia::testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using std::chrono::milliseconds;

// Puts data at choices[0].message.audio.data, the place the service reads first. The text stays
// base64 throughout; no test here decodes it.
std::string audio_reply(const std::string& data) {
  return dump_json(json{{"choices", json::array({json{{"message", json{{"audio", json{{"data", data}}}}}}})}});
}

std::string error_json(const AppError& e) { return e.to_json_text(); }

// Members are public because the arrange functions in PrepareRefusals reach them through a
// SpeechServiceTest reference, which protected access would not allow from the derived class that
// TEST_F generates.
class SpeechServiceTest : public ::testing::Test {
 public:
  // Without the proxy reset, a proxy set on the machine could take the requests meant for the
  // local server. The log is shared by the tests, and several of them count its lines or read the
  // last one, so it must start empty. gtest builds the members before SetUp, so anything they
  // logged is dropped too.
  void SetUp() override {
    clear_proxy_environment();
    LOGGER().clear();
  }

  // Goes to the database file by path instead of through the pool, which lets a test write blank
  // columns or drop a table without the repository functions.
  void sql(const std::string& statements) { test::exec_sql(dir / std::string(kDatabaseFileName), statements); }

  // Enables a custom profile (and thereby disables every other row).
  void enable_custom(std::optional<std::string> base_url, std::string model = "tts-1", std::string voice = "alloy",
                     std::string format = "mp3", std::string id = "custom") {
    // A failed ASSERT here leaves just this helper, not the calling test, which then goes on
    // without an enabled profile.
    ASSERT_TRUE(repo::settings::save_speech_provider(
        *pool, {std::move(id), 1, std::move(model), std::move(base_url), std::move(voice), std::move(format)}));
  }
  // The server is local, so prepare would accept it without a key. One is stored anyway so that
  // requests carry the key headers.
  void enable_custom_at_server(std::string format = "mp3") {
    enable_custom(server.base_url(), "tts-1", "alloy", std::move(format));
    secrets->put("speech-provider:custom", "sk-test");
  }

  // The first limit is the deadline for the whole request and ends in SPEECH_TIMEOUT; the second
  // belongs to the HTTP client and ends in an ordinary synthesis failure. The service takes the
  // secrets pointer as it is now, so a test that swaps the store must do so before this call.
  std::shared_ptr<SpeechService> make_service(milliseconds timeout = kSpeechTimeout,
                                              milliseconds client_timeout = kSpeechClientTimeout) {
    return std::make_shared<SpeechService>(pool, secrets, timeout, client_timeout);
  }

  // Builds a reply whose head the server keeps back until release_head(), which leaves the client
  // waiting with its request already sent.
  static ScriptedResponse held(std::string audio = "QQ==") {
    ScriptedResponse r = ScriptedResponse::json(200, audio_reply(audio));
    r.hold_head = true;
    return r;
  }

  test::TempDir dir;
  // Declared after dir because its initialiser uses dir.path(). Members are destroyed in reverse
  // order, so the fixture gives up its pool before the directory goes.
  std::shared_ptr<DbPool> pool = test::init_db(dir.path());
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  FakeProviderServer server;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// prepare

TEST_F(SpeechServiceTest, PrepareRefusals) {
  const std::string missing_key =
      R"({"code":"INVALID_SPEECH_PROVIDER_CONFIG","message_key":"errors.invalidSpeechProviderConfig","message":"当前语音服务商尚未配置 API Key","retryable":false})";
  const std::string incomplete =
      R"({"code":"INVALID_SPEECH_PROVIDER_CONFIG","message_key":"errors.invalidSpeechProviderConfig","message":"当前语音服务商配置不完整","retryable":false})";
  struct Case {
    const char* name;
    std::function<void(SpeechServiceTest&)> arrange;
    std::string error;
  } cases[] = {
      {"nothing enabled", [](SpeechServiceTest&) {},
       R"({"code":"NO_ACTIVE_SPEECH_PROVIDER","message_key":"errors.noActiveSpeechProvider","message":"没有已启用的语音服务商","retryable":false})"},
      {"preset without key on its own endpoint",
       [](SpeechServiceTest& t) { t.sql("UPDATE speech_provider_configs SET enabled = 1 WHERE provider_name = 'xiaomi'"); },
       missing_key},
      {"custom without key on a remote endpoint",
       [](SpeechServiceTest& t) { t.enable_custom("https://tts.test/v1"); }, missing_key},
      {"custom without base URL",
       [](SpeechServiceTest& t) {
         // The key in this row and in the blank model and blank voice rows rules out the
         // missing-key error, so the refusal must come from the incomplete profile.
         t.enable_custom(std::nullopt);
         t.secrets->put("speech-provider:custom", "k");
       },
       incomplete},
      {"custom with blank model",
       [](SpeechServiceTest& t) {
         t.enable_custom("https://tts.test", " ");
         t.secrets->put("speech-provider:custom", "k");
       },
       incomplete},
      {"custom with blank voice",
       [](SpeechServiceTest& t) {
         t.enable_custom("https://tts.test", "m", "\t");
         t.secrets->put("speech-provider:custom", "k");
       },
       incomplete},
      {"remote plain http",
       [](SpeechServiceTest& t) {
         // The expected error is taken from validate_base_url itself, so this row checks that
         // prepare hands that error on unchanged. Plain http is refused for a remote host only;
         // the localhost case further down passes.
         t.enable_custom("http://tts.test");
         t.secrets->put("speech-provider:custom", "k");
       },
       validate_base_url(std::optional<std::string>("http://tts.test")).error().to_json_text()},
      {"key store failure",
       [](SpeechServiceTest& t) {
         t.enable_custom("https://tts.test");
         // Makes the first read of the store fail. The failure has to surface as a secret error
         // and must not be mistaken for a key that was not configured.
         t.secrets->fail_call("get", 1, "keyring locked");
       },
       error_json(AppError::secret("keyring locked"))},
  };
  for (auto& c : cases) {
    SpeechServiceTest* self = this;
    // Brings each case back to the same start: the preset row stays but is disabled, and rows
    // added by earlier cases go.
    sql("UPDATE speech_provider_configs SET enabled = 0; DELETE FROM speech_provider_configs WHERE provider_name <> 'xiaomi'");
    // A new store drops the keys and planned failures of the previous case. It has to be in place
    // before arrange fills it and before make_service takes the pointer.
    secrets = std::make_shared<test::MemorySecretStore>();
    c.arrange(*self);
    auto prepared = make_service()->prepare();
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(error_json(prepared.error()), c.error) << c.name;
  }
}

// A blank column counts as unset, whether it holds '' or a single space, and so does a NULL base
// URL. Each takes the preset's value, and the URL filled in is the full endpoint, path included.
TEST_F(SpeechServiceTest, PrepareFillsThePresetDefaults) {
  sql("UPDATE speech_provider_configs SET enabled = 1, model = ' ', voice = '', audio_format = '', base_url = NULL "
      "WHERE provider_name = 'xiaomi'");
  secrets->put("speech-provider:xiaomi", "sk-x");
  auto prepared = make_service()->prepare();
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->provider, "xiaomi");
  EXPECT_EQ(prepared->api_key, "sk-x");
  EXPECT_EQ(prepared->model, "mimo-v2-tts");
  EXPECT_EQ(prepared->voice, "mimo_default");
  EXPECT_EQ(prepared->audio_format, "wav");
  EXPECT_EQ(prepared->base_url, "https://api.xiaomimimo.com/v1/chat/completions");
}

TEST_F(SpeechServiceTest, PrepareKeyRuleLooksAtTheKeyAsStoredAndAtLocalEndpoints) {
  // A local endpoint needs no key.
  enable_custom("http://localhost:9/v1", " m ", " v ", "");
  // Model and voice come back trimmed. An empty audio format is accepted and stays empty, although
  // an empty model or voice would be refused; the request body supplies the format later.
  auto local = make_service()->prepare();
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ(local->api_key, "");
  EXPECT_EQ(local->model, "m");
  EXPECT_EQ(local->voice, "v");
  EXPECT_EQ(local->audio_format, "");

  // A key of blanks is a key as far as the rule goes; the request later sends no key headers.
  enable_custom("https://tts.test");
  secrets->put("speech-provider:custom", "   ");
  // PrepareRefusals shows a remote custom profile being refused when no key is stored, so success
  // here means the three spaces were counted as one. The key is also returned untrimmed.
  auto blank = make_service()->prepare();
  ASSERT_TRUE(blank) << blank.error().display();
  EXPECT_EQ(blank->api_key, "   ");
}

// A database failure is marked retryable, unlike the configuration errors above, which stay wrong
// until the user changes something.
TEST_F(SpeechServiceTest, PrepareDatabaseFailure) {
  sql("DROP TABLE speech_provider_configs");
  auto prepared = make_service()->prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, "DB_OPERATION_FAILED");
  EXPECT_TRUE(prepared.error().retryable);
}

// ---------------------------------------------------------------------------------------------------------
// start

TEST_F(SpeechServiceTest, StartReturnsTheAudioAndLogsCountsOnly) {
  enable_custom_at_server("");
  server.set_default(ScriptedResponse::json(200, audio_reply("UklGRg==")));
  auto svc = make_service();
  // The text is trimmed before it is sent and counted. "你好 world" gives input_chars=8: two Chinese
  // characters, one space and five letters, so characters are counted, not the 12 UTF-8 bytes.
  auto result = svc->start("  你好 world \n");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->request_id.size(), 36u);
  // An empty stored format is asked for as "wav" but reported as stored.
  EXPECT_EQ(dump_json(result->to_json()), R"({"request_id":")" + result->request_id +
                                              R"(","provider":"custom","model":"tts-1","audio_format":"","audio_base64":"UklGRg=="})");
  ASSERT_EQ(server.request_count(), 1u);
  const auto sent = json::parse(server.requests()[0].body);
  EXPECT_EQ(sent["audio"]["format"], "wav");
  EXPECT_EQ(sent["messages"][0]["content"], "你好 world");
  // A finished request must free the session slot, otherwise it would still look current to a
  // later cancel.
  EXPECT_FALSE(svc->sessions().has_current());

  const auto logs = test::log_messages();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "语音会话开始 request_id=" + result->request_id + " input_chars=8 provider=custom");
  // The elapsed time varies between runs, hence a pattern. The dash after code= stands for "no
  // error code".
  EXPECT_THAT(logs[1], ::testing::MatchesRegex("语音会话结束 request_id=" + result->request_id +
                                               " input_chars=8 provider=custom elapsed_ms=[0-9]+ outcome=completed code=-"));
  // The spoken text is the user's own content, so no log line may contain it; just its length is
  // logged.
  for (const auto& line : logs) EXPECT_THAT(line, Not(HasSubstr("world")));
}

TEST_F(SpeechServiceTest, BlankTextIsRefusedAndLeavesTheRunningRequestAlone) {
  enable_custom_at_server();
  server.set_default(held());
  auto svc = make_service();
  // start blocks until the reply arrives, so it needs a thread of its own while the test goes on.
  auto first = std::async(std::launch::async, [&] { return svc->start("one"); });
  // Makes sure the first request is really in flight. Without the wait, the blank call could run
  // before there is a session to disturb.
  ASSERT_TRUE(server.wait_for_requests(1));

  // The blank check has to come before the new session replaces the current one. In the other
  // order this refused call would cancel "one".
  auto blank = svc->start(" \n\u3000");
  ASSERT_FALSE(blank);
  EXPECT_EQ(error_json(blank.error()),
            R"({"code":"EMPTY_TEXT","message_key":"errors.emptyText","message":"输入文本不能为空","retryable":false})");
  EXPECT_TRUE(svc->sessions().has_current());

  server.release_head();
  auto done = test::get_within(first);
  EXPECT_TRUE(done) << done.error().display();
}

TEST_F(SpeechServiceTest, SecondStartCancelsTheFirst) {
  enable_custom_at_server();
  // The queued held reply goes to the first request and the default answers the second, so "one"
  // hangs while "two" completes.
  server.enqueue(held());
  server.set_default(ScriptedResponse::json(200, audio_reply("U0VDT05E")));
  auto svc = make_service();
  auto first = std::async(std::launch::async, [&] { return svc->start("one"); });
  ASSERT_TRUE(server.wait_for_requests(1));

  auto second = svc->start("two");
  // Collected before release_head(), which proves that cancelling ends the waiting request by
  // itself and does not depend on the provider answering.
  auto cancelled = test::get_within(first);
  server.release_head();

  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->audio_base64, "U0VDT05E");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(error_json(cancelled.error()),
            R"({"code":"SPEECH_CANCELLED","message_key":"errors.speechCancelled","message":"语音请求已取消","retryable":false})");
  // Both texts have three characters, so outcome=cancelled is what picks out the first session. A
  // cancellation is logged with code=-, although the caller receives SPEECH_CANCELLED.
  EXPECT_THAT(test::log_messages(),
              Contains(::testing::MatchesRegex("语音会话结束 request_id=[0-9a-f-]+ input_chars=3 provider=custom "
                                               "elapsed_ms=[0-9]+ outcome=cancelled code=-")));
  EXPECT_FALSE(svc->sessions().has_current());
}

// The stored key has a space on each side and is redacted in that form first. "bad key
// sk-secret-123 ([" therefore becomes "bad key[REDACTED]([", with the spaces gone; replacing just
// the trimmed key would have left them. The header further down carries the trimmed key.
TEST_F(SpeechServiceTest, ProviderErrorIsRedactedWithTheStoredAndTheSentKey) {
  enable_custom(server.base_url());
  secrets->put("speech-provider:custom", " sk-secret-123 ");
  server.set_default(ScriptedResponse::text(500, "bad key sk-secret-123 ([ sk-secret-123 ])"));
  auto result = make_service()->start("x");
  ASSERT_FALSE(result);
  EXPECT_EQ(error_json(result.error()),
            R"j({"code":"SPEECH_SYNTHESIS_FAILED","message_key":"errors.speechSynthesisFailed","message":"bad key[REDACTED]([[REDACTED]])","retryable":true})j");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-secret-123");
  EXPECT_THAT(test::log_messages().back(), HasSubstr("outcome=failed code=SPEECH_SYNTHESIS_FAILED"));
}

// The key rule follows the endpoint, not the provider id: PrepareRefusals refuses this same preset
// without a key when it uses its own remote endpoint.
TEST_F(SpeechServiceTest, PresetOnALocalEndpointNeedsNoKey) {
  sql("UPDATE speech_provider_configs SET enabled = 1, base_url = '" + server.base_url() +
      "' WHERE provider_name = 'xiaomi'");
  server.set_default(ScriptedResponse::json(200, audio_reply("QQ==")));
  auto result = make_service()->start("x");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->provider, "xiaomi");
  EXPECT_EQ(result->model, "mimo-v2-tts");
  EXPECT_EQ(result->audio_format, "wav");
  EXPECT_EQ(server.requests()[0].header_count("Authorization"), 0u);
  EXPECT_EQ(server.requests()[0].header_count("api-key"), 0u);
}

TEST_F(SpeechServiceTest, ClientTimeoutComesBeforeTheDeadline) {
  enable_custom_at_server();
  server.set_default(held());
  // The client gives up after 200 ms while the deadline keeps its longer default, so the error is
  // a synthesis failure with the client's own text and not SPEECH_TIMEOUT.
  auto result = make_service(kSpeechTimeout, milliseconds(200))->start("x");
  server.release_head();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SPEECH_SYNTHESIS_FAILED");
  EXPECT_THAT(result.error().message, ::testing::StartsWith("操作超时"));
  EXPECT_TRUE(result.error().retryable);
}

TEST_F(SpeechServiceTest, DeadlineEndsASilentRequest) {
  enable_custom_at_server();
  server.set_default(held());
  // The reverse of the test above: the deadline is now the shorter limit, and the same silent
  // server leads to SPEECH_TIMEOUT.
  auto svc = make_service(milliseconds(200), kSpeechClientTimeout);
  auto result = svc->start("x");
  server.release_head();
  ASSERT_FALSE(result);
  EXPECT_EQ(error_json(result.error()),
            R"({"code":"SPEECH_TIMEOUT","message_key":"errors.speechTimeout","message":"语音请求超时","retryable":true})");
  EXPECT_THAT(test::log_messages().back(), HasSubstr("outcome=failed code=SPEECH_TIMEOUT"));
  EXPECT_FALSE(svc->sessions().has_current());
}

// The fixture starts with no provider enabled, so prepare fails before the session's start line is
// written. A start line without a matching end line would be misleading in the log.
TEST_F(SpeechServiceTest, FailuresWhilePreparingWriteNoLogLine) {
  auto result = make_service()->start("x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "NO_ACTIVE_SPEECH_PROVIDER");
  EXPECT_TRUE(test::log_messages().empty());
}

// ---------------------------------------------------------------------------------------------------------
// run_cancellable and map_result

TEST_F(SpeechServiceTest, RunCancellableOutcomes) {
  // One minute is long enough that the deadline plays no part in the first three cases.
  auto svc = make_service(milliseconds(60'000));
  // Blocks until the given token is stopped: the predicate stays false, so a stop request is the
  // one way out of the wait. The returned 1 must not show up as a result in the cases that use
  // this.
  auto wait_for_stop = [](std::stop_token token) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, token, [] { return false; });
    return 1;
  };

  std::stop_source plain;
  auto value = svc->run_cancellable(plain.get_token(), [](std::stop_token) { return 7; });
  // The index tells the outcome: 0 for cancelled, 1 for the deadline, 2 for a finished value.
  ASSERT_EQ(value.index(), 2u);
  EXPECT_EQ(std::get<2>(value), 7);

  // A cancellation that arrives as the operation ends wins over its value.
  std::stop_source tie;
  auto tied = svc->run_cancellable(tie.get_token(), [&](std::stop_token) {
    tie.request_stop();
    return 7;
  });
  EXPECT_EQ(tied.index(), 0u);

  // Firing the session token stops the operation.
  std::stop_source session;
  // The stop is requested on the session but awaited on the token handed to the operation, so the
  // case ends promptly only if the first is passed on to the second.
  auto cancelled = svc->run_cancellable(session.get_token(), [&](std::stop_token token) {
    session.request_stop();
    return wait_for_stop(std::move(token));
  });
  EXPECT_EQ(cancelled.index(), 0u);

  // The deadline stops it too.
  auto quick = make_service(milliseconds(0));
  // This source is never stopped and the deadline is zero, so index 1 can come from the deadline
  // alone.
  std::stop_source idle;
  auto timed_out = quick->run_cancellable(idle.get_token(), wait_for_stop);
  EXPECT_EQ(timed_out.index(), 1u);
}

TEST(SpeechMapResult, Cases) {
  const SpeechProviderConfig config{"custom", " sk-k ", "m", "v", "", "https://tts.test"};
  SpeechRequestDebug ok;
  ok.success = true;
  ok.audio = "QQ==";
  auto mapped = map_result(ok, "id-1", config);
  ASSERT_TRUE(mapped);
  // The empty audio format is reported as stored, not as the format a request would ask for.
  EXPECT_EQ(*mapped, (SpeechSynthesisResult{"id-1", "custom", "m", "", "QQ=="}));

  SpeechRequestDebug no_audio;
  no_audio.success = true;
  // A reply flagged as successful but without audio still becomes an error, since the caller would
  // have nothing to play.
  EXPECT_EQ(map_result(no_audio, "id", config).error().message, "响应中没有音频数据");

  SpeechRequestDebug bare;
  // With no error text to show, the message is built from the HTTP status.
  bare.status = 503;
  EXPECT_EQ(map_result(bare, "id", config).error().message, "语音合成失败（HTTP 503）");

  SpeechRequestDebug long_error;
  // The text has 604 characters and the message keeps the first 500 plus an ellipsis. The key lies
  // past the cut, so this case checks the length and not the redaction.
  long_error.error = std::string(600, 'a') + "sk-k";
  const auto message = map_result(long_error, "id", config).error().message;
  EXPECT_EQ(message, std::string(500, 'a') + "…");
}

// ---------------------------------------------------------------------------------------------------------
// Commands

TEST_F(SpeechServiceTest, CommandsStartAndCancel) {
  enable_custom_at_server();
  // The held reply is the default, so it serves both start_speech calls below.
  server.set_default(held());
  CommandHarness h;
  auto state = make_test_app_state();
  auto svc = make_service();
  state->speech_service = svc;
  h.managed->app_state.install(state);

  auto pending = h.shell.call_async("start_speech", R"({"text":"hello"})");
  ASSERT_TRUE(server.wait_for_requests(1));

  // An id that is not the running one cancels nothing and answers false. It is no error, since a
  // request may end before its cancel arrives.
  auto other = h.shell.call("cancel_speech", R"({"requestId":"not-the-current-one"})");
  ASSERT_TRUE(other.ok);
  EXPECT_EQ(dump_json(other.value), "false");

  // Without arguments the current request is cancelled, whatever its id. The repeat with a null id
  // finds nothing running and answers false.
  auto first = h.shell.call("cancel_speech");
  ASSERT_TRUE(first.ok) << dump_json(first.value);
  EXPECT_EQ(dump_json(first.value), "true");
  auto again = h.shell.call("cancel_speech", R"({"requestId":null})");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(dump_json(again.value), "false");

  // The head is still held at this point, so the pending call was ended by the cancel and not by a
  // reply.
  auto answer = test::get_within(pending);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(dump_json(answer.value),
            R"({"code":"SPEECH_CANCELLED","message_key":"errors.speechCancelled","message":"语音请求已取消","retryable":false})");

  // Once the provider answers, the next call returns the reply record.
  server.release_head();
  // The default reply is still the held one. This call returns without another release because the
  // earlier release_head() stays in effect.
  auto spoken = h.shell.call("start_speech", R"({"text":"hello"})");
  ASSERT_TRUE(spoken.ok) << dump_json(spoken.value);
  EXPECT_EQ(dump_json(spoken.value), R"({"request_id":")" + spoken.value["request_id"].get<std::string>() +
                                         R"(","provider":"custom","model":"tts-1","audio_format":"mp3","audio_base64":"QQ=="})");

  auto missing = h.shell.call("start_speech", "{}");
  EXPECT_FALSE(missing.ok);
}
