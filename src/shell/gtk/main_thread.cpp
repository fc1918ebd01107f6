#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <deque>

#include "services/logger.hpp"

namespace tervia::shell::gtk {
namespace {

// The posted work waits here, handed over under a mutex of our own (so the hand-over between threads is
// plain to see, race checkers included); each idle source the post adds runs the oldest entry.
struct PostedQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
};

PostedQueue& posted() {
  static auto* const queue = new PostedQueue();  // never destroyed: the process ends with _exit
  return *queue;
}

gboolean run_posted(gpointer) {
  std::function<void()> fn;
  {
    std::lock_guard lock(posted().mutex);
    if (posted().work.empty()) return G_SOURCE_REMOVE;
    fn = std::move(posted().work.front());
    posted().work.pop_front();
  }
  // Posted work never takes the main loop down, and never fails unseen.
  try {
    fn();
  } catch (const std::exception& e) {
    LOGGER().log("ERROR", std::string("主线程任务异常: ") + e.what());
  } catch (...) {
    LOGGER().log("ERROR", "主线程任务异常: 未知异常");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(posted().mutex);
    posted().work.push_back(std::move(fn));
  }
  // Same priority for every post: GLib dispatches equal-priority idles in the order they were added, and
  // every idle takes the oldest entry, so the work runs in posting order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, nullptr, nullptr);
}

std::string main_thread_timeout(std::chrono::milliseconds waited) {
  const auto ms = waited.count();
  std::string text = "the main thread did not answer within " +
                     (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  LOGGER().log("ERROR", "主线程调用超时: " + text);
  return text;
}

}  // namespace tervia::shell::gtk
