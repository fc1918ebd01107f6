#pragma once
// A recording stand-in for the window-and-webview shell.
//
// - Six hidden windows (main, settings, history, logs, about, permissions) and one 1920x1080 monitor by
//   default; windows, monitors, cursor and clipboard can be set freely.
// - Every operation is recorded (`ops()`), every event emitted (`events()`), and any operation can be told to
//   fail by its method name ("show", "outer_size", "emit", ...), for every window or for one label.
// - The "main thread" is a thread of the fake's own: `post_to_main` queues work there, and the hooks (setup,
//   window and run events, second instance, tray menu clicks, command calls) are run there, as the real shell
//   does. Window operations themselves run directly on the calling thread under the fake's lock.
// - `exit`/`restart` record the request and throw `FakeShell::Exited` so the caller does not go on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"
#include "utils/thread_start.hpp"

namespace tervia::testing {

inline constexpr const char* kWindowLabels[] = {"main", "settings", "history", "logs", "about", "permissions"};

struct FakeWindow {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool on_active_workspace = false;
  shell::PhysicalPosition position{100, 100};
  shell::PhysicalSize outer_size{600, 428};
  shell::PhysicalSize inner_size{600, 400};
  double scale_factor = 1.0;
  // Index into the monitor list; none: the window is on no monitor.
  std::optional<std::size_t> monitor = 0;
};

struct RecordedOp {
  std::string op;      // the method name, e.g. "show", "set_position"
  std::string label;   // the window, when the operation has one
  std::string detail;  // arguments, e.g. "250,30" for set_position, the event name for emit
  bool failed = false;
  bool on_main = false;  // made on the fake's main thread
};

struct RecordedEvent {
  std::optional<std::string> target;  // none: to every window
  std::string name;
  ojson payload;
};

// The answer a page would receive.
struct CallAnswer {
  bool handled = true;   // false: the dispatcher did not take the name; `value` is the shell's own text
  bool ok = false;
  ojson value;           // the result, or the error
  int answer_count = 0;  // how many times the dispatcher answered (must be 1)
};

class FakeShell : public shell::Shell {
 public:
  struct Exited {
    int code;
    bool restart;
  };

  FakeShell();
  ~FakeShell() override;

  // ---- set-up -------------------------------------------------------------------------------------
  void add_window(const std::string& label, FakeWindow window = {});
  void remove_window(const std::string& label);
  FakeWindow window(const std::string& label) const;
  void set_window(const std::string& label, FakeWindow window);
  void set_monitors(std::vector<shell::Monitor> monitors);
  // Index of the primary monitor; none: no primary monitor.
  void set_primary_monitor(std::optional<std::size_t> index);
  void set_cursor(shell::PhysicalPosition position);
  // None: the clipboard holds no text.
  void set_clipboard(std::optional<std::string> text);
  void set_app_data_dir(std::filesystem::path dir);
  // What `emit_with_outcome` reports (it records the event as `emit` does); Delivered unless set.
  void set_event_delivery(shell::EventDelivery delivery);

  // Makes an operation fail with `text`; with a label only for that window.
  void fail(const std::string& op, std::string text);
  void fail(const std::string& op, const std::string& label, std::string text);
  void clear_failures();

  // ---- observation -------------------------------------------------------------------------------------
  std::vector<RecordedOp> ops() const;
  std::vector<RecordedOp> ops_named(const std::string& op) const;
  // The operations that change something (show, hide, focus, move, size, ...), in order, as "op label".
  std::vector<std::string> changes() const;
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(const std::string& name) const;
  // Waits until at least `count` events named `name` were emitted; false on timeout.
  bool wait_for_event(const std::string& name, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until at least `count` operations named `op` were made; false on timeout.
  bool wait_for_op(const std::string& op, std::size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_records();

  struct TrayRecord {
    shell::TrayIconHandle handle;
    std::vector<std::uint8_t> icon_png;
    std::vector<shell::MenuItem> menu;
  };
  // The tray created by the program, if any (the menu is the latest one set).
  std::optional<TrayRecord> tray() const;
  std::vector<std::string> opened() const;  // joined argument vectors handed to the opener
  std::optional<int> exit_code() const;
  bool restart_requested() const;
  // Answers given to a call after its first one (the dispatcher must keep this at 0).
  int extra_answers() const { return extra_answers_->load(); }
  // Text of the fatal setup failure ("Failed to setup app: ..."), if setup failed.
  std::optional<std::string> fatal_error() const;

  // ---- driving, as the real shell would (each runs on the fake's main thread and waits) -------------------
  // Calls the dispatch hook with a call from `label` and waits for its answer.
  CallAnswer call(const std::string& name, const std::string& args_json = "{}", const std::string& label = "main",
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Starts a call without waiting for its answer.
  std::shared_future<CallAnswer> call_async(const std::string& name, const std::string& args_json = "{}",
                                            const std::string& label = "main");
  // The window-event hook's answer (for CloseRequested: true = the close is cancelled).
  bool window_event(const std::string& label, shell::WindowEventKind kind);
  // A close request as the shell would handle it: hook first, then the window is destroyed if not cancelled.
  bool request_close(const std::string& label);
  void run_event(shell::RunEventKind kind);
  void second_instance();
  void click_tray_item(const std::string& item_id);
  // Runs `fn` on the fake's main thread and waits for it.
  void run_on_main(std::function<void()> fn);
  // Waits until everything posted to the main thread so far has run.
  void drain();

  // ---- the shell interface ----------------------------------------------------------------------------
  // Stores the hooks, runs `setup` on the main thread and returns once it has finished: 0, or 1 after a
  // failed setup (recorded as the fatal text). The fake keeps serving the hooks afterwards.
  int run(shell::Hooks hooks) override;

  bool window_exists(std::string_view label) override;
  shell::Status show(std::string_view label) override;
  shell::Status hide(std::string_view label) override;
  shell::Status set_focus(std::string_view label) override;
  shell::Status unminimize(std::string_view label) override;
  shell::Result<bool> is_focused(std::string_view label) override;
  shell::Result<bool> is_visible(std::string_view label) override;
  shell::Result<shell::PhysicalPosition> outer_position(std::string_view label) override;
  shell::Result<shell::PhysicalSize> outer_size(std::string_view label) override;
  shell::Result<shell::PhysicalSize> inner_size(std::string_view label) override;
  shell::Result<double> scale_factor(std::string_view label) override;
  shell::Status set_position(std::string_view label, shell::PhysicalPosition position) override;
  shell::Status set_size_logical(std::string_view label, double width, double height) override;
  shell::Status center(std::string_view label) override;
  shell::Status move_to_active_workspace(std::string_view label) override;
  shell::Result<std::optional<shell::Monitor>> current_monitor(std::string_view label) override;
  shell::Result<std::optional<shell::Monitor>> primary_monitor() override;
  shell::Result<std::vector<shell::Monitor>> available_monitors() override;
  shell::Result<shell::PhysicalPosition> cursor_position() override;
  shell::Status emit(std::string_view event, const ojson& payload) override;
  shell::Status emit_to(std::string_view label, std::string_view event, const ojson& payload) override;
  shell::Status emit_with_outcome(std::string_view event, const ojson& payload,
                                  std::function<void(shell::EventDelivery)> outcome) override;
  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  shell::Result<shell::TrayIconHandle> create_tray(const std::vector<std::uint8_t>& icon_png, std::vector<shell::MenuItem> menu,
                                            std::function<void(Shell&, std::string_view)> on_menu) override;
  shell::Status set_tray_menu(const shell::TrayIconHandle& tray, std::vector<shell::MenuItem> menu) override;
  shell::Result<std::optional<shell::ClipboardText>> read_clipboard_text(std::size_t max_bytes) override;
  shell::Result<std::filesystem::path> app_data_dir() override;
  shell::Status open_with_system(const std::vector<std::string>& args) override;
  [[noreturn]] void exit(int code) override;
  [[noreturn]] void restart() override;

 private:
  // Records the operation; returns the injected failure text, if any. Caller holds mutex_.
  std::optional<std::string> record_locked(std::string op, std::string_view label, std::string detail = {});
  std::string missing_window_text(std::string_view label) const;
  void main_loop();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<shell::Monitor> monitors_;
  std::optional<std::size_t> primary_ = 0;
  shell::PhysicalPosition cursor_{960, 540};
  std::optional<std::string> clipboard_;
  std::filesystem::path data_dir_ = "/nonexistent/tervia-fake";
  std::map<std::pair<std::string, std::string>, std::string> failures_;  // (op, label or "") -> text
  std::vector<RecordedOp> ops_;
  std::vector<RecordedEvent> events_;
  shell::EventDelivery delivery_ = shell::EventDelivery::Delivered;
  std::optional<TrayRecord> tray_;
  std::function<void(Shell&, std::string_view)> tray_handler_;
  int tray_serial_ = 0;
  std::vector<std::string> opened_;
  std::optional<int> exit_code_;
  bool restart_ = false;
  std::optional<std::string> fatal_;
  shell::Hooks hooks_;
  std::shared_ptr<std::atomic<int>> extra_answers_ = std::make_shared<std::atomic<int>>(0);

  // The main thread.
  std::mutex main_mutex_;
  std::condition_variable main_cv_;
  std::deque<std::function<void()>> main_queue_;
  bool main_busy_ = false;
  bool main_stop_ = false;
  std::thread::id main_id_;
  Thread main_thread_;
};

}  // namespace tervia::testing
