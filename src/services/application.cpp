/*
 * Records how the start-up ended and publishes the application state. StartupState tests and
 * writes its status inside one guarded call, so of two competing outcomes the first stays;
 * AppStateSlot gets the same effect from an atomic exchange.
 */
#include "services/application.hpp"

#include "utils/text.hpp"

namespace tervia {

std::string bounded_startup_detail(std::string_view text) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  return bound_chars(flat, 500);
}

StartupErrorInfo StartupErrorInfo::new_(ErrorCode code, std::string message, std::string_view detail) {
  return StartupErrorInfo{std::string(error_code_text(code)), std::move(message), bounded_startup_detail(detail)};
}

std::string StartupErrorInfo::display() const { return code + ": " + detail; }

ojson StartupErrorInfo::to_json() const {
  ojson j = ojson::object();
  j["code"] = code;
  j["message"] = message;
  j["detail"] = detail;
  return j;
}

ojson StartupStatus::to_json() const {
  ojson j = ojson::object();
  switch (kind) {
    case Kind::Initializing: j["status"] = "initializing"; break;
    case Kind::Ready: j["status"] = "ready"; break;
    case Kind::Failed:
      j["status"] = "failed";
      // A failed status without a record still gets an "error" member, as an empty object.
      j["error"] = error ? error->to_json() : ojson::object();
      break;
  }
  return j;
}

void StartupState::set_ready() {
  cell_.with([](StartupStatus& s) {
    if (s.kind == StartupStatus::Kind::Initializing) s = StartupStatus::ready();
  });
}

void StartupState::set_failed(StartupErrorInfo info) {
  cell_.with([&](StartupStatus& s) {
    if (s.kind == StartupStatus::Kind::Initializing) s = StartupStatus::failed(std::move(info));
  });
}

StartupStatus StartupState::status() const {
  // The fallback is returned when the guarded cell cannot be read, so callers then see a failure
  // whatever was stored.
  return cell_.get_or(StartupStatus::failed(
      StartupErrorInfo::new_(ErrorCode::StartupStateUnavailable, "无法读取应用初始化状态。", "初始化状态锁不可用")));
}

bool AppStateSlot::install(std::shared_ptr<const AppState> state) {
  std::shared_ptr<const AppState> expected;
  // The exchange succeeds only while the slot holds null, which is what expected starts as.
  return state_.compare_exchange_strong(expected, std::move(state));
}

std::shared_ptr<const AppState> AppStateSlot::get() const { return state_.load(); }

}  // namespace tervia
