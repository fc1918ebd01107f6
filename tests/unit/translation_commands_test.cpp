/*
 * Drives the translation commands through the dispatcher, with a fake shell, store and provider
 * around the real service. A start replies at once with the accepted request, while a task runs
 * the provider and emits numbered events. Tests replace the provider's script or hold a step with
 * a gate, so that a cancel, a second start or a failing emission falls at an exact moment. Before
 * the number of events or rows is final, a test has to wait until the service's tasks are idle.
 */
#include "commands/translation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "commands/dispatcher.hpp"
#include "lib.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_shell.hpp"
#include "support/translation_fakes.hpp"

using namespace tervia;
using namespace tervia::testing;
using ::testing::ElementsAre;

namespace {

// English text with zh-CN as primary target, so en is detected and the translation goes to zh-CN.
constexpr const char* kAutoRequest =
    R"({"request":{"text":"Hello","language":{"mode":"auto","primary_target":"zh-CN","secondary_target":"en"}}})";

// The order of the members matters: the service is built from the store and the providers, so both
// are declared before it.
struct Harness {
  std::shared_ptr<ManagedState> managed = std::make_shared<ManagedState>();
  FakeShell shell;
  WorkerPool pool{2, 16};
  std::shared_ptr<FakeTranslationStore> store = std::make_shared<FakeTranslationStore>();
  // By default the provider streams a, b and c and then finishes with abc. Tests that need
  // something else call set_script before starting.
  ProviderFactoryRecorder providers{pieces_then_complete({"a", "b", "c"}, "abc")};
  std::shared_ptr<TranslationService> service = std::make_shared<TranslationService>(store, providers.factory());

  Harness() {
    auto registry = std::make_shared<commands::CommandRegistry>();
    commands::register_translation_commands(*registry);
    AppOptions options;
    options.managed = managed;
    options.pool = &pool;
    options.registry = std::move(registry);
    auto hooks = make_hooks(std::move(options));
    // Drops the start-up step of the hooks, since the harness installs its own state below.
    hooks.setup = nullptr;
    shell.run(std::move(hooks));
    auto state = std::make_shared<AppState>();
    state->translation_service = service;
    // The commands find the service through this state, so it must be installed before the first
    // call.
    managed->app_state.install(state);
  }
  // Runs before the members are destroyed, so tasks still using the shell, the store or the
  // providers end first. The wait is bounded, so a stuck task is reported as a failure.
  ~Harness() { EXPECT_TRUE(test::returns_within([&] { service->tasks().wait_idle(); })); }

  // Returns the payloads as text in the order of emission, so comparisons cover the order of the
  // keys too.
  std::vector<std::string> event_dumps() const {
    std::vector<std::string> out;
    for (const auto& e : shell.events_named(std::string(kTranslationEvent))) out.push_back(dump_json(e.payload));
    return out;
  }
};

}  // namespace

TEST(TranslationCommands, StartRepliesAcceptedAndStreamsNumberedEvents) {
  Harness h;
  auto answer = h.shell.call("start_translation", kAutoRequest);
  ASSERT_TRUE(answer.ok) << dump_json(answer.value);
  const std::string id = answer.value["request_id"].get<std::string>();
  EXPECT_EQ(dump_json(answer.value), R"({"request_id":")" + id +
                                         R"(","detected_source_lang":"en","target_lang":"zh-CN","provider":"openai","model":"gpt-test"})");
  // Five events: started, three chunks and completed, numbered 0 to 4.
  ASSERT_TRUE(h.shell.wait_for_event(std::string(kTranslationEvent), 5));
  EXPECT_TRUE(test::returns_within([&] { h.service->tasks().wait_idle(); }));
  const std::string rid = R"("request_id":")" + id + R"(")";
  EXPECT_THAT(h.event_dumps(),
              ElementsAre(R"({"type":"started","data":{)" + rid +
                              R"(,"sequence":0,"provider":"openai","model":"gpt-test","detected_source_lang":"en","target_lang":"zh-CN"}})",
                          R"({"type":"chunk","data":{)" + rid + R"(,"sequence":1,"content":"a"}})",
                          R"({"type":"chunk","data":{)" + rid + R"(,"sequence":2,"content":"b"}})",
                          R"({"type":"chunk","data":{)" + rid + R"(,"sequence":3,"content":"c"}})",
                          R"({"type":"completed","data":{)" + rid + R"(,"sequence":4,"full_translation":"abc"}})"));
  // The session ends with its last event; nobody has to close it.
  EXPECT_FALSE(h.service->is_active());
}

TEST(TranslationCommands, RefusalsAndErrors) {
  Harness h;
  // Well-formed arguments with nothing to translate: the error is an object with a code the page
  // can act on. The malformed arguments below give a plain string instead.
  auto blank = h.shell.call(
      "start_translation",
      R"({"request":{"text":"  \n","language":{"mode":"specified","source_lang":"en","target_lang":"fr"}}})");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(dump_json(blank.value),
            R"({"code":"EMPTY_TEXT","message_key":"errors.emptyText","message":"输入文本不能为空","retryable":false})");

  struct Bad { const char* args; const char* text; } bad[] = {
      {R"({"request":{"text":"x","language":{"mode":"manual","source_lang":"en","target_lang":"fr"}}})",
       "invalid args `request` for command `start_translation`: unknown variant `manual`, expected `auto` or `specified`"},
      {R"({"request":{"text":"x","language":{"source_lang":"en","target_lang":"fr"}}})",
       "invalid args `request` for command `start_translation`: missing field `mode`"},
      {R"({"request":"x"})",
       "invalid args `request` for command `start_translation`: invalid type: string \"x\", expected struct StartTranslationRequest"},
      {R"({})", "invalid args `request` for command `start_translation`: command start_translation missing required key request"},
  };
  for (const auto& b : bad) {
    auto a = h.shell.call("start_translation", b.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, ojson(b.text)) << b.args;
  }
  // None of the refused calls got as far as a session, so not even started was emitted.
  EXPECT_TRUE(h.event_dumps().empty());
  EXPECT_FALSE(h.service->is_active());
}

TEST(TranslationCommands, SpecifiedModeAndArrayForms) {
  Harness h;
  // The request may also come as arrays, with the fields in order: first the text, then mode,
  // source and target.
  auto a = h.shell.call("start_translation", R"({"request":["Bonjour",["specified","auto","de"]]})");
  ASSERT_TRUE(a.ok) << dump_json(a.value);
  // In the specified mode the source is passed on as given: auto stays auto, and no language is
  // detected from the text.
  EXPECT_EQ(a.value["detected_source_lang"], "auto");
  EXPECT_EQ(a.value["target_lang"], "de");
}

TEST(TranslationCommands, CancelEmitsOneCancelledEventAndNothingAfterIt) {
  Harness h;
  Gate streaming;
  // Sends one chunk, reports its arrival at the gate and then stays in the stream until cancelled,
  // so the session is certain to be active during the checks.
  h.providers.set_script([&](auto&, StreamSender& s, std::stop_token t) -> Expected<void, AIError> {
    s.send(StreamEvent::delta("x"));
    streaming.arrive();
    return wait_for_cancel(t);
  });
  // With nothing running, a cancel is a normal answer of false, not an error.
  EXPECT_EQ(h.shell.call("cancel_translation", "{}").value, ojson(false));
  auto a = h.shell.call("start_translation", kAutoRequest);
  ASSERT_TRUE(a.ok);
  const std::string id = a.value["request_id"].get<std::string>();
  streaming.wait_arrivals(1);
  // Let the chunk reach the page first: one still in the channel could legitimately follow `cancelled`.
  ASSERT_TRUE(h.shell.wait_for_event(std::string(kTranslationEvent), 2));
  // An id that does not match leaves the running session alone, so a late cancel for an old
  // request cannot stop a newer one.
  EXPECT_EQ(h.shell.call("cancel_translation", R"({"requestId":"not-it"})").value, ojson(false));
  EXPECT_TRUE(h.service->is_active());
  auto c = h.shell.call("cancel_translation", R"({"requestId":")" + id + R"("})");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.value, ojson(true));
  EXPECT_FALSE(h.service->is_active());
  EXPECT_TRUE(test::returns_within([&] { h.service->tasks().wait_idle(); }));
  auto dumps = h.event_dumps();
  ASSERT_EQ(dumps.size(), 3u);
  // The largest unsigned 64-bit value instead of the next number, 2, so the event sorts after any
  // chunk.
  EXPECT_EQ(dumps.back(),
            R"({"type":"cancelled","data":{"request_id":")" + id + R"(","sequence":18446744073709551615}})");
  // null for the id is accepted. The session is already gone, so the answer is false and no second
  // cancelled event follows.
  EXPECT_EQ(h.shell.call("cancel_translation", R"({"requestId":null})").value, ojson(false));
  EXPECT_EQ(h.event_dumps().size(), dumps.size());
}

// The provider has answered in full and the task is about to store the row when the page presses Escape, or
// sends a new text: the old translation is neither stored nor delivered, and the cancel finds it.
TEST(TranslationCommands, EscapeOrANewTextAsTheAnswerArrivesWinsOverIt) {
  for (const bool new_text : {false, true}) {
    SCOPED_TRACE(new_text ? "new text" : "escape");
    Harness h;
    Gate storing;
    std::atomic<int> begins{0};
    h.store->on_begin = [&] {
      // Only the first task stops here. The second start also reaches this hook and must pass, or
      // its translation could not be stored while the first is held.
      if (begins.fetch_add(1) == 0) storing.wait();
    };
    auto a = h.shell.call("start_translation", kAutoRequest);
    ASSERT_TRUE(a.ok) << dump_json(a.value);
    const std::string id = a.value["request_id"].get<std::string>();
    // The provider has finished by now and the task stands just before the write, which is the
    // moment under test.
    storing.wait_arrivals(1);
    if (new_text) {
      auto b = h.shell.call("start_translation", kAutoRequest);
      ASSERT_TRUE(b.ok) << dump_json(b.value);
    } else {
      EXPECT_EQ(h.shell.call("cancel_translation", "{}").value, ojson(true));
    }
    // Opened only after the cancel or the new start, so the old task finds itself overtaken when
    // it goes on.
    storing.open();
    EXPECT_TRUE(test::returns_within([&] { h.service->tasks().wait_idle(); }));
    // Both sessions use the same event name, so events are picked by id: the new text may well
    // have completed.
    for (const auto& e : h.shell.events_named(std::string(kTranslationEvent)))
      if (e.payload["data"]["request_id"] == id) EXPECT_NE(e.payload["type"], "completed");
    // Only the new text's translation is stored.
    EXPECT_EQ(h.store->committed().size(), new_text ? 1u : 0u);
  }
}

TEST(TranslationCommands, FailedEventCarriesTheErrorObject) {
  Harness h;
  h.providers.set_script([](auto&, auto&, auto) -> Expected<void, AIError> {
    return unexpected(AIError::request("HTTP 500: oops"));
  });
  auto a = h.shell.call("start_translation", kAutoRequest);
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(h.shell.wait_for_event(std::string(kTranslationEvent), 2));
  EXPECT_TRUE(test::returns_within([&] { h.service->tasks().wait_idle(); }));
  auto events = h.shell.events_named(std::string(kTranslationEvent));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(dump_json(events[1].payload["data"]["error"]),
            R"({"code":"TRANSLATION_FAILED","message_key":"errors.translationFailed","message":"请求失败: HTTP 500: oops","retryable":true})");
  // started has number 0, and the failure takes the next one.
  EXPECT_EQ(events[1].payload["data"]["sequence"], 1);
}

TEST(TranslationCommands, EmitFailures) {
  {
    Harness h;
    // Failing from the outset, so even started cannot be sent. The start itself is then refused
    // and no session stays behind.
    h.shell.fail("emit", "window gone");
    auto a = h.shell.call("start_translation", kAutoRequest);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(dump_json(a.value),
              R"({"code":"EVENT_EMIT_FAILED","message_key":"errors.event","message":"window gone","retryable":true})");
    EXPECT_FALSE(h.service->is_active());
    // The refused start's preparing task ends on its own: it reports to the caller before it counts
    // itself out, so wait for it instead of reading the count at once.
    EXPECT_TRUE(test::returns_within([&] { h.service->tasks().wait_idle(); }));
  }
  {
    // The bridge's emission fails: the session is cancelled and the task stops without a word.
    Harness h;
    // Holds the provider back until started has gone out and the shell has been told to fail, so
    // the failure hits the chunk.
    Gate go;
    h.providers.set_script([&](auto&, StreamSender& s, std::stop_token t) -> Expected<void, AIError> {
      go.wait();
      s.send(StreamEvent::delta("x"));
      return wait_for_cancel(t);
    });
    auto a = h.shell.call("start_translation", kAutoRequest);
    ASSERT_TRUE(a.ok);
    h.shell.fail("emit", "window gone");
    go.open();
    EXPECT_TRUE(test::returns_within([&] { h.service->tasks().wait_idle(); }));
    EXPECT_FALSE(h.service->is_active());
    EXPECT_EQ(h.event_dumps().size(), 1u);  // only `started`
  }
  {
    // The `cancelled` emission fails: the error is returned and the session stays cancelled.
    Harness h;
    h.providers.set_script([](auto&, auto&, std::stop_token t) { return wait_for_cancel(t); });
    auto a = h.shell.call("start_translation", kAutoRequest);
    ASSERT_TRUE(a.ok);
    h.shell.fail("emit", "window gone");
    // The session is ended although the page could not be told, so the caller learns of it only
    // through this error.
    auto c = h.shell.call("cancel_translation", "{}");
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.value["code"], "EVENT_EMIT_FAILED");
    EXPECT_FALSE(h.service->is_active());
  }
}
