#pragma once
// The one-permit lock that serialises profile changes: from the first key read to the end of the
// database write and of any key restore. A holder must never wait on work queued on the command worker
// pool (waiters may occupy every worker); the key store and the database are served on their own threads.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tervia {

class ProfileLock {
 public:
  // Releases the permit when destroyed. Movable, not copyable.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        if (lock_) lock_->release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    ~Permit() {
      if (lock_) lock_->release();
    }

   private:
    friend class ProfileLock;
    explicit Permit(ProfileLock* lock) : lock_(lock) {}
    ProfileLock* lock_;
  };

  ProfileLock() = default;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

  // Waits until the permit is free.
  Permit acquire();
  // Waits until the permit is free or the token fires; none when abandoned (nothing is held then).
  std::optional<Permit> acquire(std::stop_token token);
  std::optional<Permit> try_acquire();

 private:
  void release();

  std::mutex mutex_;
  std::condition_variable_any freed_;
  bool held_ = false;
};

}  // namespace tervia
