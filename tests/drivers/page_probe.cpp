#include "drivers/page_probe.hpp"

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "shell/gtk/gtk_shell_impl.hpp"
#include "utils/json.hpp"

namespace tervia::testing {
namespace {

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
  std::string label;
  bool box;  // answer a click point (kBoxScript) rather than the plain value
  PageAnswer answer;
};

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
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    request->answer("error", dump_json(ojson(error ? error->message : "no value")));
    if (error) g_error_free(error);
    return;
  }
  if (!request->box) {
    request->answer("ok", json_text(value));
  } else if (jsc_value_is_string(value)) {
    request->answer("error", json_text(value));
  } else if (auto* win = request->shell->find(request->label)) {
    auto number = [&](const char* name) {
      JSCValue* field = jsc_value_object_get_property(value, name);
      const double n = jsc_value_to_double(field);
      g_object_unref(field);
      return n;
    };
    const auto [x, y] = on_screen(*win, number("x"), number("y"));
    request->answer("ok", "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                              ",\"width\":" + std::to_string(std::lround(number("width"))) +
                              ",\"height\":" + std::to_string(std::lround(number("height"))) + "}");
  } else {
    request->answer("error", "\"no window\"");
  }
  g_object_unref(value);
}

}  // namespace

bool is_page_verb(std::string_view verb) { return verb == "eval" || verb == "box" || verb == "place"; }

void run_page_request(shell::Shell& shell, std::string_view verb, const std::string& label, const std::string& text,
                      PageAnswer answer) {
  auto* gtk_shell = dynamic_cast<shell::gtk::GtkShell*>(&shell);
  shell::gtk::Window* win = gtk_shell ? gtk_shell->find(label) : nullptr;
  if (!win || !win->view) {
    answer("error", "\"no window\"");
    return;
  }
  const bool box = verb != "eval";
  const std::string script = box ? std::string(kBoxScript) + "(" + dump_json(ojson(text)) +
                                       (verb == "box" ? ", true)" : ", false)")
                                 : "(" + text + ")";
  webkit_web_view_evaluate_javascript(win->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, page_script_done,
                                      new PageScript{gtk_shell, label, box, std::move(answer)});
}

void serve_page_requests(shell::Shell& shell, const std::string& path, std::function<void(const std::string&)> print) {
  for (;;) {
    std::ifstream pipe(path);  // a writer closing the pipe just ends one batch
    if (!pipe) {
      print("cannot open the control pipe " + path);
      return;
    }
    std::string line;
    while (std::getline(pipe, line)) {
      std::istringstream in(line);
      std::string id, verb, label, text;
      in >> id >> verb >> label;
      std::getline(in >> std::ws, text);
      if (!is_page_verb(verb)) {
        print("reply " + id + " error \"unknown request\"");
        continue;
      }
      shell.post_to_main([&shell, print, id, verb, label, text] {
        run_page_request(shell, verb, label, text, [print, id](std::string_view kind, const std::string& json) {
          print("reply " + id + " " + std::string(kind) + " " + json);
        });
      });
    }
  }
}

}  // namespace tervia::testing
