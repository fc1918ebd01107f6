/*
 * Passes questions from any thread to the running listener through two callbacks. Both are called
 * with the mutex held, so neither may call back into this object.
 */
#include "services/hotkey/summon_key_grab.hpp"

namespace tervia::hotkey {

std::optional<bool> SummonKeyGrab::held() const {
  std::lock_guard lock(mutex_);
  if (!held_) return std::nullopt;
  return held_();
}

void SummonKeyGrab::retry() const {
  std::lock_guard lock(mutex_);
  if (retry_) retry_();
}

void SummonKeyGrab::attach(std::function<bool()> held, std::function<void()> retry) {
  std::lock_guard lock(mutex_);
  held_ = std::move(held);
  retry_ = std::move(retry);
}

void SummonKeyGrab::detach() { attach({}, {}); }

SummonKeyGrab& summon_key_grab() {
  // Deliberately not destroyed, so threads still running at process exit can use it.
  static auto* const grab = new SummonKeyGrab();
  return *grab;
}

}  // namespace tervia::hotkey
