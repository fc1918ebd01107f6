#pragma once
// The real shell: GTK 3 windows with WebKitGTK 4.1 web views, our page scheme, the command channel,
// tray, clipboard, monitors, single instance and the process service. Core code includes only this
// factory; GTK and WebKit headers stay inside src/shell/gtk.
#include <memory>

#include "shell/app_config.hpp"
#include "shell/shell.hpp"

namespace tervia::shell {

// Must be called on the thread that will run the event loop (the process's main thread).
std::unique_ptr<Shell> make_gtk_shell(const AppContext& context);

}  // namespace tervia::shell
