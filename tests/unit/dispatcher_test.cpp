/*
 * Follows a command call from the page to its answer: the lookup by name, the check for the app
 * state, the choice of thread, the registered body and the one reply that goes back. Most tests
 * fill a CommandRegistry with small bodies under names from the command table, hand it to a
 * Harness and send calls through its fake shell. The bodies capture the test's counters and
 * latches by reference, so those are declared before the harness and outlive it. Tests that need
 * their own responder or the program's own hooks set up the shell and pool themselves.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "commands/all.hpp"
#include "lib.hpp"
#include "services/logger.hpp"
#include "support/bounded_wait.hpp"
#include "support/command_harness.hpp"

using namespace tervia;
using namespace tervia::commands;
using tervia::testing::FakeShell;

namespace {

using Harness = tervia::testing::CommandHarness;

}  // namespace

TEST(CommandTable, AllNamesOnceWithTheirThreads) {
  const auto table = command_table();
  // Adding or removing a command means changing this number, and the sets below when the command
  // is sync or works without the app state.
  ASSERT_EQ(table.size(), 37u);
  std::set<std::string_view> names;
  std::set<std::string_view> sync;
  for (const auto& spec : table) {
    // insert() reports false for a name that is already in the set, so a duplicate is named in the
    // failure.
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    if (spec.runs == Runs::Sync) sync.insert(spec.name);
  }
  // Compared as a complete set, because a command that moves between sync and async also changes
  // the thread its body runs on.
  EXPECT_EQ(sync, (std::set<std::string_view>{"get_startup_status", "cancel_translation", "cancel_speech", "get_logs",
                                              "clear_logs", "get_app_info", "check_accessibility",
                                              "get_app_bundle_path", "open_privacy_panel", "reveal_app_in_finder"}));
  // Independent of the thread choice: cancel_translation, for instance, is sync but needs the
  // state, while hide_window is async and does not.
  std::set<std::string_view> without_state;
  for (const auto& spec : table)
    if (!spec.needs_app_state) without_state.insert(spec.name);
  EXPECT_EQ(without_state,
            (std::set<std::string_view>{"get_startup_status", "show_settings_window", "show_permissions_window",
                                        "hide_window", "resize_main_window", "resize_adaptive_window", "get_logs",
                                        "clear_logs", "check_accessibility", "get_app_bundle_path",
                                        "open_privacy_panel", "reveal_app_in_finder"}));
  // The lookup is exact. Neither a different letter case nor a trailing space is forgiven.
  EXPECT_EQ(find_command("Get_Logs"), nullptr);
  EXPECT_EQ(find_command("get_logs "), nullptr);
  EXPECT_NE(find_command("get_logs"), nullptr);
}

TEST(Dispatcher, NamesOutsideTheTableOrWithoutBodyRunNothing) {
  auto registry = std::make_shared<CommandRegistry>();
  std::atomic<int> ran{0};
  registry->add("get_logs", [&](const CommandContext&) -> CommandResult {
    ++ran;
    return ojson::array();
  });
  Harness h(std::move(registry));
  // Only get_logs has a body here. Near misses of its name, the empty name and a name without a
  // registered body all get the same "not found" text.
  for (const char* name : {"GET_LOGS", "get_log", "get_logsx", "", "plugin:event|listen", "start_translation"}) {
    const auto answer = h.shell.call(name);
    EXPECT_FALSE(answer.handled) << name;
    EXPECT_EQ(answer.value, ojson(std::string("Command ") + name + " not found"));
  }
  EXPECT_EQ(ran.load(), 0);
  // Shows that the body can be reached, so the zero above is due to the names and not to a broken
  // set-up.
  EXPECT_TRUE(h.shell.call("get_logs").ok);
  EXPECT_EQ(ran.load(), 1);
}

TEST(Dispatcher, MissingAppStateRefusalBeforeAndAfterAFailedStartUp) {
  auto registry = std::make_shared<CommandRegistry>();
  std::atomic<int> ran{0};
  for (const char* name : {"list_provider_profiles", "cancel_translation", "get_app_info"})
    registry->add(name, [&](const CommandContext&) -> CommandResult {
      ++ran;
      return ojson(true);
    });
  Harness h(std::move(registry));
  // Two of the three names are sync and one is async, so the refusal is checked on both ways
  // through the dispatcher.
  auto check = [&] {
    for (const char* name : {"list_provider_profiles", "cancel_translation", "get_app_info"}) {
      const auto answer = h.shell.call(name);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, ojson(std::string("state not managed for field `state` on command `") + name +
                                    "`. You must call `.manage()` before using this command"));
    }
  };
  check();
  // A failed start-up records its error but installs no state. The refusal has to stay word for
  // word the same and must not turn into the start-up error.
  h.managed->startup.set_failed(StartupErrorInfo::new_(ErrorCode::DatabaseInitFailed, "m", "d"));
  check();
  EXPECT_EQ(ran.load(), 0);
  // Installing the state is enough to let the call through, although the start-up is still marked
  // as failed: the check looks at the state and not at the start-up status.
  h.managed->app_state.install(tervia::testing::make_test_app_state());
  EXPECT_EQ(h.shell.call("list_provider_profiles").value, ojson(true));
  EXPECT_EQ(ran.load(), 1);
}

TEST(Dispatcher, SyncOnTheMainThreadAsyncOnThePool) {
  auto registry = std::make_shared<CommandRegistry>();
  // The same body serves both names, so a difference in the answers can only come from the thread
  // each command was given.
  auto where = [](const CommandContext& ctx) -> CommandResult { return ojson(ctx.shell.on_main_thread()); };
  registry->add("get_logs", where);            // sync
  registry->add("hide_window", where);         // async
  Harness h(std::move(registry));
  EXPECT_EQ(h.shell.call("get_logs").value, ojson(true));
  EXPECT_EQ(h.shell.call("hide_window").value, ojson(false));
}

TEST(Dispatcher, AsyncCallsRunAtTheSameTime) {
  auto registry = std::make_shared<CommandRegistry>();
  // Each body arrives and then waits for the other. If the calls ran one after the other, the
  // first would wait in vain, and the limit on the wait turns that into an error answer instead of
  // a hang.
  test::BoundedLatch both(2);
  registry->add("resize_main_window", [&](const CommandContext&) -> CommandResult {
    // Passes only once the second call is running too.
    if (!both.arrive_and_wait()) return fail(std::string("the other call did not run alongside"));
    return ojson();
  });
  Harness h(std::move(registry));
  auto a = h.shell.call_async("resize_main_window");
  auto b = h.shell.call_async("resize_main_window");
  // get() has no time limit of its own, so the future is checked first; a call that is never
  // answered then fails the test instead of blocking it.
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(a.get().ok);
  EXPECT_TRUE(b.get().ok);
}

TEST(Dispatcher, ErrorsAsJsonStringOrObject) {
  auto registry = std::make_shared<CommandRegistry>();
  registry->add("get_logs", [](const CommandContext&) -> CommandResult { return fail(std::string("纯文本错误")); });
  registry->add("hide_window", [](const CommandContext&) -> CommandResult {
    return fail(AppError::new_(ErrorCode::EmptyText, "errors.emptyText", "文本为空", false));
  });
  Harness h(std::move(registry));
  const auto text = h.shell.call("get_logs");
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(dump_json(text.value), R"("纯文本错误")");
  const auto object = h.shell.call("hide_window");
  // Compared as text, so the order of the four keys is fixed as well as their values.
  EXPECT_FALSE(object.ok);
  EXPECT_EQ(dump_json(object.value),
            R"({"code":"EMPTY_TEXT","message_key":"errors.emptyText","message":"文本为空","retryable":false})");
}

TEST(Dispatcher, ThrowingBodyAnsweredOnceAndLogged) {
  auto registry = std::make_shared<CommandRegistry>();
  auto thrower = [](const CommandContext&) -> CommandResult { throw std::runtime_error("boom"); };
  registry->add("get_logs", thrower);     // sync
  registry->add("hide_window", thrower);  // async
  // An int is not a std::exception and has no what(), so it needs a handler of its own. The test
  // asks only that the answer is some string.
  registry->add("clear_logs", [](const CommandContext&) -> CommandResult { throw 42; });
  Harness h(std::move(registry));
  LOGGER().clear();
  for (const char* name : {"get_logs", "hide_window"}) {
    const auto answer = h.shell.call(name);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value, ojson("boom"));
    EXPECT_EQ(answer.answer_count, 1);
  }
  const auto odd = h.shell.call("clear_logs");
  EXPECT_FALSE(odd.ok);
  EXPECT_TRUE(odd.value.is_string());
  // A second answer could still be on its way when call() returns, so the shell is drained before
  // extra answers are counted.
  h.shell.drain();
  EXPECT_EQ(h.shell.extra_answers(), 0);
  int error_lines = 0;
  for (const auto& e : LOGGER().get_logs())
    if (e.level == "ERROR" && e.message.find("执行异常") != std::string::npos) ++error_lines;
  // One line for each of the three throwing bodies, the one that throws an int included.
  EXPECT_EQ(error_lines, 3);
}

TEST(Dispatcher, ArgumentRefusals) {
  auto registry = std::make_shared<CommandRegistry>();
  std::atomic<int> bodies{0};
  // The arguments are read in order and the first bad one ends the body, so the counter rises only
  // when both are present and valid.
  registry->add("get_history_page", [&](const CommandContext& ctx) -> CommandResult {
    auto limit = ctx.args.required<std::int64_t>("limit");
    if (!limit) return fail(limit.error());
    auto offset = ctx.args.required<std::int64_t>("offset");
    if (!offset) return fail(offset.error());
    ++bodies;
    return ojson::array();
  });
  registry->add("cancel_translation", [&](const CommandContext& ctx) -> CommandResult {
    // There are two layers here: the outer result says whether the value could be read, the inner
    // optional whether the key was there at all.
    auto id = ctx.args.optional<std::string>("requestId");
    if (!id) return fail(id.error());
    return ojson(id->has_value() ? **id : "none");
  });
  Harness h(std::move(registry));
  // Both commands need the app state. Without it they would be refused before their arguments were
  // read.
  h.managed->app_state.install(tervia::testing::make_test_app_state());
  const auto missing = h.shell.call("get_history_page", R"({"limit":10})");
  EXPECT_EQ(missing.value, ojson("invalid args `offset` for command `get_history_page`: command get_history_page "
                                 "missing required key offset"));
  EXPECT_EQ(bodies.load(), 0);
  // A payload that is null or a bare number has no keys, so an optional argument counts as absent
  // and not as an error.
  for (const char* raw : {"{}", "null", "5"}) EXPECT_EQ(h.shell.call("cancel_translation", raw).value, ojson("none"));
  EXPECT_EQ(h.shell.call("cancel_translation", R"({"requestId":"r1"})").value, ojson("r1"));
  // A key that is present with the wrong type is an error; it is not treated as if it were
  // missing.
  EXPECT_EQ(h.shell.call("cancel_translation", R"({"requestId":5})").value,
            ojson("invalid args `requestId` for command `cancel_translation`: invalid type: integer `5`, expected a string"));
}

TEST(Dispatcher, CallingWindowComesFromTheShell) {
  auto registry = std::make_shared<CommandRegistry>();
  registry->add("hide_window", [](const CommandContext& ctx) -> CommandResult { return ojson(ctx.window_label); });
  Harness h(std::move(registry));
  // The payload names "main" while the call comes from "logs". The label must follow the caller,
  // so that a page cannot pass itself off as another window through its arguments.
  EXPECT_EQ(h.shell.call("hide_window", R"({"window_label":"main","label":"main"})", "logs").value, ojson("logs"));
}

TEST(Dispatcher, ProgramCommandsAvailableBeforeStartUp) {
  FakeShell shell;
  WorkerPool pool(1, 4);
  AppOptions options;
  options.pool = &pool;
  // Here the commands come from make_hooks() and not from a registry filled by the test.
  auto hooks = make_hooks(std::move(options));
  // Without the setup hook no start-up runs, so the status stays at "initializing".
  hooks.setup = nullptr;
  shell.run(std::move(hooks));
  EXPECT_EQ(dump_json(shell.call("get_startup_status").value), R"({"status":"initializing"})");
  LOGGER().log("INFO", "一行");
  const auto logs = shell.call("get_logs");
  ASSERT_TRUE(logs.ok);
  ASSERT_FALSE(logs.value.empty());
  // Only the newest entry is checked, because the shared log may still hold lines from earlier
  // tests.
  EXPECT_EQ(dump_json(logs.value.back()).find(R"("level":"INFO","message":"一行")") != std::string::npos, true);
  EXPECT_EQ(shell.call("clear_logs").value, ojson());
  // An empty list also shows that neither clear_logs nor get_logs adds a line of its own before it
  // answers.
  EXPECT_EQ(shell.call("get_logs").value, ojson::array());
}

namespace {

// A page connection whose first answer fails to go out (as a reply that cannot be built would).
class FailingResponder final : public shell::Responder {
 public:
  void resolve(const ojson& value) override { answer("resolve", value); }
  void reject(const ojson& error) override { answer("reject", error); }
  std::vector<std::string> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // A promise gives out its future only once, so this must be called a single time for each
  // responder.
  std::future<void> settled() { return settled_.get_future(); }

 private:
  void answer(const std::string& kind, const ojson& value) {
    std::lock_guard lock(mutex_);
    // The failing attempt leaves no entry, so answers() lists only the replies that got through.
    if (!failed_) {
      failed_ = true;
      throw std::runtime_error("reply channel closed");
    }
    // Stored before the promise is set, so a test that has seen the future become ready finds the
    // answer in the list.
    answers_.push_back(kind + " " + dump_json(value));
    settled_.set_value();
  }
  std::mutex mutex_;
  bool failed_ = false;
  std::vector<std::string> answers_;
  std::promise<void> settled_;
};

}  // namespace

TEST(Dispatcher, AnAnswerThatFailsIsLoggedAndTheCallIsStillAnsweredOnce) {
  auto registry = std::make_shared<CommandRegistry>();
  registry->add("get_logs", [](const CommandContext&) -> CommandResult { return ojson::array(); });     // sync
  registry->add("hide_window", [](const CommandContext&) -> CommandResult { return ojson(nullptr); });  // async
  FakeShell shell;
  WorkerPool pool(1, 2);
  // Built directly so that the test can pass in its own responder. Neither command needs the app
  // state, so an empty ManagedState is enough.
  Dispatcher dispatcher(registry, pool, std::make_shared<ManagedState>());
  for (const char* name : {"get_logs", "hide_window"}) {
    LOGGER().clear();
    auto responder = std::make_shared<FailingResponder>();
    auto settled = responder->settled();
    ASSERT_TRUE(dispatcher.dispatch_command(shell, shell::CommandCall{name, "{}", "main", responder}));
    ASSERT_EQ(settled.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name << " never answered";
    const std::string text = std::string("命令 ") + name + " 应答异常: reply channel closed";
    // The body succeeded and its resolve() threw. The dispatcher then sends the failure as a
    // reject(), which goes out, so the list holds that one entry and no "resolve".
    EXPECT_EQ(responder->answers(), (std::vector<std::string>{"reject " + dump_json(ojson(text))})) << name;
    int lines = 0;
    for (const auto& e : LOGGER().get_logs())
      if (e.level == "ERROR" && e.message == text) ++lines;
    EXPECT_EQ(lines, 1) << name;
  }
}

// Quitting (the shell's exit request) waits for the calls already running, and runs no call made after it.
TEST(Dispatcher, QuittingWaitsForRunningCallsAndRunsNoNewOne) {
  auto registry = std::make_shared<CommandRegistry>();
  test::BoundedLatch started(1);
  test::BoundedLatch release(1);
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  registry->add("hide_window", [&](const CommandContext&) -> CommandResult {
    // Only the first run blocks. A later one would return at once and show up in the counter
    // instead of holding up the test.
    if (++runs > 1) return ojson();
    started.count_down();
    if (!release.wait()) return fail(std::string("never released"));
    finished = true;
    return ojson();
  });
  Harness h(std::move(registry));
  auto running = h.shell.call_async("hide_window");
  // Makes sure the call is running, and not merely queued, when the exit is requested.
  ASSERT_TRUE(started.wait());

  std::atomic<bool> quit_returned{false};
  // A plain bool will do, because it is read only after the quitter has been joined; quit_returned
  // is atomic because it is read while that thread may still be running.
  bool finished_when_quit_returned = false;
  test::BoundedThread quitter([&] {
    h.shell.run_event(shell::RunEventKind::ExitRequested);
    // Taken as soon as run_event() returns. The body sets `finished` just before it ends, so true
    // here means that the exit request waited for it.
    finished_when_quit_returned = finished.load();
    quit_returned = true;
  });
  // Holds whether or not the quitter has reached run_event() yet, since the body cannot end before
  // `release`. The value recorded when the exit request returns is what settles the question.
  EXPECT_FALSE(quit_returned.load());
  release.count_down();
  ASSERT_TRUE(quitter.join_within());
  EXPECT_TRUE(finished_when_quit_returned);
  EXPECT_TRUE(test::get_within(running).ok);
  // After the exit request, a call is answered without running.
  const auto late = h.shell.call("hide_window");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.value, ojson("命令 hide_window 未能执行"));
  // Still one: the late call got its refusal without the body running a second time.
  EXPECT_EQ(runs.load(), 1);
}
