#include "shell/gtk/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <unistd.h>
// Xlib names a type "Status" by macro; ours is the shell result type.
#undef Status

#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "services/logger.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/icon_folder.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/opener.hpp"
#include "shell/gtk/script_dialog.hpp"
#include "shell/xdg_dirs.hpp"
#include "utils/try.hpp"

namespace tervia::shell {

std::unique_ptr<Shell> make_gtk_shell(const AppContext& context) {
  return std::make_unique<gtk::GtkShell>(context);
}

}  // namespace tervia::shell

namespace tervia::shell::gtk {

std::string missing_window(std::string_view label) { return "window not found: " + std::string(label); }

namespace {

// Runs `fn` with the labelled window on the main thread; a label that names no window is an error.
template <class R, class F>
R with_window(GtkShell& shell, std::string_view label, F&& fn) {
  return call_on_main(shell.main_id(), [&]() -> R {
    Window* w = shell.find(label);
    if (!w) return unexpected(missing_window(label));
    return fn(w);
  });
}

}  // namespace

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(pixels);  // the pixbuf took its own reference
  return pixbuf;
}

bool is_our_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kPageOrigin) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

namespace {

std::string page_url(const WindowDefinition& def) { return std::string(kPageOrigin) + "/" + def.url; }

}  // namespace

void set_fixed_size_hints(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

namespace {

guint32 server_time(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}

// --- signal handlers ------------------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<Window*>(data);
  win->shell->window_event(*win, WindowEventKind::CloseRequested);
  return TRUE;  // the window is kept (hidden by the handler's answer), never destroyed
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<Window*>(data);
  win->shell->window_event(*win, WindowEventKind::Focused);
  win->shell->emit_from(win, "tervia://focus", nullptr, nullptr);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<Window*>(data);
  // A keyboard grab (Alt+Space's own, for one) leaves the X focus where it was: no focus was lost.
  if (holds_x_input_focus(*win)) return FALSE;
  // A hidden window has no focus left to lose: the focus-out of its own hiding can reach the toolkit after a
  // later show, and would then count against the window shown anew.
  if (!gtk_widget_get_visible(win->widget)) return FALSE;
  win->shell->window_event(*win, WindowEventKind::Unfocused);
  win->shell->emit_from(win, "tervia://blur", nullptr, nullptr);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* win = static_cast<Window*>(data);
  const bool moved = e->x != win->x || e->y != win->y;
  const bool resized = e->width != win->width || e->height != win->height;
  win->x = e->x;
  win->y = e->y;
  win->width = e->width;
  win->height = e->height;
  const int s = win->scale;
  if (moved) {
    win->shell->window_event(*win, WindowEventKind::Moved);
    win->shell->emit_from(win, "tervia://moved", ojson{{"x", e->x * s}, {"y", e->y * s}}, win);
  }
  if (resized) {
    win->shell->window_event(*win, WindowEventKind::Resized);
    win->shell->emit_from(win, "tervia://resized", ojson{{"width", e->width * s}, {"height", e->height * s}}, win);
  }
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* win = static_cast<Window*>(data);
  win->scale = gtk_widget_get_scale_factor(win->widget);
  win->shell->window_event(*win, WindowEventKind::ScaleChanged);
  gint w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(win->widget), &w, &h);
  win->shell->emit_from(win, "tervia://scale-changed",
                        ojson{{"scaleFactor", static_cast<double>(win->scale)},
                              {"size", ojson{{"width", w * win->scale}, {"height", h * win->scale}}}},
                        win);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* win = static_cast<Window*>(data);
  win->has_press = true;
  win->press_button = e->button;
  win->press_x_root = static_cast<gint>(e->x_root);
  win->press_y_root = static_cast<gint>(e->y_root);
  win->press_time = e->time;
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Pages stay on our own scheme: other addresses (dropped files included) never load in a window;
      // links leave through the opener.
      if (is_our_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners; the one it replaces takes no more events from its start.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
    auto* win = static_cast<Window*>(data);
    win->shell->forget_listeners(*win);
  }
}

// Shown in place of a page whose web process kept ending: no script, nothing from outside.
constexpr const char* kPageFailedHtml =
    "<!doctype html><meta charset=\"utf-8\"><meta name=\"color-scheme\" content=\"light dark\">"
    "<body style=\"font:14px sans-serif;margin:0;padding:24px;min-height:100vh;box-sizing:border-box;"
    "background:Canvas;color:CanvasText\">"
    "<p>页面反复异常退出，已停止重新加载。请重新启动应用。</p>"
    "<p>The page kept crashing and is no longer reloaded. Please restart the app.</p></body>";

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* win = static_cast<Window*>(data);
  if (!win->page_requested) return;  // no page of this window was loaded yet
  const bool spent_before = win->reloads.spent();
  // Nothing listens in an ended process: events wait for the reloaded page.
  win->shell->forget_listeners(*win);
  LOGGER().log("ERROR", "页面进程已终止 window=" + win->def.label + " reason=" + std::to_string(static_cast<int>(reason)));
  if (win->reloads.allow_reload(std::chrono::steady_clock::now())) {
    win->shell->reload_after_crash(*win);
    return;
  }
  if (spent_before) return;  // the failure is already shown
  LOGGER().log("ERROR", "页面进程一分钟内反复终止，已停止重新加载 window=" + win->def.label);
  webkit_web_view_load_alternate_html(view, kPageFailedHtml, page_url(win->def).c_str(), nullptr);
}

void on_content_shown(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* win = static_cast<Window*>(data);
  win->shell->page_content_shown(*win);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* win = static_cast<Window*>(data);
  win->shell->handle_message(*win, value, reply);
  return TRUE;
}

}  // namespace

// --- lifecycle ------------------------------------------------------------------------------------

GtkShell::GtkShell(const AppContext& context)
    : ctx_(context),
      updater_(std::make_shared<updater::Updater>(updater::updater_config(ctx_.config.updater, ctx_.package.version))),
      csp_(context.config.csp_text()),
      main_id_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() = default;

int GtkShell::run(Hooks hooks) {
  hooks_ = std::move(hooks);
  // Placement, keep-above and the key listener need X11: in a Wayland session the program runs on XWayland.
  gdk_set_allowed_backends("x11");
  app_ = gtk_application_new(ctx_.config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    // Without a session bus there is no single-instance hand-over; run on our own.
    LOGGER().log("ERROR", std::string("单实例注册失败: ") + (error ? error->message : "unknown"));
    g_clear_error(&error);
    g_object_unref(app_);
    app_ = gtk_application_new(ctx_.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  }
  g_signal_connect_swapped(app_, "activate", G_CALLBACK(+[](GtkShell* self) { self->on_activate(); }), this);

  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](GtkShell* self) { self->exit(0); }), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  g_object_unref(quit);

  // A session's logout (SIGTERM) or Ctrl+C (SIGINT) quits as the tray's Quit does.
  for (int signum : {SIGTERM, SIGINT})
    g_unix_signal_add(signum, +[](gpointer self) -> gboolean { static_cast<GtkShell*>(self)->exit(0); }, this);

  // argv is not handed over: a later launch's arguments are never used.
  int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  if (!icon_base_.empty()) remove_own_icon_folder(icon_base_);
  return status;
}

void GtkShell::on_activate() {
  if (activated_) {
    if (hooks_.second_instance) hooks_.second_instance(*this);
    return;
  }
  activated_ = true;
  g_application_hold(G_APPLICATION(app_));
  const char* quit_accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app_, "app.quit", quit_accels);
  create_windows();
  if (hooks_.setup) {
    Status status = hooks_.setup(*this);
    if (!status) {
      std::fflush(stdout);
      std::cerr << "Failed to setup app: " << status.error() << std::endl;
      _exit(1);
    }
  }
  if (hooks_.run_event) hooks_.run_event(*this, RunEventKind::Ready);
}

void GtkShell::create_windows() {
  GdkPixbuf* icon = icon_pixbuf(ctx_.default_icon);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  auto data_dir = app_data_dir();
  // The web view store would create the data folder with the default mode before the database does; the
  // history kept there is personal, so the folder is made private here. A failure is left to the database's
  // own start-up check, which reports it.
  if (data_dir) g_mkdir_with_parents(data_dir->c_str(), 0700);
  std::string base = data_dir ? (data_dir->string() + "/webview") : std::string();
  std::string cache = (user_cache_dir() / ctx_.config.identifier / "webview").string();
  // One persistent store for all six pages: local storage is shared and survives restarts.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.empty() ? nullptr : base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(web_context_);

  settings_ = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings_, TRUE);
  // The pages are small and mostly static: painting them without the GL compositor saves the GL set-up at
  // start and tens of megabytes per web process (most desktops here render GL in software anyway).
  webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings_, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
#endif

  WebKitWebView* first = nullptr;
  for (const auto& def : ctx_.config.windows) {
    if (!def.create) continue;
    create_window(def, first);
    if (first) continue;
    first = windows_.back()->view;
    // The first page starts loading before the other windows are made.
    load_page(*windows_.front());
  }
}

void GtkShell::create_window(const WindowDefinition& def, WebKitWebView* related) {
  auto win = std::make_unique<Window>();
  win->def = def;
  win->shell = this;
  Window* w = win.get();

  w->content = webkit_user_content_manager_new();
  std::string label_json = dump_json(ojson(def.label));
  WebKitUserScript* bridge = webkit_user_script_new(bridge_script(label_json).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, bridge);
  webkit_user_script_unref(bridge);
  std::string opener = std::string(opener_click_script()) + std::string(empty_copy_guard_script());
  WebKitUserScript* click = webkit_user_script_new(opener.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, click);
  webkit_user_script_unref(click);
  // The message handler lives in the bridge's own script world, reached only by the relay in the top frame.
  const std::string world(kBridgeWorld);
  const std::string relay_source(relay_script());
  WebKitUserScript* relay = webkit_user_script_new_for_world(relay_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, relay);
  webkit_user_script_unref(relay);
  const std::string watch_source(content_watch_script());
  WebKitUserScript* watch = webkit_user_script_new_for_world(watch_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, watch);
  webkit_user_script_unref(watch);
  const std::string shown(kContentShownHandlerName);
  webkit_user_content_manager_register_script_message_handler_in_world(w->content, shown.c_str(), world.c_str());
  g_signal_connect(w->content, ("script-message-received::" + shown).c_str(), G_CALLBACK(on_content_shown), w);
  std::string handler(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler.c_str(), world.c_str());
  g_signal_connect(w->content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message), w);

  w->view = make_view(*w, related);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->widget = window;
  gtk_application_add_window(app_, GTK_WINDOW(window));
  gtk_window_set_title(GTK_WINDOW(window), def.title.c_str());
  // Fixed-size windows stay resizable for GTK and are held by equal minimum and maximum hints instead:
  // GTK sizes a non-resizable window from its child's natural size, which a web view takes from its
  // page, so such a window could grow but never shrink again.
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window), def.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), def.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), def.focus);
  gtk_window_set_deletable(GTK_WINDOW(window), def.closable);
  const int width = static_cast<int>(std::lround(def.width));
  const int height = static_cast<int>(std::lround(def.height));
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  if (!def.resizable) set_fixed_size_hints(GTK_WINDOW(window), width, height);
  if (def.resizable && (def.min_width || def.min_height)) {
    GdkGeometry hints{};
    hints.min_width = def.min_width ? static_cast<int>(*def.min_width) : 0;
    hints.min_height = def.min_height ? static_cast<int>(*def.min_height) : 0;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
    follow_compositing(*w);
  }
  keep_above_while_focused(*w);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), w);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale), w);

  // Realized but hidden: hidden windows can be placed and queried.
  gtk_widget_realize(window);
  w->scale = gtk_widget_get_scale_factor(window);
  if (GdkWindow* gdk = gtk_widget_get_window(window)) {
    int removed = 0;
    if (!def.minimizable) removed |= GDK_FUNC_MINIMIZE;
    if (!def.maximizable) removed |= GDK_FUNC_MAXIMIZE;
    if (!def.resizable) removed |= GDK_FUNC_RESIZE;
    if (!def.closable) removed |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
  }
  windows_.push_back(std::move(win));
}

WebKitWebView* GtkShell::make_view(Window& w, WebKitWebView* related) {
  // Related views share one web process (a view is related only when it is made).
  GObject* view = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  w.content, "settings", settings_, nullptr))
                          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                  "user-content-manager", w.content, "settings", settings_, nullptr));
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &w);
  return WEBKIT_WEB_VIEW(view);
}

void GtkShell::replace_view(Window& w, WebKitWebView* related) {
  WebKitWebView* old = w.view;
  GdkRGBA background{};
  webkit_web_view_get_background_color(old, &background);
  g_signal_handlers_disconnect_by_data(old, &w);
  w.view = make_view(w, related);
  webkit_web_view_set_background_color(w.view, &background);
  // The window held the old view's only reference.
  gtk_container_remove(GTK_CONTAINER(w.widget), GTK_WIDGET(old));
  gtk_container_add(GTK_CONTAINER(w.widget), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
}

Window* GtkShell::find(std::string_view label) {
  for (auto& w : windows_) {
    if (w->def.label == label) return w.get();
  }
  return nullptr;
}

void GtkShell::window_event(Window& win, WindowEventKind kind) {
  const bool keep = hooks_.window_event ? hooks_.window_event(*this, win.def.label, kind) : false;
  if (kind == WindowEventKind::CloseRequested && keep) gtk_widget_hide(win.widget);
}

// --- windows --------------------------------------------------------------------------------------

bool GtkShell::window_exists(std::string_view label) {
  // A main thread that does not answer knows no window to the caller.
  return call_on_main_or(main_id_, [&] { return find(label) != nullptr; }, [](const std::string&) { return false; });
}

Status GtkShell::show(std::string_view label) {
  return with_window<Status>(*this, label, [&](Window* w) -> Status {
    fit_into_work_area(*w);
    // A window already up may sit on another desktop; a hidden one is mapped on the current one.
    if (gtk_widget_get_visible(w->widget)) bring_to_current_desktop(*w);
    if (!w->content_shown) {
      request_show(*w, false);
      return {};
    }
    gtk_widget_show(w->widget);
    return {};
  });
}

Status GtkShell::hide(std::string_view label) {
  return with_window<Status>(*this, label, [&](Window* w) -> Status {
    w->show_pending = w->focus_pending = false;
    gtk_widget_hide(w->widget);
    return {};
  });
}

Status GtkShell::set_focus(std::string_view label) {
  return with_window<Status>(*this, label, [&](Window* w) -> Status {
    // The newest focus request wins: a window still waiting for its page must not take the focus later
    // from the one the user was given since.
    for (auto& other : windows_)
      if (other.get() != w) other->focus_pending = false;
    // Presenting shows the window, which waits for its page's content.
    if (!w->content_shown) {
      request_show(*w, true);
      return {};
    }
    // The server time keeps focus-stealing prevention from refusing the request.
    gtk_window_present_with_time(GTK_WINDOW(w->widget), server_time(w->widget));
    return {};
  });
}

Status GtkShell::unminimize(std::string_view label) {
  return with_window<Status>(*this, label, [&](Window* w) -> Status {
    gtk_window_deiconify(GTK_WINDOW(w->widget));
    return {};
  });
}

Result<bool> GtkShell::is_focused(std::string_view label) {
  return with_window<Result<bool>>(*this, label, [&](Window* w) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->widget)));
  });
}

Result<bool> GtkShell::is_visible(std::string_view label) {
  return with_window<Result<bool>>(*this, label, [&](Window* w) -> Result<bool> {
    // A window asked to show counts as shown while its page gets ready.
    return w->show_pending || static_cast<bool>(gtk_widget_get_visible(w->widget));
  });
}

Result<PhysicalPosition> GtkShell::outer_position(std::string_view label) {
  return with_window<Result<PhysicalPosition>>(*this, label, [&](Window* w) -> Result<PhysicalPosition> {
    const int s = gtk_widget_get_scale_factor(w->widget);
    GdkWindow* gdk = gtk_widget_get_window(w->widget);
    if (gdk && gtk_widget_get_mapped(w->widget)) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gdk, &r);
      return PhysicalPosition{r.x * s, r.y * s};
    }
    gint x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->widget), &x, &y);
    return PhysicalPosition{x * s, y * s};
  });
}

Result<PhysicalSize> GtkShell::outer_size(std::string_view label) {
  return with_window<Result<PhysicalSize>>(*this, label, [&](Window* w) -> Result<PhysicalSize> {
    const int s = gtk_widget_get_scale_factor(w->widget);
    GdkWindow* gdk = gtk_widget_get_window(w->widget);
    if (gdk && gtk_widget_get_mapped(w->widget)) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gdk, &r);
      return PhysicalSize{static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
    }
    gint width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->widget), &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  });
}

Result<PhysicalSize> GtkShell::inner_size(std::string_view label) {
  return with_window<Result<PhysicalSize>>(*this, label, [&](Window* w) -> Result<PhysicalSize> {
    const int s = gtk_widget_get_scale_factor(w->widget);
    gint width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->widget), &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  });
}

Result<double> GtkShell::scale_factor(std::string_view label) {
  return with_window<Result<double>>(*this, label, [&](Window* w) -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(w->widget));
  });
}

Status GtkShell::set_position(std::string_view label, PhysicalPosition position) {
  return with_window<Status>(*this, label, [&](Window* w) -> Status {
    const int s = gtk_widget_get_scale_factor(w->widget);
    gtk_window_move(GTK_WINDOW(w->widget), position.x / s, position.y / s);
    // A hidden window keeps the move for its next showing, and GTK drops it there when it equals the last
    // position GTK asked for, even though the window has been moved since (dragged, then hidden): the
    // realized window is moved at once as well.
    GdkWindow* gdk = gtk_widget_get_window(w->widget);
    if (gdk && !gtk_widget_get_mapped(w->widget)) gdk_window_move(gdk, position.x / s, position.y / s);
    return {};
  });
}

Status GtkShell::set_size_logical(std::string_view label, double width, double height) {
  return with_window<Status>(*this, label, [&](Window* w) -> Status {
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1) {
      return unexpected(std::string("invalid window size"));
    }
    const int iw = static_cast<int>(std::lround(width));
    const int ih = static_cast<int>(std::lround(height));
    if (!w->def.resizable) set_fixed_size_hints(GTK_WINDOW(w->widget), iw, ih);
    gtk_window_resize(GTK_WINDOW(w->widget), iw, ih);
    return {};
  });
}

Status GtkShell::center(std::string_view label) {
  const auto monitor = TRY(current_monitor(label));
  if (!monitor) return {};
  const auto size = TRY(outer_size(label));
  const Monitor& m = *monitor;
  PhysicalPosition p{m.position.x + (static_cast<std::int32_t>(m.size.width) - static_cast<std::int32_t>(size.width)) / 2,
                     m.position.y + (static_cast<std::int32_t>(m.size.height) - static_cast<std::int32_t>(size.height)) / 2};
  return set_position(label, p);
}

Status GtkShell::move_to_active_workspace(std::string_view label) {
  return with_window<Status>(*this, label, [&](Window* w) -> Status {
    if (!follows_current_desktop_here(*w)) return unexpected(std::string("no X11 desktops to follow"));
    // From now on every showing brings the window to the current desktop.
    w->follows_current_desktop = true;
    bring_to_current_desktop(*w);
    return {};
  });
}

// --- monitors and cursor --------------------------------------------------------------------------

std::optional<Monitor> GtkShell::monitor_of(GdkMonitor* monitor) const {
  if (!monitor) return std::nullopt;
  const int s = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle g{}, wa{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &wa);
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model ? model : "";
  m.position = {g.x * s, g.y * s};
  m.size = {static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s)};
  m.work_position = {wa.x * s, wa.y * s};
  m.work_size = {static_cast<std::uint32_t>(wa.width * s), static_cast<std::uint32_t>(wa.height * s)};
  m.scale_factor = s;
  return m;
}

Result<std::optional<Monitor>> GtkShell::current_monitor(std::string_view label) {
  return with_window<Result<std::optional<Monitor>>>(*this, label, [&](Window* w) -> Result<std::optional<Monitor>> {
    GdkWindow* gdk = gtk_widget_get_window(w->widget);
    if (!gdk) return std::optional<Monitor>{};
    return monitor_of(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
  });
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  return call_on_main(main_id_, [&]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::optional<Monitor>{};
    return monitor_of(gdk_display_get_primary_monitor(display));
  });
}

Result<std::vector<Monitor>> GtkShell::available_monitors() {
  return call_on_main(main_id_, [&]() -> Result<std::vector<Monitor>> {
    std::vector<Monitor> list;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (auto m = monitor_of(gdk_display_get_monitor(display, i))) list.push_back(*m);
    }
    return list;
  });
}

Result<PhysicalPosition> GtkShell::cursor_position() {
  return call_on_main(main_id_, [&]() -> Result<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return unexpected(std::string("no display"));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return unexpected(std::string("no pointer device"));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int s = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PhysicalPosition{x * s, y * s};
  });
}

// --- events ---------------------------------------------------------------------------------------

void GtkShell::send_to_page(Window& win, std::string_view kind, std::string_view key, const std::string& data) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "kind", g_variant_new_string(std::string(kind).c_str()));
  g_variant_builder_add(&builder, "{sv}", "key", g_variant_new_string(std::string(key).c_str()));
  g_variant_builder_add(&builder, "{sv}", "data", g_variant_new_string(data.c_str()));
  std::string body(receive_function_body());
  webkit_web_view_call_async_javascript_function(win.view, body.c_str(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

EventDelivery GtkShell::emit_from(Window* source, std::string_view event, const ojson& payload, Window* only) {
  ojson record;
  record["event"] = std::string(event);
  record["id"] = next_event_id_++;
  record["windowLabel"] = source ? ojson(source->def.label) : ojson(nullptr);
  record["payload"] = payload;
  // One copy of the text, shared by every window that keeps it.
  const auto data = std::make_shared<const std::string>(dump_json(record));
  bool delivered = false, kept = false;
  for (auto& w : windows_) {
    if (only && w.get() != only) continue;
    auto it = w->listened.find(event);
    if (it != w->listened.end() && it->second > 0) {
      send_to_page(*w, "event", event, *data);
      delivered = true;
    } else if (!source && !w->heard.contains(event)) {
      // A window's own events (focus, moves) tell of a moment that has passed by the time a page listens.
      w->kept.insert_or_assign(std::string(event), data);
      kept = true;
    }
  }
  return delivered ? EventDelivery::Delivered : kept ? EventDelivery::Kept : EventDelivery::Dropped;
}

void GtkShell::forget_listeners(Window& win) {
  win.listened.clear();
  win.heard.clear();
}

void GtkShell::page_listens(Window& win, const std::string& event) {
  win.heard.insert(event);
  auto it = win.kept.find(event);
  if (it == win.kept.end()) return;
  auto data = std::move(it->second);
  win.kept.erase(it);
  // The page's bridge takes the event only once the listen's reply, posted before, has reached it.
  post_to_main([this, w = &win, name = event, data = std::move(data)] {
    auto listening = w->listened.find(name);
    if (listening == w->listened.end() || listening->second <= 0) return;
    send_to_page(*w, "event", name, *data);
    LOGGER().log("INFO", "已送达保留的事件 event=" + name + " window=" + w->def.label);
  });
}

Status GtkShell::emit(std::string_view event, const ojson& payload) {
  post_to_main([this, name = std::string(event), payload] { emit_from(nullptr, name, payload, nullptr); });
  return {};
}

Status GtkShell::emit_with_outcome(std::string_view event, const ojson& payload,
                                   std::function<void(EventDelivery)> outcome) {
  post_to_main([this, name = std::string(event), payload, outcome = std::move(outcome)] {
    const EventDelivery delivery = emit_from(nullptr, name, payload, nullptr);
    if (outcome) outcome(delivery);
  });
  return {};
}

Status GtkShell::emit_to(std::string_view label, std::string_view event, const ojson& payload) {
  post_to_main([this, target = std::string(label), name = std::string(event), payload] {
    if (Window* w = find(target)) emit_from(nullptr, name, payload, w);
  });
  return {};
}

void GtkShell::send_channel(std::string_view label, std::int64_t channel, const ojson& message) {
  post_to_main([this, target = std::string(label), channel, data = dump_json(message)] {
    if (Window* w = find(target)) send_to_page(*w, "channel", std::to_string(channel), data);
  });
}

void GtkShell::post_to_main(std::function<void()> fn) { post_main(std::move(fn)); }

// --- data folder, opener, process -----------------------------------------------------------------

Result<std::filesystem::path> GtkShell::app_data_dir() {
  // A relative XDG_DATA_HOME is ignored, never taken from the current directory.
  const std::filesystem::path base = user_data_dir();
  if (!base.is_absolute()) return unexpected(std::string("no user data folder"));
  return base / ctx_.config.identifier;
}

Status GtkShell::open_with_system(const std::vector<std::string>& args) {
  return spawn_opener(kSystemOpener, args);
}

void GtkShell::release_bus_name() {
  if (!app_) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (!bus) return;
  // Let go of the single-instance name before the new image asks for it.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", ctx_.config.identifier.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void GtkShell::prepare_to_leave() {
  // Once: the hook lets running work end (bounded) before this image does, so that no save is cut off
  // between its key and its row.
  if (!exiting_ && hooks_.run_event) {
    exiting_ = true;
    hooks_.run_event(*this, RunEventKind::ExitRequested);
  }
  if (!icon_base_.empty()) remove_own_icon_folder(icon_base_);
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

void GtkShell::exit(int code) {
  prepare_to_leave();
  _exit(code);
}

void GtkShell::restart() {
  // The same way out as a quit: the new image starts once the running calls have ended.
  prepare_to_leave();
  // The path, not /proc/self/exe: after an update the running image's file has been replaced.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("/proc/self/exe");
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
  }
  if (args.empty()) args.push_back(path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  release_bus_name();
  execv(path.c_str(), argv.data());
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  _exit(1);
}

}  // namespace tervia::shell::gtk
