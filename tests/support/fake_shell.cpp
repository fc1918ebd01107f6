/*
 * Keeps an in-memory picture of a desktop shell (windows, monitors, cursor, clipboard, tray) so
 * tests can script it and read back what the program did. Shell operations go through
 * `record_locked`, which logs the call, looks up an injected failure and wakes waiting tests. Two
 * locks split the work: `mutex_` guards the picture and the records, `main_mutex_` the job queue
 * of the fake's own main thread. The driving methods post hook calls to that queue, and the hooks
 * call back into the operations, so hooks must run with neither lock held. `run` has to store the
 * hooks before driving has any effect.
 */
#include "support/fake_shell.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tervia::testing {

namespace {

std::string pos_text(shell::PhysicalPosition p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

// Decides what `changes()` reports. The names must match the strings the operations pass to
// `record_locked`, so a new window-changing operation has to be added here too. Queries, emits,
// tray calls and exits are left out.
bool is_change(const std::string& op) {
  static const char* const kChanges[] = {"show", "hide", "set_focus", "unminimize", "set_position",
                                         "set_size_logical", "center", "move_to_active_workspace"};
  return std::any_of(std::begin(kChanges), std::end(kChanges), [&](const char* c) { return op == c; });
}

// Turns the dispatcher's answer into a future. The promise can be set only once, so `count_` picks
// the first answer for the future and later ones only raise the shared counter. The mutex lets
// answers arrive from different threads.
class FakeResponder : public shell::Responder {
 public:
  explicit FakeResponder(std::shared_ptr<std::atomic<int>> extra) : extra_(std::move(extra)) {}
  void resolve(const ojson& value) override { answer(true, value); }
  void reject(const ojson& error) override { answer(false, error); }
  std::shared_future<CallAnswer> future() { return future_; }
  // Used when the dispatcher declines the name. It takes the first-answer slot, so a late
  // `resolve` or `reject` counts as extra; if an answer was already given, that one stands and
  // this call adds nothing to the extra count.
  void unhandled(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0) promise_.set_value(CallAnswer{false, false, ojson("Command " + name + " not found"), 0});
  }

 private:
  void answer(bool ok, const ojson& value) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0)
      promise_.set_value(CallAnswer{true, ok, value, 1});
    else
      extra_->fetch_add(1);
  }
  std::mutex mutex_;
  int count_ = 0;
  std::promise<CallAnswer> promise_;
  // Has to be declared after `promise_`: members are initialised in declaration order, and this
  // one takes its state from the promise.
  std::shared_future<CallAnswer> future_ = promise_.get_future().share();
  // Shared with the shell rather than referenced, so a responder kept by the program can still
  // count a late answer after the shell is gone.
  std::shared_ptr<std::atomic<int>> extra_;
};

}  // namespace

// Starts the main thread and waits for its id, so `main_id_` is set before the constructor returns
// and before other code can post work that compares against it.
FakeShell::FakeShell() {
  for (const char* label : kWindowLabels) windows_.emplace(label, FakeWindow{});
  // The work area starts 27 pixels down and is 1053 high, which ends it at the bottom edge of the
  // screen: 27 + 1053 = 1080. `center` uses this area, not the full screen.
  monitors_.push_back(shell::Monitor{"fake-0", {0, 0}, {1920, 1080}, {0, 27}, {1920, 1053}, 1.0});
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  auto thread = start_thread("测试主线程", [this, &started] {
    started.set_value(std::this_thread::get_id());
    main_loop();
  });
  // Without this thread each later wait for posted work would hang, so the test process ends here
  // with the reason on stderr.
  if (!thread) {
    std::fprintf(stderr, "fake shell: no main thread: %s\n", thread.error().c_str());
    std::abort();
  }
  main_thread_ = std::move(*thread);
  main_id_ = id.get();
}

// Sets the flag under `main_mutex_` so the loop cannot miss it between its check and its sleep.
// Jobs still queued are run before the thread ends, so what they capture must live until the join
// returns.
FakeShell::~FakeShell() {
  {
    std::lock_guard lock(main_mutex_);
    main_stop_ = true;
  }
  main_cv_.notify_all();
  main_thread_.join();
}

void FakeShell::main_loop() {
  std::unique_lock lock(main_mutex_);
  for (;;) {
    // Stopping alone does not end the loop: the thread returns only once the queue is empty as
    // well.
    main_cv_.wait(lock, [&] { return main_stop_ || !main_queue_.empty(); });
    if (main_queue_.empty()) return;  // stopping
    auto fn = std::move(main_queue_.front());
    main_queue_.pop_front();
    main_busy_ = true;
    // The job runs unlocked because it may itself call `post_to_main`, which takes the same mutex.
    lock.unlock();
    try {
      fn();
    } catch (const Exited&) {
      // exit/restart already recorded
    } catch (...) {
    }
    // Destroys the job's captures while the lock is free, since their destructors may post more
    // work, and before `main_busy_` is cleared, so `drain` does not return while they are still
    // alive.
    fn = nullptr;
    lock.lock();
    main_busy_ = false;
    main_cv_.notify_all();
  }
}

// ---- set-up -------------------------------------------------------------------------------------------

void FakeShell::add_window(const std::string& label, FakeWindow window) {
  std::lock_guard lock(mutex_);
  windows_[label] = window;
}
void FakeShell::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}
// An unknown label gives a default `FakeWindow`, which looks the same as an untouched window. Use
// `window_exists` to tell them apart, though that call is itself recorded.
FakeWindow FakeShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? FakeWindow{} : it->second;
}
void FakeShell::set_window(const std::string& label, FakeWindow window) { add_window(label, window); }
void FakeShell::set_monitors(std::vector<shell::Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}
void FakeShell::set_primary_monitor(std::optional<std::size_t> index) {
  std::lock_guard lock(mutex_);
  primary_ = index;
}
void FakeShell::set_cursor(shell::PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  cursor_ = position;
}
void FakeShell::set_clipboard(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
}
void FakeShell::set_app_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  data_dir_ = std::move(dir);
}
// An empty label stands for every window. Setting the same operation again replaces its text, and
// the failure repeats on each call until `clear_failures`. Names are not checked, so a misspelt
// one has no effect.
void FakeShell::fail(const std::string& op, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[{op, ""}] = std::move(text);
}
void FakeShell::fail(const std::string& op, const std::string& label, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[{op, label}] = std::move(text);
}
void FakeShell::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// ---- observation ----------------------------------------------------------------------------------------

std::vector<RecordedOp> FakeShell::ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}
std::vector<RecordedOp> FakeShell::ops_named(const std::string& op) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedOp> out;
  for (const auto& o : ops_)
    if (o.op == op) out.push_back(o);
  return out;
}
std::vector<std::string> FakeShell::changes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& o : ops_)
    if (is_change(o.op)) out.push_back(o.op + " " + o.label);
  return out;
}
std::vector<RecordedEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<RecordedEvent> FakeShell::events_named(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}
// Counts events recorded since the last `clear_records`, so it returns at once if enough have
// already arrived. The wait releases `mutex_`, which lets other threads go on emitting.
bool FakeShell::wait_for_event(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const RecordedEvent& e) { return e.name == name; })) >= count;
  });
}
bool FakeShell::wait_for_op(const std::string& op, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(ops_.begin(), ops_.end(), [&](const RecordedOp& o) { return o.op == op; })) >= count;
  });
}
// Leaves the tray, exit code, restart flag, fatal text and extra-answer count as they are, along
// with the windows and injected failures.
void FakeShell::clear_records() {
  std::lock_guard lock(mutex_);
  ops_.clear();
  events_.clear();
  opened_.clear();
}
std::optional<FakeShell::TrayRecord> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}
std::vector<std::string> FakeShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
bool FakeShell::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_;
}
std::optional<std::string> FakeShell::fatal_error() const {
  std::lock_guard lock(mutex_);
  return fatal_;
}

// ---- driving ----------------------------------------------------------------------------------------------

void FakeShell::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Held by shared pointer because `std::function` needs a copyable callable and a promise can
  // only be moved.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post_to_main([fn = std::move(fn), done]() mutable {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    finished.get();
  } catch (const Exited&) {
  }
}

// Waits for the main thread to be idle, so work queued by earlier jobs, or by other threads
// meanwhile, is waited for too. On the main thread it returns at once: the running job keeps
// `main_busy_` true and the wait could not end.
void FakeShell::drain() {
  if (on_main_thread()) return;
  std::unique_lock lock(main_mutex_);
  main_cv_.wait(lock, [&] { return main_queue_.empty() && !main_busy_; });
}

// Posts the call even when made on the main thread, so the dispatcher does not run before the
// current job has finished.
std::shared_future<CallAnswer> FakeShell::call_async(const std::string& name, const std::string& args_json,
                                                     const std::string& label) {
  auto responder = std::make_shared<FakeResponder>(extra_answers_);
  auto future = responder->future();
  post_to_main([this, name, args_json, label, responder] {
    std::function<bool(Shell&, shell::CommandCall)> dispatch;
    {
      // The hook is copied under the lock and called without it, because a command will usually
      // call shell operations that take `mutex_`, which is not recursive.
      std::lock_guard lock(mutex_);
      dispatch = hooks_.dispatch;
    }
    const bool handled = dispatch && dispatch(*this, shell::CommandCall{name, args_json, label, responder});
    if (!handled) responder->unhandled(name);
  });
  return future;
}

// Call it from a thread other than the main one; there the posted call could not run while this
// waits, and it would end in the timeout answer. That answer shows `answer_count` 0 with `handled`
// true. If the dispatcher accepts the call but drops the responder unanswered, the promise breaks
// and `get` throws `std::future_error`.
CallAnswer FakeShell::call(const std::string& name, const std::string& args_json, const std::string& label,
                           std::chrono::milliseconds timeout) {
  auto future = call_async(name, args_json, label);
  if (future.wait_for(timeout) != std::future_status::ready)
    return CallAnswer{true, false, ojson("fake shell: no answer in time"), 0};
  return future.get();
}

// Without a hook, or when the hook ends in `Exited` and the caller is on another thread, the
// answer stays false, which `request_close` takes as permission to close.
bool FakeShell::window_event(const std::string& label, shell::WindowEventKind kind) {
  bool keep = false;
  run_on_main([&] {
    if (hooks_.window_event) keep = hooks_.window_event(*this, label, kind);
  });
  return keep;
}

bool FakeShell::request_close(const std::string& label) {
  const bool keep = window_event(label, shell::WindowEventKind::CloseRequested);
  if (!keep) remove_window(label);
  return keep;
}

void FakeShell::run_event(shell::RunEventKind kind) {
  run_on_main([&] {
    if (hooks_.run_event) hooks_.run_event(*this, kind);
  });
}

void FakeShell::second_instance() {
  run_on_main([&] {
    if (hooks_.second_instance) hooks_.second_instance(*this);
  });
}

// The id is passed on without checking it against the menu. The handler is copied first so that it
// can call `create_tray`, which replaces `tray_handler_` under the same lock.
void FakeShell::click_tray_item(const std::string& item_id) {
  run_on_main([&] {
    std::function<void(Shell&, std::string_view)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = tray_handler_;
    }
    if (handler) handler(*this, item_id);
  });
}

// ---- the shell interface ------------------------------------------------------------------------------

int FakeShell::run(shell::Hooks hooks) {
  {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
  }
  int code = 0;
  run_on_main([&] {
    if (!hooks_.setup) return;
    auto status = hooks_.setup(*this);
    if (!status) {
      std::lock_guard lock(mutex_);
      fatal_ = "Failed to setup app: " + status.error();
      code = 1;
    }
  });
  return code;
}

// A failure set for the label wins over one set for the operation as a whole. With "show" failing
// generally as "a" and for "main" as "b", showing main gives "b" and showing logs gives "a". The
// call is logged either way, and `failed` marks injected failures only.
std::optional<std::string> FakeShell::record_locked(std::string op, std::string_view label, std::string detail) {
  std::optional<std::string> failure;
  if (auto it = failures_.find({op, std::string(label)}); it != failures_.end())
    failure = it->second;
  else if (auto any = failures_.find({op, ""}); any != failures_.end())
    failure = any->second;
  ops_.push_back(RecordedOp{std::move(op), std::string(label), std::move(detail), failure.has_value(),
                            std::this_thread::get_id() == main_id_});
  changed_.notify_all();
  return failure;
}

std::string FakeShell::missing_window_text(std::string_view label) const {
  return "window not found: " + std::string(label);
}

// Opening steps of a window operation. It declares the lock in the method's own scope, so the lock
// is held until the method returns and `w` stays valid that long. Recording comes before the
// window lookup, so a call on a missing window is logged with `failed` false although it returns
// an error.
#define FAKE_WINDOW_OP(OP, LABEL, DETAIL)                                  \
  std::lock_guard lock(mutex_);                                            \
  if (auto failure = record_locked(OP, LABEL, DETAIL)) return unexpected(*failure); \
  auto it = windows_.find(LABEL);                                          \
  if (it == windows_.end()) return unexpected(missing_window_text(LABEL)); \
  FakeWindow& w = it->second;                                              \
  (void)w

// The result is a plain bool with no room for an error, so a failure injected for this name is
// looked up but has no effect.
bool FakeShell::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  record_locked("window_exists", label);
  return windows_.find(label) != windows_.end();
}

// Also brings the window to the active workspace, but leaves focus and the minimized flag alone;
// those need `set_focus` and `unminimize`.
shell::Status FakeShell::show(std::string_view label) {
  FAKE_WINDOW_OP("show", label, "");
  w.visible = true;
  w.on_active_workspace = true;
  return {};
}

shell::Status FakeShell::hide(std::string_view label) {
  FAKE_WINDOW_OP("hide", label, "");
  w.visible = false;
  w.focused = false;
  return {};
}

// Clears focus on the other windows first so that one window holds it afterwards. It does not
// require the window to be visible.
shell::Status FakeShell::set_focus(std::string_view label) {
  FAKE_WINDOW_OP("set_focus", label, "");
  for (auto& [_, other] : windows_) other.focused = false;
  w.focused = true;
  return {};
}

shell::Status FakeShell::unminimize(std::string_view label) {
  FAKE_WINDOW_OP("unminimize", label, "");
  w.minimized = false;
  return {};
}

shell::Result<bool> FakeShell::is_focused(std::string_view label) {
  FAKE_WINDOW_OP("is_focused", label, "");
  return w.focused;
}

shell::Result<bool> FakeShell::is_visible(std::string_view label) {
  FAKE_WINDOW_OP("is_visible", label, "");
  return w.visible;
}

shell::Result<shell::PhysicalPosition> FakeShell::outer_position(std::string_view label) {
  FAKE_WINDOW_OP("outer_position", label, "");
  return w.position;
}

shell::Result<shell::PhysicalSize> FakeShell::outer_size(std::string_view label) {
  FAKE_WINDOW_OP("outer_size", label, "");
  return w.outer_size;
}

shell::Result<shell::PhysicalSize> FakeShell::inner_size(std::string_view label) {
  FAKE_WINDOW_OP("inner_size", label, "");
  return w.inner_size;
}

shell::Result<double> FakeShell::scale_factor(std::string_view label) {
  FAKE_WINDOW_OP("scale_factor", label, "");
  return w.scale_factor;
}

shell::Status FakeShell::set_position(std::string_view label, shell::PhysicalPosition position) {
  FAKE_WINDOW_OP("set_position", label, pos_text(position));
  w.position = position;
  return {};
}

shell::Status FakeShell::set_size_logical(std::string_view label, double width, double height) {
  char detail[64];
  // 600 by 400 is recorded as "600,400". `%g` drops trailing zeros and keeps six significant
  // digits.
  std::snprintf(detail, sizeof detail, "%g,%g", width, height);
  FAKE_WINDOW_OP("set_size_logical", label, detail);
  // The frame around the content keeps its pixel size while the content is scaled. With inner
  // 600x400, outer 600x428 and scale 1.5, a request for 800x500 gives inner 1200x750 and outer
  // 1200x778. The comparison avoids unsigned wraparound when the outer size was set smaller than
  // the inner one.
  const auto chrome_w = w.outer_size.width >= w.inner_size.width ? w.outer_size.width - w.inner_size.width : 0;
  const auto chrome_h = w.outer_size.height >= w.inner_size.height ? w.outer_size.height - w.inner_size.height : 0;
  w.inner_size = {static_cast<std::uint32_t>(std::lround(width * w.scale_factor)),
                  static_cast<std::uint32_t>(std::lround(height * w.scale_factor))};
  w.outer_size = {w.inner_size.width + chrome_w, w.inner_size.height + chrome_h};
  return {};
}

shell::Status FakeShell::center(std::string_view label) {
  FAKE_WINDOW_OP("center", label, "");
  if (w.monitor && *w.monitor < monitors_.size()) {
    // A 600x428 window on the default monitor lands at x = (1920 - 600) / 2 = 660 and y = 27 +
    // (1053 - 428) / 2 = 339. The signed casts let a window larger than the work area get a
    // negative offset instead of a huge one. With no valid monitor the position is unchanged and
    // the call still succeeds.
    const auto& m = monitors_[*w.monitor];
    w.position = {m.work_position.x + (static_cast<std::int32_t>(m.work_size.width) -
                                       static_cast<std::int32_t>(w.outer_size.width)) / 2,
                  m.work_position.y + (static_cast<std::int32_t>(m.work_size.height) -
                                       static_cast<std::int32_t>(w.outer_size.height)) / 2};
  }
  return {};
}

shell::Status FakeShell::move_to_active_workspace(std::string_view label) {
  FAKE_WINDOW_OP("move_to_active_workspace", label, "");
  w.on_active_workspace = true;
  return {};
}

shell::Result<std::optional<shell::Monitor>> FakeShell::current_monitor(std::string_view label) {
  FAKE_WINDOW_OP("current_monitor", label, "");
  // The index may be stale after `set_monitors` shortened the list; the window then counts as
  // being on no monitor, which is a success with an empty value, not an error.
  if (w.monitor && *w.monitor < monitors_.size()) return std::optional<shell::Monitor>(monitors_[*w.monitor]);
  return std::optional<shell::Monitor>{};
}

shell::Result<std::optional<shell::Monitor>> FakeShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (auto failure = record_locked("primary_monitor", "")) return unexpected(*failure);
  if (primary_ && *primary_ < monitors_.size()) return std::optional<shell::Monitor>(monitors_[*primary_]);
  return std::optional<shell::Monitor>{};
}

shell::Result<std::vector<shell::Monitor>> FakeShell::available_monitors() {
  std::lock_guard lock(mutex_);
  if (auto failure = record_locked("available_monitors", "")) return unexpected(*failure);
  return monitors_;
}

shell::Result<shell::PhysicalPosition> FakeShell::cursor_position() {
  std::lock_guard lock(mutex_);
  if (auto failure = record_locked("cursor_position", "")) return unexpected(*failure);
  return cursor_;
}

shell::Status FakeShell::emit(std::string_view event, const ojson& payload) {
  std::lock_guard lock(mutex_);
  if (auto failure = record_locked("emit", "", std::string(event))) return unexpected(*failure);
  events_.push_back(RecordedEvent{std::nullopt, std::string(event), payload});
  changed_.notify_all();
  return {};
}

// Logged as "emit", so failures set for "emit" and waits on it cover both methods. An injected
// failure returns before `outcome` is called.
shell::Status FakeShell::emit_with_outcome(std::string_view event, const ojson& payload,
                                           std::function<void(shell::EventDelivery)> outcome) {
  shell::EventDelivery delivery;
  {
    std::lock_guard lock(mutex_);
    if (auto failure = record_locked("emit", "", std::string(event))) return unexpected(*failure);
    events_.push_back(RecordedEvent{std::nullopt, std::string(event), payload});
    delivery = delivery_;
    changed_.notify_all();
  }
  // Runs on the calling thread before the method returns, with `mutex_` released so the callback
  // can use the shell.
  if (outcome) outcome(delivery);
  return {};
}

void FakeShell::set_event_delivery(shell::EventDelivery delivery) {
  std::lock_guard lock(mutex_);
  delivery_ = delivery;
}

// Has its own operation name, so failing "emit" does not affect it. The label is not checked
// against the existing windows.
shell::Status FakeShell::emit_to(std::string_view label, std::string_view event, const ojson& payload) {
  std::lock_guard lock(mutex_);
  if (auto failure = record_locked("emit_to", label, std::string(event))) return unexpected(*failure);
  events_.push_back(RecordedEvent{std::string(label), std::string(event), payload});
  changed_.notify_all();
  return {};
}

void FakeShell::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(main_mutex_);
    main_queue_.push_back(std::move(fn));
  }
  // The loop and `drain` sleep on the same condition variable; waking only one could pick a
  // `drain` caller and leave the job waiting.
  main_cv_.notify_all();
}

bool FakeShell::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

shell::Result<shell::TrayIconHandle> FakeShell::create_tray(const std::vector<std::uint8_t>& icon_png,
                                                     std::vector<shell::MenuItem> menu,
                                                     std::function<void(Shell&, std::string_view)> on_menu) {
  std::lock_guard lock(mutex_);
  if (auto failure = record_locked("create_tray", "", std::to_string(menu.size()))) return unexpected(*failure);
  // Each successful call gets a new id ("tray-1", then "tray-2") and replaces the earlier tray,
  // whose handle `set_tray_menu` then refuses. An injected failure leaves the old tray and its
  // handler in place.
  shell::TrayIconHandle handle{"tray-" + std::to_string(++tray_serial_)};
  tray_ = TrayRecord{handle, icon_png, std::move(menu)};
  tray_handler_ = std::move(on_menu);
  return handle;
}

shell::Status FakeShell::set_tray_menu(const shell::TrayIconHandle& tray, std::vector<shell::MenuItem> menu) {
  std::lock_guard lock(mutex_);
  if (auto failure = record_locked("set_tray_menu", "", std::to_string(menu.size()))) return unexpected(*failure);
  if (!tray_ || tray_->handle != tray) return unexpected(std::string("no such tray icon: ") + tray.id);
  tray_->menu = std::move(menu);
  return {};
}

shell::Result<std::optional<shell::ClipboardText>> FakeShell::read_clipboard_text(std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (auto failure = record_locked("read_clipboard_text", "", std::to_string(max_bytes))) return unexpected(*failure);
  if (!clipboard_) return std::optional<shell::ClipboardText>();
  // The limit is in bytes and inclusive: a 5-byte text is returned whole for a limit of 5, and for
  // 4 comes back empty with the flag set. An empty string still counts as text, unlike no
  // clipboard value.
  if (clipboard_->size() > max_bytes) return std::optional<shell::ClipboardText>(shell::ClipboardText{{}, true});
  return std::optional<shell::ClipboardText>(shell::ClipboardText{*clipboard_, false});
}

shell::Result<std::filesystem::path> FakeShell::app_data_dir() {
  std::lock_guard lock(mutex_);
  if (auto failure = record_locked("app_data_dir", "")) return unexpected(*failure);
  return data_dir_;
}

shell::Status FakeShell::open_with_system(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  std::string joined;
  // Argument boundaries are lost in the joined form: {"a", "b c"} and {"a", "b", "c"} both become
  // "a b c".
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  if (auto failure = record_locked("open_with_system", "", joined)) return unexpected(*failure);
  opened_.push_back(joined);
  return {};
}

// Throws because the method must not return. The main thread keeps running, so the fake can still
// be driven and inspected afterwards. An injected failure is logged but does not stop the exit.
void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    record_locked("exit", "", std::to_string(code));
    exit_code_ = code;
  }
  throw Exited{code, false};
}

void FakeShell::restart() {
  {
    std::lock_guard lock(mutex_);
    record_locked("restart", "");
    restart_ = true;
  }
  throw Exited{0, true};
}

}  // namespace tervia::testing
