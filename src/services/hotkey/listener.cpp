/*
 * Runs one listener thread from start to end: it sets up a fresh detector context, creates and
 * enables the key source, and feeds events to handle_key_event until the source ends. Detected
 * gestures leave the thread as tasks on the shared runtime. When no source can be created, a
 * polling thread takes over and this one finishes. While the source runs, other threads reach it
 * through summon_key_grab, which has to be detached before the source is destroyed.
 */
#include "services/hotkey/listener.hpp"

#include <cstdio>
#include <exception>
#include <mutex>

#include "services/hotkey/key_handler.hpp"
#include "services/hotkey/permission_watch.hpp"
#include "services/hotkey/summon_key_grab.hpp"
#include "services/logger.hpp"
#include "shell/shell.hpp"
#include "utils/stack_thread.hpp"
#include "utils/thread_start.hpp"
#include "utils/worker_pool.hpp"

namespace tervia::hotkey {

namespace {

// The watch's own spawn: a detached thread whose body never fails outward.
bool spawn_detached(std::function<void()> body) {
  auto started = start_thread("热键后台线程", [body = std::move(body)] {
    try {
      body();
    } catch (...) {
      LOGGER().log("ERROR", "热键后台线程异常结束");
    }
  });
  if (!started) return false;
  started->detach();
  return true;
}

}  // namespace

void start_watch_thread(shell::Shell& app, const ListenerEnvironment& env, std::function<void()> body) {
  const bool started = env.spawn ? env.spawn(std::move(body)) : spawn_detached(std::move(body));
  if (started) return;
  if (app.on_main_thread()) die("failed to spawn thread", 101);
  std::fputs("failed to spawn thread\n", stderr);
}

namespace {

// The source could not be created: announce it and wait for a listen-only source in another thread.
void take_failure_path(shell::Shell& app, const EnvironmentPtr& env) {
  LOGGER().log("ERROR", "X11 XInput 2 监听器创建失败: ()");
  LOGGER().log("ERROR", "这通常表示应用没有辅助功能权限");
  if (app.window_exists("main")) (void)app.emit("accessibility-permission-needed", nullptr);
  LOGGER().log("INFO", "启动权限检测轮询（每3秒检查一次）...");
  // The thread shares ownership of `env` but only refers to `app`, so the shell must outlive it.
  start_watch_thread(app, *env, [&app, env] { poll_event_tap_access(app, env); });
}

}  // namespace

void run_listener_thread(shell::Shell& app, EnvironmentPtr env) {
  LOGGER().log("INFO", "热键监听线程已启动");

  // Fresh detector state and counter for every listener thread.
  KeyCallbackContext context;
  if (env->now) context.now = env->now;
  shell::Shell* handle = &app;
  // The gesture tasks run on the shared runtime; the callback never waits for them.
  context.start_double_copy = [handle, env] {
    // Tested first because calling an empty std::function throws; without a handler the gesture is
    // detected and logged but starts no task.
    if (env->summoning.handle_double_copy)
      (void)async_runtime().submit([handle, env] { env->summoning.handle_double_copy(*handle); });
  };
  context.start_option_space = [handle, env] {
    if (env->summoning.handle_option_space)
      (void)async_runtime().submit([handle, env] { env->summoning.handle_option_space(*handle); });
  };

  LOGGER().log("DEBUG", "正在创建 X11 XInput 2 监听器...");
  // A missing factory is treated as a failed one, with an empty error text.
  auto source = env->create_key_source ? env->create_key_source()
                                       : Expected<std::unique_ptr<KeySource>, std::string>(unexpected(std::string()));
  // A successful result holding a null pointer also counts as failure, so the code below can
  // dereference the source.
  if (!source || !*source) {
    take_failure_path(app, env);
    return;
  }

  LOGGER().log("INFO", "X11 XInput 2 监听器创建成功！热键监听已就绪");
  LOGGER().log("DEBUG", "正在准备 X11 事件循环...");
  LOGGER().log("DEBUG", "正在独占 Alt+Space...");
  (*source)->enable();
  KeySource* active = source->get();
  // The raw pointer is good for as long as `source` owns the object, which is until this function
  // returns.
  context.holds_option_space = [active] { return active->holds_summon_key(); };
  summon_key_grab().attach([active] { return active->holds_summon_key(); },
                           [active] { active->retry_summon_key(); });
  // Asked after enable(), where the source starts intercepting keys. An empty announcement
  // function skips the block, so the once flag is not used up for nothing.
  if (!active->holds_summon_key() && env->summoning.announce_summon_key_taken) {
    static std::once_flag announced;  // once per run of the program
    std::call_once(announced, [handle, env] {
      (void)async_runtime().submit([handle, env] { env->summoning.announce_summon_key_taken(*handle); });
    });
  }
  LOGGER().log("INFO", "热键监听器已启动并运行中，等待键盘事件...");

  // Blocks until the source ends. Events are delivered on this thread during the call, so the
  // callback can refer to the local `context`.
  active->run([&context](const KeyEvent& event) {
    try {
      return handle_key_event(context, event);
    } catch (...) {
      return event;  // the callback never fails outward
    }
  });
  // The attached lambdas hold the raw pointer, so they go before `source` does. Detaching takes
  // the mutex that held() and retry() hold during their calls, and so waits for one in progress.
  summon_key_grab().detach();

  LOGGER().log("ERROR", "X11 事件循环已退出！热键监听可能已停止工作");
}

}  // namespace tervia::hotkey
