/*
 * Drives the translation service through fakes: a store that holds the provider row, keys and
 * history, and a recorder whose scripts play the provider. Work passes through two calls. start()
 * checks the text, opens a session and prepares a request or returns an error, and activate()
 * consumes that pending request and hands back a bounded channel of numbered updates. A
 * replacement or cancel may land at any stage, so many tests hold a gate to fix where it lands.
 * What the store committed and what the closing log line says are settled once the tasks are idle,
 * hence wait_idle() before those checks.
 */
#include "services/translation/translation_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "config/providers.hpp"
#include "services/logger.hpp"
#include "support/bounded_wait.hpp"
#include "support/translation_fakes.hpp"
#include "utils/text.hpp"

using namespace tervia;
using namespace tervia::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Picks the target from the detected language: "Hello world" is detected as en and so goes to
// zh-CN.
const LanguageMode kZhEn = LanguageMode::auto_("zh-CN", "en");

// The service shares the store object with the fixture. Hooks set on that object after make()
// still take effect, but a test that wants a fresh store must replace the pointer before it calls
// make().
struct TranslationServiceTest : ::testing::Test {
  std::shared_ptr<FakeTranslationStore> store = std::make_shared<FakeTranslationStore>();
  // The final text carries blanks on both sides on purpose: updates and history rows are expected
  // to hold "abc", which shows that the completed text is trimmed.
  ProviderFactoryRecorder providers{pieces_then_complete({"a", "b", "c"}, "  abc  ")};

  TranslationService make(std::chrono::milliseconds timeout = kTranslationTimeout) {
    return TranslationService(store, providers.factory(), timeout);
  }

  // start + activate + read everything; the service's tasks have ended when this returns.
  std::vector<TranslationUpdate> run(TranslationService& service, std::string_view text, std::string* id = nullptr) {
    auto pending = service.start(text, kZhEn);
    // EXPECT and an early return instead of ASSERT, because a fatal assertion can't be used in a
    // function that returns a value.
    EXPECT_TRUE(pending) << (pending ? "" : pending.error().display());
    if (!pending) return {};
    // Copied before the move below, which gives the pending request away.
    if (id) *id = pending->request_id;
    auto started = service.activate(std::move(*pending));
    // Drain first, then wait: the update channel is bounded, so a task with many updates could
    // block on it and never become idle if nobody was reading.
    auto updates = drain_updates(started.updates);
    EXPECT_TRUE(test::returns_within([&] { service.tasks().wait_idle(); }));
    return updates;
  }
};

}  // namespace

TEST_F(TranslationServiceTest, StreamsNumberedChunksThenCompletesAndRecordsHistory) {
  auto service = make();
  auto pending = service.start("  Hello world \n", kZhEn);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->detected_source_lang, "en");
  EXPECT_EQ(pending->target_lang, "zh-CN");
  EXPECT_EQ(pending->provider, "openai");
  EXPECT_EQ(pending->model, "gpt-test");
  EXPECT_EQ(pending->request.text, "Hello world");
  EXPECT_TRUE(service.is_active());
  const std::string id = pending->request_id;

  auto started = service.activate(std::move(*pending));
  EXPECT_EQ(started.request_id, id);
  std::vector<TranslationUpdate> updates;
  // Starts as true so that a run that never delivers a completion fails the check below instead of
  // passing by default.
  bool active_at_completion = true;
  // Read by hand rather than with drain_updates(), because is_active() has to be sampled at the
  // moment the completion arrives. After the whole channel was drained, the answer would say
  // nothing about the order.
  for (;;) {
    auto r = started.updates.recv();
    if (r.status != RecvStatus::Item) break;
    if (std::holds_alternative<TranslationUpdate::Completed>(r.value->value)) active_at_completion = service.is_active();
    updates.push_back(std::move(*r.value));
  }
  EXPECT_TRUE(test::returns_within([&] { service.tasks().wait_idle(); }));
  EXPECT_THAT(describe(updates), ElementsAre("chunk 1 a", "chunk 2 b", "chunk 3 c", "completed 4 abc"));
  EXPECT_FALSE(active_at_completion);  // finished just before the last update went out

  auto rows = store->committed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_text, "Hello world");
  EXPECT_EQ(rows[0].translated_text, "abc");
  EXPECT_EQ(rows[0].source_lang, "en");
  EXPECT_EQ(rows[0].target_lang, "zh-CN");
  EXPECT_EQ(rows[0].provider, "openai");
  EXPECT_EQ(rows[0].model, "gpt-test");

  // Exactly two lines carry the id, one for the start and one for the end. input_chars is 11, the
  // length of "Hello world" without its outer blanks. The elapsed time varies from run to run, so
  // the closing line is matched in two parts around it.
  EXPECT_THAT(log_lines_with(id),
              ElementsAre("翻译会话开始 request_id=" + id + " input_chars=11 provider=openai",
                          ::testing::AllOf(HasSubstr("翻译会话结束 request_id=" + id + " input_chars=11 provider=openai elapsed_ms="),
                                           HasSubstr(" outcome=completed code=-"))));
  // The log may tell how long the text was but must not contain the text itself.
  for (const auto& line : log_lines_with(id)) EXPECT_THAT(line, ::testing::Not(HasSubstr("Hello")));
}

TEST_F(TranslationServiceTest, BlankTextFailsWithoutTouchingTheCurrentSession) {
  auto service = make();
  // A session opened directly stands in for a running translation. A refused start must neither
  // replace nor cancel it, so the text has to be checked before a new session begins.
  auto current = service.sessions().begin();
  // U+3000, the ideographic space, counts as blank along with the ASCII whitespace.
  auto r = service.start(" \n\t\u3000", kZhEn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::new_(ErrorCode::EmptyText, "errors.emptyText", "输入文本不能为空", false));
  EXPECT_TRUE(service.sessions().is_current(current.request_id));
  EXPECT_FALSE(current.is_cancelled());
}

TEST_F(TranslationServiceTest, ATextBeyondTheBoundIsRefusedBeforeAnythingIsSentOrStored) {
  auto service = make();
  auto current = service.sessions().begin();
  // Trimming removes the two outer spaces and leaves kMaxTranslationChars + 1 characters, the
  // smallest length that is refused.
  const std::string too_long = " " + std::string(kMaxTranslationChars, 'a') + "b ";
  auto r = service.start(too_long, kZhEn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::new_(ErrorCode::TextTooLong, "errors.textTooLong", "输入文本过长，最多 100000 个字符", false));
  EXPECT_EQ(r.error().to_json()["code"], "TEXT_TOO_LONG");
  EXPECT_TRUE(service.sessions().is_current(current.request_id));
  EXPECT_FALSE(current.is_cancelled());
  // Characters, not bytes, after trimming: the bound itself passes in a script of several bytes a character.
  std::string at_bound;
  // This character takes three bytes in UTF-8, so the text is three times the bound in bytes yet
  // exactly at it in characters. A check on size() would refuse it.
  for (std::size_t i = 0; i < kMaxTranslationChars; ++i) at_bound += "字";
  // Placed after the checks on the earlier session, because a start that succeeds replaces the
  // current one.
  EXPECT_TRUE(service.start("\n" + at_bound + "\n", kZhEn));
}

// Each case breaks one step of the preparation: the provider row, reading it, reading the key, or
// the rule that a remote provider needs a key. These errors come after the text was accepted, so
// the session has to be closed again on the way out.
TEST_F(TranslationServiceTest, PreparationErrorsFinishTheSession) {
  struct Case {
    std::string name;
    std::function<void(FakeTranslationStore&)> setup;
    AppError expected;
  } cases[] = {
      {"no row", [](auto& s) { s.row.reset(); },
       AppError::new_(ErrorCode::NoActiveProvider, "errors.noActiveProvider", "没有已启用的翻译服务商", false)},
      {"db", [](auto& s) { s.row_error = AppError::database("disk I/O error"); }, AppError::database("disk I/O error")},
      {"secret", [](auto& s) { s.key_error = AppError::secret("locked"); }, AppError::secret("locked")},
      {"no key remote", [](auto& s) { s.keys.clear(); },
       AppError::new_(ErrorCode::InvalidProviderConfig, "errors.invalidProviderConfig", "当前服务商尚未配置 API Key", false)},
      {"empty key remote custom",
       [](auto& s) {
         s.row = ActiveProviderRow{"my-llm", "m", std::string("https://llm.example.com/v1")};
         // An empty key counts as a missing one and gives the same error as having no entry at
         // all.
         s.keys = {{"my-llm", ""}};
       },
       AppError::new_(ErrorCode::InvalidProviderConfig, "errors.invalidProviderConfig", "当前服务商尚未配置 API Key", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FakeTranslationStore>();
    c.setup(*store);
    auto service = make();
    auto r = service.start("hello", kZhEn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    // A session left open by a failed start would keep the service looking busy although no task
    // exists that could end it.
    EXPECT_FALSE(service.is_active());
  }
}

// A provider may go without a key in two ways: its address is local, or its id is ollama. The last
// case shows that the id alone is enough, since its address is remote.
TEST_F(TranslationServiceTest, KeyRuleAllowsLocalEndpointsAndOllama) {
  struct Case {
    ActiveProviderRow row;
    std::string expected_base;
  } cases[] = {
      {{"my-llm", "m", std::string("http://localhost:8080/v1")}, "http://localhost:8080/v1"},
      {{"ollama", "", std::nullopt}, "http://localhost:11434/api/chat"},
      {{"ollama", "", std::string("https://remote.example.com")}, "https://remote.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.provider_id);
    store = std::make_shared<FakeTranslationStore>();
    store->row = c.row;
    store->keys.clear();
    // A recorder for each case, so that configs() holds just the one configuration this start
    // produced.
    ProviderFactoryRecorder rec(pieces_then_complete({}, "x"));
    TranslationService service(store, rec.factory());
    auto r = service.start("hello", kZhEn);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(rec.configs().size(), 1u);
    EXPECT_EQ(rec.configs()[0].api_key, "");
    ASSERT_TRUE(rec.configs()[0].base_url);
    EXPECT_FALSE(rec.configs()[0].base_url->empty());
    // The pending request is not activated, so no task will end its session. Cancelling does it
    // here.
    service.sessions().cancel(std::nullopt);
  }
}

TEST_F(TranslationServiceTest, PresetDefaultsFillModelAndBaseUrl) {
  // A model made of blanks counts as unset, just like the absent base URL, so both are filled from
  // the preset.
  store->row = ActiveProviderRow{"openai", "   ", std::nullopt};
  auto service = make();
  auto r = service.start("hello", kZhEn);
  ASSERT_TRUE(r);
  const auto* preset = preset_by_id("openai");
  ASSERT_NE(preset, nullptr);
  EXPECT_EQ(r->model, preset->default_model);
  ASSERT_EQ(providers.configs().size(), 1u);
  EXPECT_EQ(providers.configs()[0].base_url, std::string(preset->default_base_url));
  EXPECT_EQ(providers.configs()[0].api_key, "sk-test-key");
  EXPECT_EQ(r->request.source_lang, "en");
}

TEST_F(TranslationServiceTest, ReplacementWhilePreparingCancelsTheFirstStart) {
  Gate first_read;
  std::atomic<int> reads{0};
  store->on_read_key = [&] {
    // fetch_add returns the old value, so only the first read sees 0 and blocks; the second start
    // reads its key freely. The counter is atomic because the two reads can run on different
    // threads.
    if (reads.fetch_add(1) == 0) first_read.wait();
  };
  auto service = make();
  auto first = std::async(std::launch::async, [&] { return service.start("hello", kZhEn); });
  // Makes sure the first start is already inside its key read. Without this the second start could
  // run first, and the roles would be swapped.
  first_read.wait_arrivals(1);
  auto second = service.start("world", kZhEn);
  ASSERT_TRUE(second);
  // The first start gives up without waiting for its key read, which is still blocked.
  auto r = test::get_within(first);
  // The gate is still closed here, which proves that the first start returned while its read was
  // blocked.
  EXPECT_FALSE(first_read.is_open());
  // Opened before the next fatal assertion. An early return from the test would otherwise leave
  // the reader stuck on a gate that is about to be destroyed.
  first_read.open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            AppError::new_(ErrorCode::TranslationCancelled, "errors.translationCancelled", "翻译请求已被新请求替换", false));
  // The second session is untouched.
  EXPECT_TRUE(service.sessions().is_current(second->request_id));
  auto started = service.activate(std::move(*second));
  EXPECT_THAT(describe(drain_updates(started.updates)), ElementsAre("chunk 1 a", "chunk 2 b", "chunk 3 c", "completed 4 abc"));
  EXPECT_TRUE(test::returns_within([&] { service.tasks().wait_idle(); }));
}

TEST_F(TranslationServiceTest, CancelWhilePreparingEndsTheStartAtOnce) {
  Gate reading;
  store->on_read_key = [&] { reading.wait(); };
  auto service = make();
  auto first = std::async(std::launch::async, [&] { return service.start("hello", kZhEn); });
  reading.wait_arrivals(1);
  // Without an id, cancel() stops whichever session is current.
  ASSERT_TRUE(service.sessions().cancel(std::nullopt));
  auto r = test::get_within(first);
  reading.open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "TRANSLATION_CANCELLED");
  EXPECT_FALSE(service.is_active());
  // The abandoned read outlives the start that asked for it. It uses the local gate by reference,
  // so it must end before the test returns.
  EXPECT_TRUE(test::returns_within([&] { service.tasks().wait_idle(); }));
  EXPECT_EQ(store->key_reads(), 1);
}

TEST_F(TranslationServiceTest, ReplacementWhileRunningStopsTheOldTaskSilently) {
  Gate streaming;
  // Sends one piece and then hangs until its token fires, so the old translation can end only by
  // being stopped.
  providers.set_script([&](const TranslationRequest&, StreamSender& s, std::stop_token t) -> Expected<void, AIError> {
    s.send(StreamEvent::delta("x"));
    streaming.arrive();
    return wait_for_cancel(t);
  });
  auto service = make();
  auto first = service.start("hello", kZhEn);
  ASSERT_TRUE(first);
  const std::string first_id = first->request_id;
  auto started = service.activate(std::move(*first));
  streaming.wait_arrivals(1);
  // Taking the first chunk now leaves the old channel empty, so anything read from it later must
  // have been sent after the replacement.
  auto first_chunk = started.updates.recv();
  ASSERT_EQ(first_chunk.status, RecvStatus::Item);
  EXPECT_EQ(describe(*first_chunk.value), "chunk 1 x");

  providers.set_script(pieces_then_complete({"y"}, "y"));
  // start() alone already replaces the running session; activating the second request isn't what
  // stops the first.
  auto second = service.start("world", kZhEn);
  ASSERT_TRUE(second);
  auto second_started = service.activate(std::move(*second));

  // The channel closes without a last update: a replaced translation gets no failure message, and
  // its end shows only as outcome=cancelled in the log.
  EXPECT_TRUE(drain_updates(started.updates).empty());
  EXPECT_THAT(describe(drain_updates(second_started.updates)), ElementsAre("chunk 1 y", "completed 2 y"));
  EXPECT_TRUE(test::returns_within([&] { service.tasks().wait_idle(); }));
  EXPECT_THAT(log_lines_with("request_id=" + first_id + " input_chars=5 provider=openai elapsed_ms="),
              ElementsAre(HasSubstr("outcome=cancelled code=-")));
  // The one row belongs to the second translation.
  EXPECT_EQ(store->committed().size(), 1u);
}

TEST_F(TranslationServiceTest, CancelWithAProviderBlockedOnFullChannelsJoinsAndSendsNothingMore) {
  Gate filled;
  std::atomic<int> sent{0};
  std::atomic<bool> provider_returned{false};
  // The token is ignored here. The loop breaks only when send() returns false, so the service must
  // close the stream channel to get this provider back; waiting for it with the channel open would
  // hang.
  providers.set_script([&](const TranslationRequest&, StreamSender& s, std::stop_token) -> Expected<void, AIError> {
    for (int i = 0; i < 100000; ++i) {
      // Signals once 150 pieces have been accepted. Nobody reads the updates meanwhile, so the
      // pieces back up through both channels.
      if (i == 150) filled.arrive();
      if (!s.send(StreamEvent::delta("p"))) break;
      ++sent;
    }
    provider_returned = true;
    return unexpected(AIError::cancelled(std::string(kReceiverClosedText)));
  });
  auto service = make();
  auto pending = service.start("hello", kZhEn);
  ASSERT_TRUE(pending);
  const std::string id = pending->request_id;
  auto started = service.activate(std::move(*pending));
  filled.wait_arrivals(1);  // the update channel is full and the provider is filling the stream channel

  // cancel() returns the id of the session it stopped.
  EXPECT_EQ(service.sessions().cancel(std::string_view(id)), id);
  EXPECT_TRUE(test::returns_within([&] { service.tasks().wait_idle(); }));  // the task stopped and joined its provider
  EXPECT_TRUE(provider_returned);
  auto updates = drain_updates(started.updates);
  // Nothing was read before the cancel, so what remains is at most one channel's worth of chunks.
  // They are numbered from 1 without a gap, and no failure or completion follows them.
  ASSERT_LE(updates.size(), kTranslationChannelCapacity);
  for (std::size_t i = 0; i < updates.size(); ++i)
    EXPECT_EQ(describe(updates[i]), "chunk " + std::to_string(i + 1) + " p");
  EXPECT_FALSE(service.is_active());
  EXPECT_TRUE(store->committed().empty());
  EXPECT_THAT(log_lines_with("翻译会话结束 request_id=" + id), ElementsAre(HasSubstr("outcome=cancelled code=-")));
}

// A provider that returns success without a completed event still fails. The chunks already sent
// stay valid, and the failure takes the next number: 3 after chunks 1 and 2.
TEST_F(TranslationServiceTest, StreamWithoutCompletionFailsAfterTheLastChunk) {
  providers.set_script([](const TranslationRequest&, StreamSender& s, std::stop_token) -> Expected<void, AIError> {
    s.send(StreamEvent::delta("a"));
    s.send(StreamEvent::delta("b"));
    return {};
  });
  auto service = make();
  std::string id;
  EXPECT_THAT(describe(run(service, "hello", &id)),
              ElementsAre("chunk 1 a", "chunk 2 b", "failed 3 TRANSLATION_FAILED 翻译流未返回完成事件"));
  EXPECT_FALSE(service.is_active());
  EXPECT_TRUE(store->committed().empty());
  EXPECT_THAT(log_lines_with("翻译会话结束 request_id=" + id),
              ElementsAre(HasSubstr("outcome=failed code=TRANSLATION_FAILED")));
}

// Maps what a provider returns or throws to the single update the reader gets. Failures share one
// message key and differ in code, text and retryable flag; a thrown exception gets a code of its
// own.
TEST_F(TranslationServiceTest, ProviderOutcomesMapToErrors) {
  const std::string key = "sk-test-key";
  struct Case {
    std::string name;
    StreamScript script;
    std::string code, message;
    bool retryable;
    std::string log_outcome;
  } cases[] = {
      {"request error with key",
       [&](auto&, auto&, auto) -> Expected<void, AIError> {
         // The key stands in the message twice, so replacing only its first occurrence would fail
         // the case.
         return unexpected(AIError::request("HTTP 401: bad key " + key + " / " + key));
       },
       "TRANSLATION_FAILED", "请求失败: HTTP 401: bad key [REDACTED] / [REDACTED]", true, "failed"},
      {"provider cancellation passes unchanged",
       [&](auto&, auto&, auto) -> Expected<void, AIError> {
         return unexpected(AIError::cancelled("结果接收端已关闭 " + key));
       },
       "TRANSLATION_CANCELLED", "结果接收端已关闭 " + key, false, "cancelled"},
      {"throwing provider",
       [&](auto&, auto&, auto) -> Expected<void, AIError> { throw std::runtime_error("boom " + key); },
       "TRANSLATION_TASK_FAILED", "boom [REDACTED]", true, "failed"},
      {"final text wins over an error",
       [&](auto&, StreamSender& s, auto) -> Expected<void, AIError> {
         // Once the final text has arrived, the translation counts as completed, and the error
         // returned afterwards is dropped.
         s.send(StreamEvent::completed("done"));
         return unexpected(AIError::parse("late"));
       },
       "", "", false, "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    providers.set_script(c.script);
    auto service = make();
    std::string id;
    auto updates = run(service, "hello", &id);
    ASSERT_EQ(updates.size(), 1u);
    // An empty code marks the case that is expected to complete; the closing log line then shows
    // "-" in its place.
    if (c.code.empty()) {
      EXPECT_EQ(describe(updates[0]), "completed 1 done");
    } else {
      auto* f = std::get_if<TranslationUpdate::Failed>(&updates[0].value);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->sequence, 1u);
      EXPECT_EQ(f->error, (AppError{c.code, "errors.translationFailed", c.message, c.retryable}));
    }
    EXPECT_THAT(log_lines_with("翻译会话结束 request_id=" + id),
                ElementsAre(HasSubstr("outcome=" + c.log_outcome + " code=" + (c.code.empty() ? "-" : c.code))));
  }
}

TEST_F(TranslationServiceTest, LongProviderErrorsAreBounded) {
  providers.set_script([](auto&, auto&, auto) -> Expected<void, AIError> {
    return unexpected(AIError::request(std::string(2000, 'x')));
  });
  auto service = make();
  auto updates = run(service, "hello");
  ASSERT_EQ(updates.size(), 1u);
  const auto& f = std::get<TranslationUpdate::Failed>(updates[0].value);
  // 500 characters of the message plus the ellipsis. The count is in characters, as the ellipsis
  // alone takes three bytes in UTF-8.
  EXPECT_EQ(char_count(f.error.message), 501u);
  EXPECT_TRUE(f.error.message.ends_with("…"));
}

TEST_F(TranslationServiceTest, TimeoutFailsWithTheTimeoutErrorAfterDeliveredChunks) {
  providers.set_script([](auto&, StreamSender& s, std::stop_token t) -> Expected<void, AIError> {
    s.send(StreamEvent::delta("early"));
    return wait_for_cancel(t);
  });
  // Short enough to keep the test quick: the provider sends one piece and then stays silent until
  // it is stopped, so the deadline is sure to pass. The piece sent before it is still delivered,
  // and the failure is numbered after it.
  auto service = make(std::chrono::milliseconds(50));
  std::string id;
  EXPECT_THAT(describe(run(service, "hello", &id)),
              ElementsAre("chunk 1 early", "failed 2 TRANSLATION_TIMEOUT 翻译请求超时，请重试"));
  EXPECT_THAT(log_lines_with("翻译会话结束 request_id=" + id),
              ElementsAre(HasSubstr("outcome=failed code=TRANSLATION_TIMEOUT")));
}

TEST_F(TranslationServiceTest, AProviderThatKeepsSendingRunsPastTheTimeout) {
  // The timeout bounds the wait for each piece, not the whole answer: a steady provider whose answer takes
  // twice the timeout in all completes. Each pause is a tenth of the timeout, far from it even when busy.
  providers.set_script([](auto&, StreamSender& s, std::stop_token t) -> Expected<void, AIError> {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // If the timeout covered the whole answer, the token would fire about halfway through the 20
      // pauses of 200 ms, and this error would end the run early.
      if (t.stop_requested()) return unexpected(AIError::request("stopped"));
      s.send(StreamEvent::delta("p"));
    }
    s.send(StreamEvent::completed("done"));
    return {};
  });
  auto service = make(std::chrono::milliseconds(2000));
  auto updates = run(service, "hello");
  // 20 chunks and the completion.
  ASSERT_EQ(updates.size(), 21u) << describe(updates.back());
  EXPECT_EQ(describe(updates.back()), "completed 21 done");
}

TEST_F(TranslationServiceTest, TimeoutEndsTheReadEvenWhenTheProviderIgnoresItsToken) {
  // The provider never looks at its token: after the deadline the session still ends with the timeout
  // error and is released, instead of waiting for a stream that never closes.
  auto release = std::make_shared<Gate>();
  // The script holds the gate by shared pointer, so the gate stays alive for as long as the
  // provider may still be waiting on it, even after the test has returned.
  providers.set_script([release](auto&, StreamSender& s, std::stop_token) -> Expected<void, AIError> {
    s.send(StreamEvent::delta("early"));
    release->wait();
    return {};
  });
  auto service = make(std::chrono::milliseconds(50));
  auto pending = service.start("hello", kZhEn);
  ASSERT_TRUE(pending);
  const std::string id = pending->request_id;
  auto started = service.activate(std::move(*pending));
  // Drained on another thread so that the wait below can have a limit. Reading here directly would
  // hang the test if the session never ended.
  auto drained = std::async(std::launch::async, [&] { return drain_updates(started.updates); });
  const bool ended = drained.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Opened before the assertion, whatever the result. The future from std::async waits for its
  // thread when destroyed, so failing with the provider still blocked could hang instead of
  // reporting.
  release->open();
  ASSERT_TRUE(ended) << "the translation kept reading after its deadline";
  EXPECT_THAT(describe(drained.get()),
              ElementsAre("chunk 1 early", "failed 2 TRANSLATION_TIMEOUT 翻译请求超时，请重试"));
  // Possible only now that the gate is open: the session ends at its deadline, but the provider's
  // own thread ends when its script returns.
  EXPECT_TRUE(test::returns_within([&] { service.tasks().wait_idle(); }));
  EXPECT_FALSE(service.is_active());
  EXPECT_THAT(log_lines_with("翻译会话结束 request_id=" + id),
              ElementsAre(HasSubstr("outcome=failed code=TRANSLATION_TIMEOUT")));
}

// History is a side record: whether beginning, inserting or committing fails, the reader still
// gets the completion. The failure shows as one ERROR line that names the step and the request,
// and no row is kept.
TEST_F(TranslationServiceTest, HistoryFailuresNeverStopTheCompletion) {
  struct Case {
    std::string name;
    std::function<void(FakeTranslationStore&)> setup;
    std::string log_prefix;
    std::size_t rows;
  } cases[] = {
      {"begin", [](auto& s) { s.begin_error = "database is locked"; }, "创建历史事务失败 request_id=", 0},
      {"insert", [](auto& s) { s.insert_error = "constraint failed"; }, "保存翻译历史失败 request_id=", 0},
      {"commit", [](auto& s) { s.commit_error = "disk full"; }, "提交翻译历史失败 request_id=", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FakeTranslationStore>();
    c.setup(*store);
    auto service = make();
    std::string id;
    EXPECT_THAT(describe(run(service, "hello", &id)),
                ElementsAre("chunk 1 a", "chunk 2 b", "chunk 3 c", "completed 4 abc"));
    EXPECT_EQ(store->committed().size(), c.rows);
    auto errors = log_lines_with(c.log_prefix + id + ": ");
    EXPECT_EQ(errors.size(), 1u);
    bool found_error_level = false;
    // log_lines_with() gives only the text, so the level is looked up in the logger itself. The
    // request id in the prefix keeps lines of the other cases out.
    for (const auto& e : LOGGER().get_logs())
      if (e.message.starts_with(c.log_prefix + id)) found_error_level = e.level == "ERROR";
    EXPECT_TRUE(found_error_level);
  }
}

TEST_F(TranslationServiceTest, CancelDuringTheHistoryInsertRollsBackAndSendsNothing) {
  Gate inserting;
  store->on_insert = [&](std::stop_token t) {
    inserting.arrive();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // The predicate is always false, so this wait ends only when the stop token fires. If the
    // cancel did not reach the insert, the task would hang here and wait_idle() would not return
    // in time.
    cv.wait(l, t, [] { return false; });
  };
  auto service = make();
  auto pending = service.start("hello", kZhEn);
  ASSERT_TRUE(pending);
  const std::string id = pending->request_id;
  auto started = service.activate(std::move(*pending));
  inserting.wait_arrivals(1);
  EXPECT_TRUE(service.is_active());
  EXPECT_EQ(service.sessions().cancel(std::nullopt), id);
  // The completion is sent after the history step, so a cancel during the insert holds it back,
  // although the provider had already delivered its final text.
  EXPECT_THAT(describe(drain_updates(started.updates)), ElementsAre("chunk 1 a", "chunk 2 b", "chunk 3 c"));
  EXPECT_TRUE(test::returns_within([&] { service.tasks().wait_idle(); }));
  EXPECT_TRUE(store->committed().empty());
  EXPECT_EQ(store->rollbacks(), 1);
  EXPECT_THAT(log_lines_with("翻译会话结束 request_id=" + id), ElementsAre(HasSubstr("outcome=cancelled code=-")));
}

// The insert has succeeded and the commit is still to come (a real database lets a cancel land there): a
// cancel, or a new text that replaces the translation, still keeps its row out and its completion unsent.
TEST_F(TranslationServiceTest, CancelOrReplacementAfterTheInsertRollsBackAndSendsNothing) {
  // The two ways to lose a session: being cancelled, and being replaced by a newer one. Both must
  // have the same effect on the old translation.
  const std::function<void(SessionManager&)> stops[] = {
      [](SessionManager& s) { EXPECT_TRUE(s.cancel(std::nullopt)); },
      [](SessionManager& s) { s.begin(); },
  };
  for (const auto& stop : stops) {
    store = std::make_shared<FakeTranslationStore>();
    auto service = make();
    // Set after make() because the hook needs the service's own session manager. It fires between
    // insert and commit, so the service has to check the session again before it commits.
    store->after_insert = [&] { stop(service.sessions()); };
    std::string id;
    EXPECT_THAT(describe(run(service, "hello", &id)), ElementsAre("chunk 1 a", "chunk 2 b", "chunk 3 c"));
    EXPECT_TRUE(store->committed().empty());
    EXPECT_EQ(store->rollbacks(), 1);
    EXPECT_THAT(log_lines_with("翻译会话结束 request_id=" + id), ElementsAre(HasSubstr("outcome=cancelled code=-")));
  }
}

TEST_F(TranslationServiceTest, ClosedUpdateChannelCancelsTheSession) {
  Gate second_piece;
  providers.set_script([&](auto&, StreamSender& s, std::stop_token t) -> Expected<void, AIError> {
    s.send(StreamEvent::delta("a"));
    // Holds back the second piece until the receiver is closed. Sent earlier, it could still be
    // delivered, and the closed channel would go unnoticed.
    second_piece.wait();
    s.send(StreamEvent::delta("b"));
    // The provider doesn't end by itself, so the tasks become idle only if the failed delivery of
    // "b" makes the service stop it.
    return wait_for_cancel(t);
  });
  auto service = make();
  auto pending = service.start("hello", kZhEn);
  ASSERT_TRUE(pending);
  auto started = service.activate(std::move(*pending));
  auto first = started.updates.recv();
  EXPECT_EQ(describe(*first.value), "chunk 1 a");
  started.updates.close();
  second_piece.open();
  EXPECT_TRUE(test::returns_within([&] { service.tasks().wait_idle(); }));
  EXPECT_FALSE(service.is_active());
}

TEST_F(TranslationServiceTest, PoisonedSessionLockRefusesEveryStart) {
  auto service = make();
  // With its lock poisoned the session manager can't open a session, and start() reports this with
  // the same code as a cancelled translation.
  service.sessions().poison_for_test();
  auto r = service.start("hello", kZhEn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "TRANSLATION_CANCELLED");
  EXPECT_FALSE(service.is_active());
}
