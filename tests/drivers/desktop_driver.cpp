// The real program (its wiring, core start-up, keyboard listener, tray and commands on the GTK shell) with a
// control pipe, so end-to-end scripts can do what a page or the tray would. Each line written to the pipe
// named by $TERVIA_DRIVER_CONTROL is one request:
//   <id> call <window label> <command> <JSON arguments>   dispatched as if the page in that window sent it
//   <id> tray <item id>                                    a click on that tray menu item
//   <id> restart                                           the restart a page asks for after an update is
//                                                          installed (the same process starts its image anew)
//   <id> hold <window label>                               from now on that window's page cannot size it (its
//                                                          size requests are refused), so a script's sizes stay
//   <id> eval|box|place <window label> <text>             a page request (drivers/page_probe.hpp)
// Answers go to standard output as "[driver] reply <id> ok|error <JSON>"; every dispatched call, the pages'
// own included, is listed as "[driver] call <window label> <command>" (size requests with their arguments).
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "drivers/page_probe.hpp"
#include "lib.hpp"
#include "services/desktop/tray.hpp"
#include "services/logger.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "utils/stack_thread.hpp"
#include "utils/thread_start.hpp"

using namespace tervia;

namespace {

std::mutex print_mutex;

std::mutex held_mutex;
std::set<std::string> held_windows;

bool is_held(const std::string& label) {
  std::lock_guard lock(held_mutex);
  return held_windows.contains(label);
}

void print_line(const std::string& line) {
  std::lock_guard lock(print_mutex);
  const std::string out = "[driver] " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

class PrintingResponder final : public shell::Responder {
 public:
  explicit PrintingResponder(std::string id) : id_(std::move(id)) {}
  void resolve(const ojson& value) override { answer("ok", value); }
  void reject(const ojson& error) override { answer("error", error); }

 private:
  void answer(const char* kind, const ojson& value) {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    print_line("reply " + id_ + " " + kind + " " + dump_json(value));
  }
  std::string id_;
  std::mutex mutex_;
  bool answered_ = false;
};

void handle_request(shell::Shell& shell, const shell::Hooks& hooks, const std::string& line) {
  std::istringstream in(line);
  std::string id, verb;
  in >> id >> verb;
  if (verb == "call") {
    shell::CommandCall call;
    in >> call.window_label >> call.name;
    std::getline(in >> std::ws, call.args_json);
    if (call.args_json.empty()) call.args_json = "{}";
    call.responder = std::make_shared<PrintingResponder>(id);
    auto responder = call.responder;
    shell.post_to_main([&shell, &hooks, call = std::move(call), responder]() mutable {
      if (!hooks.dispatch(shell, std::move(call))) responder->reject(ojson("unknown command"));
    });
  } else if (verb == "tray") {
    std::string item;
    in >> item;
    shell.post_to_main([&shell, item, id] {
      print_line("reply " + id + " ok null");
      handle_tray_menu_event(shell, item);
    });
  } else if (verb == "restart") {
    shell.post_to_main([&shell, id] {
      print_line("reply " + id + " ok null");
      shell.restart();
    });
  } else if (verb == "hold") {
    std::string label;
    in >> label;
    {
      std::lock_guard lock(held_mutex);
      held_windows.insert(label);
    }
    print_line("reply " + id + " ok null");
  } else if (testing::is_page_verb(verb)) {
    std::string label, text;
    in >> label;
    std::getline(in >> std::ws, text);
    shell.post_to_main([&shell, id, verb, label, text] {
      testing::run_page_request(shell, verb, label, text,
                                [id](std::string_view kind, const std::string& json) {
                                  print_line("reply " + id + " " + std::string(kind) + " " + json);
                                });
    });
  } else {
    print_line("reply " + id + " error \"unknown request\"");
  }
}

// Reads requests for the life of the process; a writer closing the pipe just ends one batch.
void serve_control_pipe(shell::Shell& shell, const shell::Hooks& hooks, std::string path) {
  for (;;) {
    std::ifstream pipe(path);
    if (!pipe) {
      print_line("cannot open the control pipe " + path);
      return;
    }
    std::string line;
    while (std::getline(pipe, line))
      if (!line.empty()) handle_request(shell, hooks, line);
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  LOGGER().log("INFO", "应用启动中...");
  auto pages = std::make_shared<const shell::PageFileStore>(shell::stored_page_files());
  std::optional<shell::AppContext> context;
  auto built = run_on_stack_thread(8 * 1024 * 1024, [&] {
    auto ctx = shell::build_app_context(pages);
    if (!ctx) throw std::runtime_error(ctx.error());
    context = std::move(*ctx);
  });
  if (!built) die("application context: " + built.error().text, 101);

  auto shell = shell::make_gtk_shell(*context);
  shell::Hooks hooks = make_hooks({});
  // The listed calls, then the program's own dispatcher.
  auto dispatch = hooks.dispatch;
  hooks.dispatch = [dispatch](shell::Shell& s, shell::CommandCall call) {
    // Size requests carry their height, so scripts can hold the window against what its page measured.
    print_line("call " + call.window_label + " " + call.name +
               (call.name == "resize_adaptive_window" ? " " + call.args_json : std::string()));
    return dispatch(s, std::move(call));
  };
  // The requests go through the same hooks the shell runs with, but for the hold on the pages' size requests.
  auto served = std::make_shared<const shell::Hooks>(hooks);
  hooks.dispatch = [listed = hooks.dispatch](shell::Shell& s, shell::CommandCall call) {
    if ((call.name == "resize_adaptive_window" || call.name == "resize_main_window") && is_held(call.window_label)) {
      print_line("held " + call.window_label + " " + call.name + " " + call.args_json);
      call.responder->reject(ojson("held by the test"));
      return true;
    }
    return listed(s, std::move(call));
  };
  if (const char* path = std::getenv("TERVIA_DRIVER_CONTROL"); path && *path) {
    auto control = start_thread("驱动控制管道",
                                [&shell = *shell, served, p = std::string(path)] { serve_control_pipe(shell, *served, p); });
    if (!control) die("desktop driver: no control thread: " + control.error(), 101);
    control->detach();
  }
  const int code = shell->run(std::move(hooks));
  std::fflush(stdout);
  _exit(code);
}
