// The real program (its wiring, core start-up, keyboard listener, tray and commands on the GTK shell) with a
// control pipe, so end-to-end scripts can do what a page or the tray would. Each line written to the pipe
// named by $TERVIA_DRIVER_CONTROL is one request:
//   <id> call <window label> <command> <JSON arguments>   dispatched as if the page in that window sent it
//   <id> tray <item id>                                    a click on that tray menu item
//   <id> hold <window label>                               from now on that window's page cannot size it (its
//                                                          size requests are refused), so a script's sizes stay
//   <id> eval <window label> <JavaScript expression>       the expression's value in that window's page, as JSON
//   <id> box <window label> <CSS selector>                 where a click on the element the selector names lands:
//                                                          {"x","y"} (its centre on the screen, in X pixels) and
//                                                          its size; an error ("missing", "hidden", "disabled",
//                                                          "moving", "covered") while it cannot take a click
//   <id> place <window label> <CSS selector>               the same for an element that may be disabled (a click
//                                                          there must reach nothing)
// Answers go to standard output as "[driver] reply <id> ok|error <JSON>"; every dispatched call, the pages'
// own included, is listed as "[driver] call <window label> <command>" (size requests with their arguments).
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "lib.hpp"
#include "services/desktop/tray.hpp"
#include "services/logger.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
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

// Whether the element can take a click now, read in the page: there and drawn, enabled, neither it nor a box
// around it in an animation (a dialog fading in moves its buttons), and the topmost element at its centre.
// An element outside the view is scrolled to first. Answers its box in CSS pixels, or why not. For a place
// alone (`clickable` false), a disabled element counts too, and what lies on top of it is not asked.
constexpr const char* kBoxScript = R"((function (selector, clickable) {
  const e = document.querySelector(selector);
  if (!e) return 'missing';
  if (clickable && (e.disabled || e.getAttribute('aria-disabled') === 'true' || e.closest('[inert]'))) return 'disabled';
  for (let n = e; n; n = n.parentElement)
    if (n.getAnimations().some((a) => a.playState === 'running')) return 'moving';
  let r = e.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return 'hidden';
  const centre = () => [r.left + r.width / 2, r.top + r.height / 2];
  let [x, y] = centre();
  if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) {
    e.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
    r = e.getBoundingClientRect();
    [x, y] = centre();
  }
  const hit = document.elementFromPoint(x, y);
  if (clickable && (!hit || !(hit === e || e.contains(hit)))) return 'covered';
  return { x, y, width: r.width, height: r.height };
}))";

struct PageScript {
  shell::gtk::GtkShell* shell;
  std::string id;
  std::string label;
  bool box;  // answer a click point (kBoxScript) rather than the plain value
};

enum class Script { Value, Clickable, Place };

std::string json_text(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  std::string out = text ? text : "null";
  g_free(text);
  return out;
}

// The page's CSS pixels at (x, y) of its view, on the screen (X pixels).
std::pair<long, long> on_screen(shell::gtk::Window& win, double x, double y) {
  GtkWidget* view = GTK_WIDGET(win.view);
  GtkWidget* top = gtk_widget_get_toplevel(view);
  int vx = 0, vy = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(view, top, 0, 0, &vx, &vy);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  const double zoom = webkit_web_view_get_zoom_level(win.view);
  const int scale = gtk_widget_get_scale_factor(view);
  return {std::lround((ox + vx + x * zoom) * scale), std::lround((oy + vy + y * zoom) * scale)};
}

void page_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageScript> request(static_cast<PageScript*>(data));
  const std::string prefix = "reply " + request->id + " ";
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    print_line(prefix + "error " + dump_json(ojson(error ? error->message : "no value")));
    if (error) g_error_free(error);
    return;
  }
  if (!request->box) {
    print_line(prefix + "ok " + json_text(value));
  } else if (jsc_value_is_string(value)) {
    print_line(prefix + "error " + json_text(value));
  } else if (auto* win = request->shell->find(request->label)) {
    auto number = [&](const char* name) {
      JSCValue* field = jsc_value_object_get_property(value, name);
      const double n = jsc_value_to_double(field);
      g_object_unref(field);
      return n;
    };
    const auto [x, y] = on_screen(*win, number("x"), number("y"));
    print_line(prefix + "ok {\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
               ",\"width\":" + std::to_string(std::lround(number("width"))) +
               ",\"height\":" + std::to_string(std::lround(number("height"))) + "}");
  } else {
    print_line(prefix + "error \"no window\"");
  }
  g_object_unref(value);
}

// Runs a script in the page of window `label` (main thread); page_script_done answers.
void run_page_script(shell::Shell& shell, const std::string& id, const std::string& label, const std::string& text,
                     Script kind) {
  auto* gtk_shell = dynamic_cast<shell::gtk::GtkShell*>(&shell);
  shell::gtk::Window* win = gtk_shell ? gtk_shell->find(label) : nullptr;
  if (!win || !win->view) {
    print_line("reply " + id + " error \"no window\"");
    return;
  }
  const bool box = kind != Script::Value;
  const std::string script =
      box ? std::string(kBoxScript) + "(" + dump_json(ojson(text)) + (kind == Script::Clickable ? ", true)" : ", false)")
          : "(" + text + ")";
  webkit_web_view_evaluate_javascript(win->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, page_script_done,
                                      new PageScript{gtk_shell, id, label, box});
}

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
  } else if (verb == "hold") {
    std::string label;
    in >> label;
    {
      std::lock_guard lock(held_mutex);
      held_windows.insert(label);
    }
    print_line("reply " + id + " ok null");
  } else if (verb == "eval" || verb == "box" || verb == "place") {
    std::string label, text;
    in >> label;
    std::getline(in >> std::ws, text);
    const Script kind = verb == "eval" ? Script::Value : verb == "box" ? Script::Clickable : Script::Place;
    shell.post_to_main([&shell, id, label, text, kind] { run_page_script(shell, id, label, text, kind); });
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
