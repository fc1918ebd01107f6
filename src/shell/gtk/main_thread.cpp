#include "shell/gtk/main_thread.hpp"

#include <glib.h>

namespace tervia::shell::gtk {
namespace {

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    // Posted work never takes the main loop down.
  }
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_main(std::function<void()> fn) {
  // Same priority for every post: GLib dispatches equal-priority idles in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

}  // namespace tervia::shell::gtk
