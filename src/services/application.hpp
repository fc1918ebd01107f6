#pragma once
// Managed state: the start-up status (present from the first moment) and the application state
// (installed once, at the end of a successful core start-up). The wiring owns one `ManagedState` and hands it
// to those who read or settle it; the shell never holds it.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/tray_icon.hpp"
#include "utils/error_code.hpp"
#include "utils/guarded.hpp"
#include "utils/json.hpp"

namespace tervia {

class SettingsService;
class DbPool;
class TranslationService;
class SpeechService;

// CR and LF each become one space; then bounded to 500 characters plus "…".
std::string bounded_startup_detail(std::string_view text);

struct StartupErrorInfo {
  std::string code;
  std::string message;
  std::string detail;

  // Code and message copied unchanged; the detail passes `bounded_startup_detail`.
  static StartupErrorInfo new_(ErrorCode code, std::string message, std::string_view detail);
  // "CODE: detail".
  std::string display() const;
  ojson to_json() const;
  bool operator==(const StartupErrorInfo&) const = default;
};

struct StartupStatus {
  enum class Kind { Initializing, Ready, Failed };
  Kind kind = Kind::Initializing;
  std::optional<StartupErrorInfo> error;  // present exactly when Failed

  static StartupStatus initializing() { return {}; }
  static StartupStatus ready() { return {Kind::Ready, std::nullopt}; }
  static StartupStatus failed(StartupErrorInfo e) { return {Kind::Failed, std::move(e)}; }

  // {"status"} or {"status","error"}.
  ojson to_json() const;
  bool operator==(const StartupStatus&) const = default;
};

class StartupState {
 public:
  // Settling is one-way: once ready or failed, later writes are ignored.
  void set_ready();
  void set_failed(StartupErrorInfo info);
  StartupStatus status() const;

  void poison_for_test() { cell_.poison_for_test(); }

 private:
  mutable Guarded<StartupStatus> cell_;
};

class WindowState {
 public:
  bool is_pinned() const { return pinned_.get_or(false); }
  void set_pinned(bool pinned) { pinned_.set(pinned); }
  void poison_for_test() { pinned_.poison_for_test(); }

 private:
  mutable Guarded<bool> pinned_{false};
};

struct AppState {
  std::shared_ptr<SettingsService> settings_service;
  std::shared_ptr<DbPool> db_pool;
  std::shared_ptr<WindowState> window_state;
  std::shared_ptr<Guarded<bool>> dev_mode_enabled;
  std::shared_ptr<Guarded<std::optional<shell::TrayIconHandle>>> tray_slot;
  std::shared_ptr<Guarded<bool>> double_copy_enabled;
  std::shared_ptr<Guarded<bool>> alt_space_enabled;
  std::shared_ptr<TranslationService> translation_service;
  std::shared_ptr<SpeechService> speech_service;
};

// Where the application state is kept: installed once, read from any thread.
class AppStateSlot {
 public:
  // Publishes the state; false (and nothing changes) when one is already installed.
  bool install(std::shared_ptr<const AppState> state);
  // The installed state, or null while none is.
  std::shared_ptr<const AppState> get() const;

 private:
  std::atomic<std::shared_ptr<const AppState>> state_;
};

// The program's managed state, one per run of the event loop. Both members are safe to use from any
// thread: the status is readable from the first moment (before any state exists), the state is installed
// once and read lock-free.
struct ManagedState {
  StartupState startup;
  AppStateSlot app_state;
};

}  // namespace tervia
