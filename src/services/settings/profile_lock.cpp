/*
 * Hands out a single permit by setting one flag under a mutex, with waiters parked on a condition
 * variable until the permit is given back.
 */
#include "services/settings/profile_lock.hpp"

namespace tervia {

ProfileLock::Permit ProfileLock::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return !held_; });
  held_ = true;
  return Permit(this);
}

std::optional<ProfileLock::Permit> ProfileLock::acquire(std::stop_token token) {
  std::unique_lock lock(mutex_);
  // The predicate decides the result, so a free permit is granted even when the token has already
  // fired.
  if (!freed_.wait(lock, token, [&] { return !held_; })) return std::nullopt;
  held_ = true;
  return Permit(this);
}

std::optional<ProfileLock::Permit> ProfileLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Permit(this);
}

void ProfileLock::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  freed_.notify_all();
}

}  // namespace tervia
