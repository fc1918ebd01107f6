/*
 * Starts a program asynchronously on GLib's main loop and reports only whether the start worked.
 */
#include "shell/gtk/opener.hpp"

#include <glib.h>

namespace tervia::shell::gtk {

Status spawn_opener(const std::string& tool, const std::vector<std::string>& args) {
  if (args.empty()) return unexpected(std::string("nothing to open"));
  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back(tool);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into `copies`, which is complete by now; growing it later could leave them
  // dangling.
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDIN_FROM_DEV_NULL);
  // An opener that cannot be found or executed fails here, so the caller reports it instead of success.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid, &error)) {
    std::string text = error && error->message ? error->message : "spawn failed";
    g_clear_error(&error);
    return unexpected(text);
  }
  // G_SPAWN_DO_NOT_REAP_CHILD leaves reaping to this watch; without it the exited child would stay
  // a zombie. The watch fires only while the default main context is iterated.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

}  // namespace tervia::shell::gtk
