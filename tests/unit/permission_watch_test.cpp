// The listener thread and the permission watch with a fake key source, a fake permission check and an
// injected sleeper.
#include "services/hotkey/permission_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/hotkey/listener.hpp"
#include "services/logger.hpp"
#include "support/fake_shell.hpp"

using namespace tervia;
using namespace tervia::hotkey;
using namespace std::chrono_literals;

using tervia::testing::FakeShell;

namespace {

// An upper limit, not a delay: the waits return as soon as their condition holds, so a passing
// test does not use it up.
constexpr auto kWait = std::chrono::seconds(10);

// Plays a fixed list of events to the callback, then ends like a run loop that returned.
class ScriptedSource final : public KeySource {
 public:
  // passed is borrowed and may be null; otherwise it must outlive run(), which appends what the
  // callback returned for each event.
  explicit ScriptedSource(std::vector<KeyEvent> events, std::vector<KeyEvent>* passed = nullptr)
      : events_(std::move(events)), passed_(passed) {}
  void enable() override {}
  // The append takes no lock. A test therefore waits for kLoopEnded, which is logged after run()
  // has returned, before it reads the list.
  void run(const std::function<KeyEvent(const KeyEvent&)>& callback) override {
    for (const auto& e : events_) {
      const KeyEvent out = callback(e);
      if (passed_) passed_->push_back(out);
    }
  }

 private:
  std::vector<KeyEvent> events_;
  std::vector<KeyEvent>* passed_;
};

// Everything the fake environment saw, behind one lock, with a way to wait for the log.
struct Probe {
  // The environment's closures take this lock for each access, and so must a test while listener
  // threads may still be running.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<bool> trusted_answers;  // then true
  std::deque<bool> probe_answers;    // then true
  std::deque<bool> source_results;   // true: created; then true
  std::vector<std::vector<KeyEvent>> scripts;  // per created source; empty when exhausted
  // Durations asked for, in order. The fake sleeper records them and returns at once, so polling
  // every three seconds costs the test no time.
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> centred;
  int double_copies = 0;
  int option_spaces = 0;
  std::vector<KeyEvent> passed;

  // Takes the next scripted answer; the caller must hold the mutex. An exhausted list answers
  // true, so a scenario of refusals comes to an end: {false, false} refuses twice and grants from
  // the third question on.
  static bool next(std::deque<bool>& answers) {
    if (answers.empty()) return true;
    const bool a = answers.front();
    answers.pop_front();
    return a;
  }
};

std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (const auto& e : LOGGER().get_logs()) out.push_back(e.level + " " + e.message);
  return out;
}

// Looks at the log every 2 ms until the line is there at least count times, or gives up after
// kWait. Old lines count too, so a test that starts several listeners has to clear the log before
// each start, or the previous kLoopEnded would satisfy the wait at once.
bool wait_for_log(const std::string& line, std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto m = messages();
    if (static_cast<std::size_t>(std::count(m.begin(), m.end(), line)) >= count) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

class PermissionWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    // The log is shared by the whole process, so lines of an earlier test would otherwise upset
    // the comparisons from the first line on.
    LOGGER().clear();
  }
  // Ends the capture and drops the text. GoogleTest allows one capture of standard output at a
  // time, so without this the next SetUp would abort.
  void TearDown() override { ::testing::internal::GetCapturedStdout(); }

  EnvironmentPtr environment() {
    auto env = std::make_shared<ListenerEnvironment>();
    // The closures hold the Probe through this copy and not through the fixture, so a thread that
    // still runs after the test replaced probe, or ended, keeps a valid one. A test that wants a
    // new Probe must set it before calling environment().
    auto p = probe;
    env->summoning.handle_double_copy = [p](shell::Shell&) {
      std::lock_guard lock(p->mutex);
      ++p->double_copies;
      p->changed.notify_all();
    };
    env->summoning.handle_option_space = [p](shell::Shell&) {
      std::lock_guard lock(p->mutex);
      ++p->option_spaces;
      p->changed.notify_all();
    };
    env->summoning.center_window_on_screen = [p](shell::Shell&, std::string_view label) {
      std::lock_guard lock(p->mutex);
      p->centred.emplace_back(label);
    };
    // A false in source_results gives an error and uses up no script. With no script left the
    // source has no events, so its run() returns immediately and the listener goes straight on to
    // kLoopEnded.
    env->create_key_source = [p]() -> Expected<std::unique_ptr<KeySource>, std::string> {
      std::lock_guard lock(p->mutex);
      if (!Probe::next(p->source_results)) return unexpected(std::string("no access"));
      std::vector<KeyEvent> script;
      if (!p->scripts.empty()) {
        script = p->scripts.front();
        p->scripts.erase(p->scripts.begin());
      }
      // The raw pointer to passed stays valid as long as some closure of the environment still
      // shares the Probe.
      return std::unique_ptr<KeySource>(new ScriptedSource(script, &p->passed));
    };
    env->is_trusted = [p] {
      std::lock_guard lock(p->mutex);
      return Probe::next(p->trusted_answers);
    };
    env->probe_listen_only = [p] {
      std::lock_guard lock(p->mutex);
      return Probe::next(p->probe_answers);
    };
    env->sleep = [p](std::chrono::milliseconds d) {
      std::lock_guard lock(p->mutex);
      p->sleeps.push_back(d);
    };
    return env;
  }

  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  FakeShell shell;
};

// Starts with the level because messages() puts it in front. The tests use this line as the sign
// that a listener has run to its end.
const std::string kLoopEnded = "ERROR X11 事件循环已退出！热键监听可能已停止工作";

}  // namespace

TEST_F(PermissionWatch, TrustedAtStartRunsTheListenerAndShowsNothing) {
  // Command with C twice makes one double copy, then Option with Space makes one option-space. In
  // passed, index 2 is the second C, unchanged, and index 4 is the Space, turned into kEventNull.
  probe->scripts = {{flags_changed(kFlagCommand), key_down(kKeyC), key_down(kKeyC), flags_changed(kFlagOption),
                     key_down(kKeySpace)}};
  start_listener(shell, environment());
  ASSERT_TRUE(wait_for_log(kLoopEnded));
  {
    std::unique_lock lock(probe->mutex);
    // The gesture handlers run as tasks apart from the callback, so the end of the loop does not
    // mean they are done; both counters have to be waited for.
    ASSERT_TRUE(probe->changed.wait_for(lock, kWait, [&] { return probe->double_copies == 1 && probe->option_spaces == 1; }));
    EXPECT_TRUE(probe->sleeps.empty());
    EXPECT_TRUE(probe->centred.empty());
    // Command-C passes on, Option-Space is swallowed.
    ASSERT_EQ(probe->passed.size(), 5u);
    EXPECT_EQ(probe->passed[2], key_down(kKeyC));
    EXPECT_EQ(probe->passed[4].type, kEventNull);
  }
  EXPECT_TRUE(shell.changes().empty());
  EXPECT_TRUE(shell.opened().empty());
  const std::vector<std::string> expected = {
      "INFO 正在启动 X11 XInput 2 热键监听器...",
      "INFO 检查辅助功能权限: 已授权",
      "INFO 热键监听线程已启动",
      "DEBUG 正在创建 X11 XInput 2 监听器...",
      "INFO X11 XInput 2 监听器创建成功！热键监听已就绪",
      "DEBUG 正在准备 X11 事件循环...",
      "DEBUG 正在独占 Alt+Space...",
      "INFO 热键监听器已启动并运行中，等待键盘事件...",
      "INFO 收到第一个键盘事件，回调函数正常工作",
      "INFO 检测到第一次 Ctrl+C",
  };
  const auto logged = messages();
  ASSERT_GE(logged.size(), expected.size());
  // Compares the start of the log alone; what follows the first copy is left open, except that the
  // loop's end must be the last line.
  EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + expected.size()), expected);
  EXPECT_EQ(logged.back(), kLoopEnded);
}

TEST_F(PermissionWatch, UntrustedShowsTheGuideAndPollsUntilTrustedWithoutTheMacSettingsAddress) {
  probe->trusted_answers = {false, false, false};  // the start and two polls; the third poll succeeds
  start_listener(shell, environment());
  ASSERT_TRUE(wait_for_log(kLoopEnded));
  {
    std::lock_guard lock(probe->mutex);
    EXPECT_EQ(probe->centred, (std::vector<std::string>{"permissions"}));
    // A sleep comes before each poll, so two refusals and one success make three sleeps. The
    // restart then asks once more and gets true from the exhausted list, hence the second granted
    // line in the log.
    EXPECT_EQ(probe->sleeps, (std::vector<std::chrono::milliseconds>(3, 3000ms)));
  }
  EXPECT_EQ(shell.changes(),
            (std::vector<std::string>{"show permissions", "unminimize permissions", "set_focus permissions"}));
  // No settings pane on Linux: nothing is handed to the opener.
  EXPECT_TRUE(shell.opened().empty());
  const std::vector<std::string> expected = {
      "INFO 正在启动 X11 XInput 2 热键监听器...",
      "INFO 检查辅助功能权限: 未授权",
      "INFO 检测到未授权辅助功能，打开权限助手并跳转系统设置",
      "INFO 检查辅助功能权限: 未授权",
      "DEBUG 辅助功能权限仍未授予，等待中...",
      "INFO 检查辅助功能权限: 未授权",
      "DEBUG 辅助功能权限仍未授予，等待中...",
      "INFO 检查辅助功能权限: 已授权",
      "INFO 检测到辅助功能权限已授予，重新启动监听器",
      "INFO 正在启动 X11 XInput 2 热键监听器...",
      "INFO 检查辅助功能权限: 已授权",
      "INFO 热键监听线程已启动",
  };
  const auto logged = messages();
  ASSERT_GE(logged.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + expected.size()), expected);
  // The guide window is left where it is once the permission came.
  const auto changes = shell.changes();
  EXPECT_EQ(std::count(changes.begin(), changes.end(), "hide permissions"), 0);
}

TEST_F(PermissionWatch, GuideWindowFailuresAreLoggedAndTheWatchGoesOn) {
  struct Case {
    bool window_exists;
    std::string failing_op;
    std::vector<std::string> ops;
    std::string error_line;
    bool centred;
  };
  // ops ends with the call that failed, since the steps after it are skipped. Centring comes
  // before showing, so it has happened even when "show" fails, but not when there is no window.
  const Case cases[] = {
      {false, "", {}, "ERROR 权限助手窗口显示失败: 权限助手窗口未创建", false},
      {true, "show", {"show permissions"}, "ERROR 权限助手窗口显示失败: 窗口显示失败", true},
      {true, "unminimize", {"show permissions", "unminimize permissions"}, "ERROR 权限助手窗口显示失败: 窗口显示失败", true},
  };
  for (const auto& c : cases) {
    LOGGER().clear();
    probe = std::make_shared<Probe>();
    // One refusal opens the guide, and the first poll is already granted. Reaching kLoopEnded thus
    // proves that the failed guide did not stop the watch.
    probe->trusted_answers = {false};
    FakeShell s;
    if (!c.window_exists) s.remove_window("permissions");
    if (!c.failing_op.empty()) s.fail(c.failing_op, "窗口显示失败");
    start_listener(s, environment());
    ASSERT_TRUE(wait_for_log(kLoopEnded)) << c.failing_op;
    const auto logged = messages();
    EXPECT_NE(std::find(logged.begin(), logged.end(), c.error_line), logged.end()) << c.failing_op;
    EXPECT_EQ(s.changes(), c.ops) << c.failing_op;
    EXPECT_TRUE(s.opened().empty()) << c.failing_op;
    std::lock_guard lock(probe->mutex);
    EXPECT_EQ(probe->centred.empty(), !c.centred) << c.failing_op;
  }
}

TEST_F(PermissionWatch, ShowPermissionsWindowForApp) {
  EXPECT_TRUE(show_permissions_window_for_app(shell));
  EXPECT_EQ(shell.changes(),
            (std::vector<std::string>{"show permissions", "unminimize permissions", "set_focus permissions"}));
  shell.fail("set_focus", "no focus");
  auto r = show_permissions_window_for_app(shell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no focus");
  // The set_focus failure is still in place, but a missing window is noticed first and gives its
  // own text.
  shell.remove_window("permissions");
  r = show_permissions_window_for_app(shell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "权限助手窗口未创建");
}

TEST_F(PermissionWatch, SourceFailureAnnouncesAndProbesUntilAListenOnlySourceWorks) {
  for (bool main_exists : {true, false}) {
    LOGGER().clear();
    probe = std::make_shared<Probe>();
    // The first source fails and the first probe is refused. The second probe is granted and the
    // restart creates a source, which makes two polls and two sleeps. is_trusted says yes
    // throughout, so this poll has to rely on probe_listen_only instead.
    probe->source_results = {false};
    probe->probe_answers = {false};
    FakeShell s;
    // Without the main window no event goes out, yet the log must be the same line for line: the
    // polling does not depend on the announcement.
    if (!main_exists) s.remove_window("main");
    start_listener(s, environment());
    ASSERT_TRUE(wait_for_log(kLoopEnded));
    const std::vector<std::string> expected = {
        "INFO 正在启动 X11 XInput 2 热键监听器...",
        "INFO 检查辅助功能权限: 已授权",
        "INFO 热键监听线程已启动",
        "DEBUG 正在创建 X11 XInput 2 监听器...",
        "ERROR X11 XInput 2 监听器创建失败: ()",
        "ERROR 这通常表示应用没有辅助功能权限",
        "INFO 启动权限检测轮询（每3秒检查一次）...",
        "DEBUG 辅助功能权限仍未授予，继续等待...",
        "INFO 检测到辅助功能权限已授予！正在重新启动监听器...",
        "INFO 正在启动 X11 XInput 2 热键监听器...",
        "INFO 检查辅助功能权限: 已授权",
        "INFO 热键监听线程已启动",
        "DEBUG 正在创建 X11 XInput 2 监听器...",
        "INFO X11 XInput 2 监听器创建成功！热键监听已就绪",
    };
    const auto logged = messages();
    ASSERT_GE(logged.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + expected.size()), expected);
    const auto events = s.events();
    if (main_exists) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_FALSE(events[0].target);  // to every window
      EXPECT_EQ(events[0].name, "accessibility-permission-needed");
      EXPECT_TRUE(events[0].payload.is_null());
    } else {
      EXPECT_TRUE(events.empty());
    }
    std::lock_guard lock(probe->mutex);
    EXPECT_EQ(probe->sleeps, (std::vector<std::chrono::milliseconds>(2, 3000ms)));
  }
}

TEST_F(PermissionWatch, AFailedEmitIsDropped) {
  // No probe answers are scripted, so the first probe is granted and the listener restarts
  // although the event could not be sent.
  probe->source_results = {false};
  shell.fail("emit", "no windows");
  start_listener(shell, environment());
  EXPECT_TRUE(wait_for_log(kLoopEnded));
  EXPECT_TRUE(wait_for_log("INFO 检测到辅助功能权限已授予！正在重新启动监听器..."));
}

TEST_F(PermissionWatch, EachCheckLogsItsLine) {
  auto env = environment();
  // Set after environment() was called and still effective, because the closures read the shared
  // Probe at each call.
  probe->trusted_answers = {false, true};
  EXPECT_FALSE(check_accessibility_permission(*env));
  EXPECT_TRUE(check_accessibility_permission(*env));
  EXPECT_EQ(messages(), (std::vector<std::string>{"INFO 检查辅助功能权限: 未授权", "INFO 检查辅助功能权限: 已授权"}));
}

TEST_F(PermissionWatch, GestureTasksNeverHoldUpTheCallback) {
  // A double-copy task that blocks until the test lets it go: the listener keeps handling events.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared with the handler, because the blocked task may still be using the gate when the test
  // body returns.
  auto gate = std::make_shared<Gate>();
  // The environment comes back as a pointer to const. The object itself was created non-const, so
  // casting that away to swap one handler is allowed, as long as it happens before the listener
  // starts.
  auto env = std::const_pointer_cast<ListenerEnvironment>(environment());
  env->summoning.handle_double_copy = [gate](shell::Shell&) {
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->open; });
  };
  probe->scripts = {{flags_changed(kFlagCommand), key_down(kKeyC), key_down(kKeyC), flags_changed(kFlagOption),
                     key_down(kKeySpace)}};
  start_listener(shell, env);
  // The gate is still closed here. Had the callback run the handler itself, the source's run()
  // could not have returned and this line would never be logged.
  ASSERT_TRUE(wait_for_log(kLoopEnded));
  {
    std::unique_lock lock(probe->mutex);
    EXPECT_TRUE(probe->changed.wait_for(lock, kWait, [&] { return probe->option_spaces == 1; }));
  }
  {
    std::lock_guard lock(gate->mutex);
    // Set under the gate's mutex, so the waiting task cannot miss the change between testing the
    // condition and going to sleep.
    gate->open = true;
  }
  gate->cv.notify_all();
}

// A thread that cannot be created stops the thread that asked for it: at the start-up (main thread) that is
// the end of the program; a poll or listener thread just ends, and nothing else starts.
TEST_F(PermissionWatch, AThreadThatCannotBeCreatedStopsItsCaller) {
  auto no_threads = [this] {
    // A copy of the usual environment in which every request for a thread is refused; it still
    // shares the fixture's Probe.
    auto env = std::make_shared<ListenerEnvironment>(*environment());
    env->spawn = [](std::function<void()>) { return false; };
    return EnvironmentPtr(env);
  };
  // This style runs the test binary anew for the death test instead of only forking, which matters
  // in a process that has had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // run_on_main makes the call count as coming from the main thread, where the refused thread ends
  // the process with code 101.
  EXPECT_EXIT(shell.run_on_main([&] { start_listener(shell, no_threads()); }), ::testing::ExitedWithCode(101),
              "failed to spawn thread");

  // From a poll thread: the line on standard error, and the caller returns.
  auto env = no_threads();
  ::testing::internal::CaptureStderr();
  start_listener(shell, env);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to spawn thread\n");

  // The listener's failure path cannot start its probe poll.
  probe->source_results = {false};
  ::testing::internal::CaptureStderr();
  // Called directly on the test's thread, so everything it does is finished when it returns. The
  // source fails, the poll is announced in the log, and its thread is refused.
  run_listener_thread(shell, env);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to spawn thread\n");
  EXPECT_TRUE(wait_for_log("INFO 启动权限检测轮询（每3秒检查一次）..."));
  std::lock_guard lock(probe->mutex);
  // The poll never began, so it never slept.
  EXPECT_TRUE(probe->sleeps.empty());
}
