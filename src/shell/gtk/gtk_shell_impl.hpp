#pragma once
// Internal declaration of the GTK shell, shared by the files of src/shell/gtk.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/reload_budget.hpp"
#include "shell/shell.hpp"
#include "shell/updater/updater.hpp"

namespace tervia::shell::gtk {


struct Window {
  WindowDefinition def;
  GtkWidget* widget = nullptr;  // the GtkWindow
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, int, std::less<>> listened;  // event name -> registrations of this page
  // Program events meant for this page before its document listened to them (its page not loaded yet, or
  // reloading): the newest of each kind, given to the page when it listens. `heard`: the events this
  // document has listened to; one it stopped listening to is not kept for it.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> kept;
  std::set<std::string, std::less<>> heard;
  // The last pointer press on the page: dragging starts from it.
  bool has_press = false;
  guint press_button = 0;
  gint press_x_root = 0;
  gint press_y_root = 0;
  guint32 press_time = 0;
  // Last configured geometry (logical), to tell moves from resizes.
  gint x = G_MININT, y = G_MININT, width = -1, height = -1;
  int scale = 1;
  // Shown on the current desktop whenever it is shown (`move_to_active_workspace`).
  bool follows_current_desktop = false;
  // Reloads after the page's web process ended.
  ReloadBudget reloads;
  // Page loading is deferred: a window's page loads once asked for (`page_requested`), and a window asked to
  // show before its page has shown content waits for it (`show_pending`, with focus when `focus_pending`).
  bool page_requested = false;
  bool content_shown = false;
  bool show_pending = false;
  bool focus_pending = false;
  // Its page's web process ended and the page is to be made anew.
  bool reload_pending = false;
  guint show_timer = 0;
  class GtkShell* shell = nullptr;
};

// One tray icon (an AppIndicator, kept as a GObject pointer so this header needs no indicator headers).
struct Tray {
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(Shell&, std::string_view)> on_menu;
  Shell* shell = nullptr;
};

// A window the user cannot resize: its minimum and maximum sizes are both this size.
void set_fixed_size_hints(GtkWindow* window, int width, int height);

// Shortens a window taller than its monitor's work area (its page scrolls) and moves it into that area.
void fit_into_work_area(Window& w);
// Whether the display has desktops a window can follow (X11).
bool follows_current_desktop_here(const Window& w);
// Moves a shown window that follows the current desktop there (EWMH); nothing for any other window.
void bring_to_current_desktop(Window& w);
// Whether the X input focus is on the window or inside it (X11 only).
bool holds_x_input_focus(const Window& w);
// Tells a transparent window's page whether the screen is composited, now and whenever that changes.
void follow_compositing(Window& w);
// Keeps a window above the shell's always-on-top windows while it has the focus.
void keep_above_while_focused(Window& w);

// Whether the desktop's current theme is dark: GNOME's colour-scheme preference where its schema is
// installed, GTK's dark-theme preference, or a theme named as a dark variant.
bool desktop_theme_is_dark();
// Writes the tray glyph (a PNG of which only the alpha counts) as the symbolic icon "<name>-symbolic.svg" in
// `dir` (made private) and returns the icon name. Panels that recolour symbolic icons do; the others draw it
// light (for a dark theme) or dark.
Result<std::string> write_symbolic_icon(const std::vector<std::uint8_t>& png, const std::string& dir,
                                        const std::string& name, bool light);

// Builds the tray's menu from `items` (each item's activation calls `on_menu` with its id) and hands it to
// the indicator, when there is one. Main thread only.
void rebuild_tray_menu(Tray& tray, const std::vector<MenuItem>& items);

class GtkShell final : public Shell {
 public:
  explicit GtkShell(const AppContext& context);
  ~GtkShell() override;

  int run(Hooks hooks) override;

  bool window_exists(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Result<bool> is_focused(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<PhysicalPosition> outer_position(std::string_view label) override;
  Result<PhysicalSize> outer_size(std::string_view label) override;
  Result<PhysicalSize> inner_size(std::string_view label) override;
  Result<double> scale_factor(std::string_view label) override;
  Status set_position(std::string_view label, PhysicalPosition position) override;
  Status set_size_logical(std::string_view label, double width, double height) override;
  Status center(std::string_view label) override;
  Status move_to_active_workspace(std::string_view label) override;

  Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<PhysicalPosition> cursor_position() override;

  Status emit(std::string_view event, const ojson& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const ojson& payload) override;
  Status emit_with_outcome(std::string_view event, const ojson& payload,
                           std::function<void(EventDelivery)> outcome) override;

  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  Result<TrayIconHandle> create_tray(const std::vector<std::uint8_t>& icon_png, std::vector<MenuItem> menu,
                                     std::function<void(Shell&, std::string_view item_id)> on_menu) override;
  Status set_tray_menu(const TrayIconHandle& tray, std::vector<MenuItem> menu) override;

  Result<std::optional<ClipboardText>> read_clipboard_text(std::size_t max_bytes) override;
  Result<std::filesystem::path> app_data_dir() override;
  Status open_with_system(const std::vector<std::string>& args) override;

  [[noreturn]] void exit(int code) override;
  [[noreturn]] void restart() override;

  // Used by the other files of the shell (main thread only).
  const AppContext& context() const { return ctx_; }
  Window* find(std::string_view label);
  const std::vector<std::unique_ptr<Window>>& windows() const { return windows_; }
  void handle_message(Window& win, JSCValue* value, WebKitScriptMessageReply* reply);
  void send_to_page(Window& win, std::string_view kind, std::string_view key, const std::string& data);
  EventDelivery emit_from(Window* source, std::string_view event, const ojson& payload, Window* only);
  // A page's document starts anew (or has ended): it listens to nothing yet.
  void forget_listeners(Window& win);
  // The page now listens to `event`: the event kept for it, if any, is given to it after the listen's reply.
  void page_listens(Window& win, const std::string& event);
  void window_event(Window& win, WindowEventKind kind);
  void register_page_scheme(WebKitWebContext* web_context);
  // Page loading order (page_loading.cpp): the first window's page loads at once, the others one at a time
  // once it has shown content, and any window asked to show loads its page at once.
  void load_page(Window& win);
  void page_content_shown(Window& win);
  void request_show(Window& win, bool focus);
  void load_next_page();
  // After the web process of a window's page ended: the page is made anew, in the start-up's order (the
  // pages that ended together get one new process; the first window's page first, hidden ones after it).
  void reload_after_crash(Window& win);
  void reload_crashed_pages();
  void send_channel(std::string_view label, std::int64_t channel, const ojson& message);
  std::thread::id main_id() const { return main_id_; }
  // The interface language's code for the shell's own dialogs; blank when it cannot be told.
  std::string interface_locale() const { return hooks_.interface_locale ? hooks_.interface_locale() : std::string(); }

 private:
  void on_activate();
  void create_windows();
  void create_window(const WindowDefinition& def, WebKitWebView* related);
  // A web view for `w`'s page that shares `related`'s web process when given; its signals reach `w`.
  WebKitWebView* make_view(Window& w, WebKitWebView* related);
  // Puts a new view (as make_view) in place of `w`'s view, which is destroyed.
  void replace_view(Window& w, WebKitWebView* related);
  void run_shell_command(Window& win, const std::string& name, const ojson& args, std::int64_t channel,
                         std::shared_ptr<Responder> responder);
  std::optional<Monitor> monitor_of(GdkMonitor* monitor) const;
  void release_bus_name();
  // Runs the quit drain once, removes the tray's icon folder and flushes output: before exit and restart.
  void prepare_to_leave();

  AppContext ctx_;
  // The first of the shell's services; its endpoint and key come from the configuration.
  std::shared_ptr<updater::Updater> updater_;
  std::string csp_;
  Hooks hooks_;
  std::thread::id main_id_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  bool activated_ = false;
  bool exiting_ = false;
  // The background page being waited for (content shown, or its bound passed), and the timers of the order.
  Window* background_ = nullptr;
  guint background_timer_ = 0;
  bool first_shown_ = false;
  guint crash_reload_source_ = 0;
  std::atomic<std::uint64_t> next_event_id_{1};
  std::map<std::string, std::unique_ptr<Tray>> trays_;
  int next_tray_ = 1;
  // Where this process's icon folder goes (the runtime directory, or a private fallback); empty before the
  // first tray.
  std::filesystem::path icon_base_;
};

// The window icon as a pixbuf (the caller's reference); the pixbuf alone holds the pixels.
GdkPixbuf* icon_pixbuf(const WindowIcon& icon);

// "window not found: <label>"
std::string missing_window(std::string_view label);
// True for addresses of our own page origin.
bool is_our_page_uri(const char* uri);

}  // namespace tervia::shell::gtk
