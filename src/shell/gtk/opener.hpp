#pragma once
// The system opener (xdg-open) as the shell runs it for links, privacy panes and the application folder.
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tervia::shell::gtk {

inline constexpr const char* kSystemOpener = "xdg-open";

// Starts `tool` (looked up on PATH) with `args` as its argument vector, never through a shell, with
// standard input from /dev/null. Fails with the system's text when the tool cannot be started; how it
// exits is not reported. The child is reaped by the main loop; nobody waits for it.
Status spawn_opener(const std::string& tool, const std::vector<std::string>& args);

}  // namespace tervia::shell::gtk
