/*
 * Stands in for the window layer in memory. Calls that act on a window go through one private
 * helper, which logs the operation and then looks its name up in a table of failures; events have
 * their own log but use the same table. Queries return fixed values, except window existence,
 * which reads a set of labels. A test fills the set and the table, runs the code under test and
 * then reads the logs.
 */
#pragma once
// Just enough of a shell for the keyboard listener and the permission watch: windows that can be shown,
// focused and made to fail, the event emitter and the opener. Everything is recorded.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tervia::testing {

class WatchShell final : public shell::Shell {
 public:
  // Read only by `window_exists`: `show` or `set_focus` on a label that is not in the set is still
  // recorded and succeeds.
  std::set<std::string, std::less<>> windows = {"main", "permissions"};
  // The key is the bare operation name, so one entry fails that operation for every window:
  // {"show", "x"} fails both `show("main")` and `show("permissions")`. Two keys differ from their
  // method names: "set_size" and "move".
  std::map<std::string, std::string, std::less<>> failures;  // op -> error text
  // Entries read "show main", in call order, and include the calls that were made to fail.
  std::vector<std::string> ops;
  std::vector<std::pair<std::string, std::string>> emitted;  // name, payload JSON
  std::vector<std::vector<std::string>> opened;
  // Not recursive: a test that holds it to read the logs must release it before calling a method
  // that records.
  mutable std::mutex mutex;

  int run(shell::Hooks) override { return 0; }
  StartupState& startup_state() override { return startup_; }
  AppStateSlot& app_state() override { return slot_; }
  bool window_exists(std::string_view label) override {
    std::lock_guard lock(mutex);
    return windows.contains(label);
  }
  shell::Status show(std::string_view label) override { return op("show", label); }
  shell::Status hide(std::string_view label) override { return op("hide", label); }
  shell::Status set_focus(std::string_view label) override { return op("set_focus", label); }
  shell::Status unminimize(std::string_view label) override { return op("unminimize", label); }
  shell::Result<bool> is_focused(std::string_view) override { return false; }
  shell::Result<bool> is_visible(std::string_view) override { return false; }
  shell::Result<shell::PhysicalPosition> outer_position(std::string_view) override { return shell::PhysicalPosition{}; }
  shell::Result<shell::PhysicalSize> outer_size(std::string_view) override { return shell::PhysicalSize{}; }
  shell::Result<shell::PhysicalSize> inner_size(std::string_view) override { return shell::PhysicalSize{}; }
  shell::Result<double> scale_factor(std::string_view) override { return 1.0; }
  shell::Status set_position(std::string_view label, shell::PhysicalPosition) override { return op("set_position", label); }
  shell::Status set_size_logical(std::string_view label, double, double) override { return op("set_size", label); }
  shell::Status center(std::string_view label) override { return op("center", label); }
  shell::Status move_to_active_workspace(std::string_view label) override { return op("move", label); }
  shell::Result<std::optional<shell::Monitor>> current_monitor(std::string_view) override { return std::nullopt; }
  shell::Result<std::optional<shell::Monitor>> primary_monitor() override { return std::nullopt; }
  shell::Result<std::vector<shell::Monitor>> available_monitors() override { return std::vector<shell::Monitor>{}; }
  shell::Result<shell::PhysicalPosition> cursor_position() override { return shell::PhysicalPosition{}; }
  shell::Status emit(std::string_view event, const ojson& payload) override {
    std::lock_guard lock(mutex);
    // The failure check comes before the append, so a failed emission leaves nothing in `emitted`,
    // whereas `op` logs first and fails afterwards.
    if (auto f = failures.find("emit"); f != failures.end()) return unexpected(f->second);
    emitted.emplace_back(std::string(event), dump_json(payload));
    return {};
  }
  shell::Status emit_to(std::string_view, std::string_view event, const ojson& payload) override {
    // Drops the target label and takes no lock itself, because `emit` locks the same mutex.
    return emit(event, payload);
  }
  // Runs `fn` on the calling thread before returning, so posted work is already done when the
  // caller continues.
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  shell::Result<TrayIconHandle> create_tray(const std::vector<std::uint8_t>&, std::vector<shell::MenuItem>,
                                            std::function<void(Shell&, std::string_view)>) override {
    return unexpected(std::string("no tray"));
  }
  shell::Status set_tray_menu(const TrayIconHandle&, std::vector<shell::MenuItem>) override { return {}; }
  shell::Result<std::optional<std::string>> read_clipboard_text() override { return std::optional<std::string>{}; }
  shell::Result<std::filesystem::path> app_data_dir() override { return std::filesystem::path("/nonexistent"); }
  shell::Status open_with_system(const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex);
    opened.push_back(args);
    // Fails on every call, so a test has to judge by `opened` and not by the status.
    return unexpected(std::string("xdg-open failed"));  // ignored by the watch
  }
  [[noreturn]] void exit(int) override { std::abort(); }
  [[noreturn]] void restart() override { std::abort(); }

 private:
  shell::Status op(const char* name, std::string_view label) {
    std::lock_guard lock(mutex);
    ops.push_back(std::string(name) + " " + std::string(label));
    if (auto f = failures.find(name); f != failures.end()) return unexpected(f->second);
    return {};
  }
  StartupState startup_;
  AppStateSlot slot_;
};

}  // namespace tervia::testing
