#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include "services/logger.hpp"

namespace tervia::shell::gtk {
namespace {

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // Posted work never takes the main loop down, and never fails unseen.
  try {
    (*fn)();
  } catch (const std::exception& e) {
    LOGGER().log("ERROR", std::string("主线程任务异常: ") + e.what());
  } catch (...) {
    LOGGER().log("ERROR", "主线程任务异常: 未知异常");
  }
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_main(std::function<void()> fn) {
  // Same priority for every post: GLib dispatches equal-priority idles in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

std::string main_thread_timeout(std::chrono::milliseconds waited) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  std::string text = "the main thread did not answer within " +
                     (seconds > 0 ? std::to_string(seconds) + " s" : std::to_string(waited.count()) + " ms");
  LOGGER().log("ERROR", "主线程调用超时: " + text);
  return text;
}

}  // namespace tervia::shell::gtk
