#pragma once
// What the program asks of the window-and-webview shell. Core code talks only to this interface; the
// GTK/WebKitGTK implementation lives beside it, and tests use a recording fake.
//
// Threading contract: every operation may be called from any thread. Window operations run on the main
// thread: called there they run directly, called elsewhere they are posted and the caller waits for the
// answer. A main thread that does not take such a call up within a bounded wait (it is blocked elsewhere)
// fails the call with a timeout text, and the call never runs. `emit`/`emit_to` and `post_to_main` never
// wait. Code that runs while the main thread is blocked (the core start-up) must not call window operations.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/tray_icon.hpp"
#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia::shell {

template <class T>
using Result = Expected<T, std::string>;
using Status = Expected<void, std::string>;

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;   // full bounds, physical pixels
  PhysicalSize size;
  PhysicalPosition work_position;  // work area (without panels), physical pixels
  PhysicalSize work_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// The clipboard's text as far as a bounded read went.
struct ClipboardText {
  std::string text;         // empty when `over_limit`
  bool over_limit = false;  // the clipboard held more than the bound; nothing past it was read
};

struct MenuItem {
  std::string id;
  std::string text;
  bool operator==(const MenuItem&) const = default;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Moved, Resized, ScaleChanged };
enum class RunEventKind { Ready, Reopen, ExitRequested };
// What became of an event: given to at least one page that listens; kept for pages that do not listen yet;
// or neither (no page listens, and none is waiting to).
enum class EventDelivery { Delivered, Kept, Dropped };

// Answers one command call exactly once. Thread-safe; later answers are dropped.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const ojson& value) = 0;
  virtual void reject(const ojson& error) = 0;
};

struct CommandCall {
  std::string name;
  std::string args_json;     // the argument object's JSON text, as the page sent it
  std::string window_label;  // the calling window, as the shell knows it (never taken from the message)
  std::shared_ptr<Responder> responder;
};

class Shell;

struct Hooks {
  // Runs on the main thread once the windows exist (hidden). A failure ends the process
  // ("Failed to setup app: " + text).
  std::function<Status(Shell&)> setup;
  // A window event; for CloseRequested, return true to keep the window (it is hidden instead).
  std::function<bool(Shell&, std::string_view label, WindowEventKind)> window_event;
  std::function<void(Shell&, RunEventKind)> run_event;
  // A later launch of the program handed over to this one; its arguments are never used.
  std::function<void(Shell&)> second_instance;
  // A program command; returns whether the name was handled.
  std::function<bool(Shell&, CommandCall)> dispatch;
  // The interface language's code ("zh-CN", "en") for the shell's own dialogs; main thread.
  std::function<std::string()> interface_locale;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Tells this shell object apart from every other one of the process, even one that later reuses its
  // address (state remembered per shell is keyed by this, never by the address).
  std::uint64_t instance_id() const { return instance_id_; }

  // Runs the event loop until the process ends; returns the exit code.
  virtual int run(Hooks hooks) = 0;

  // Windows by label.
  virtual bool window_exists(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Result<bool> is_focused(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<PhysicalPosition> outer_position(std::string_view label) = 0;
  virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual Result<PhysicalSize> inner_size(std::string_view label) = 0;
  virtual Result<double> scale_factor(std::string_view label) = 0;
  virtual Status set_position(std::string_view label, PhysicalPosition position) = 0;
  virtual Status set_size_logical(std::string_view label, double width, double height) = 0;
  // Centres the window on its monitor (the shell's own centring).
  virtual Status center(std::string_view label) = 0;
  // From now on, showing the window brings it to the current workspace (at once when it is up); an error where
  // the platform has no workspaces.
  virtual Status move_to_active_workspace(std::string_view label) = 0;

  // Monitors and cursor (physical pixels).
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;

  // Events to every window, or to one. A page that does not listen to the event yet (its page still loading,
  // or reloading after its web process ended) is kept the newest event of each kind, given once it listens.
  virtual Status emit(std::string_view event, const ojson& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const ojson& payload) = 0;
  // As `emit`, and `outcome` is told on the main thread what became of the event.
  virtual Status emit_with_outcome(std::string_view event, const ojson& payload,
                                   std::function<void(EventDelivery)> outcome) = 0;

  // Runs `fn` on the main thread later; never waits.
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Tray.
  virtual Result<TrayIconHandle> create_tray(const std::vector<std::uint8_t>& icon_png, std::vector<MenuItem> menu,
                                             std::function<void(Shell&, std::string_view item_id)> on_menu) = 0;
  virtual Status set_tray_menu(const TrayIconHandle& tray, std::vector<MenuItem> menu) = 0;

  // Clipboard text, read no further than `max_bytes`; none when the clipboard holds no text. The clipboard
  // itself is left as it was.
  virtual Result<std::optional<ClipboardText>> read_clipboard_text(std::size_t max_bytes) = 0;

  // The application data folder (not created here).
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Hands arguments to the system opener (argument vector, never a shell string); waits at most briefly.
  virtual Status open_with_system(const std::vector<std::string>& args) = 0;

  // Process service. Neither returns; neither runs static destructors.
  [[noreturn]] virtual void exit(int code) = 0;
  [[noreturn]] virtual void restart() = 0;

 private:
  static std::uint64_t next_instance_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t instance_id_ = next_instance_id();
};

}  // namespace tervia::shell
