#pragma once
// A mutex-guarded cell with an explicit "poisoned" flag. A poisoned cell never stops the program: each
// caller decides its own fallback (readers a safe value, writers skip the write). Poisoning happens when
// a writer's function throws while holding the lock, and through `poison_for_test`.
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tervia {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(T&) under the lock; none when the cell is poisoned. An exception thrown by fn poisons the
  // cell and propagates.
  template <class F>
  auto with(F&& fn) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, bool,
                                                       std::invoke_result_t<F, T&>>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        fn(value_);
        return true;
      } else {
        return fn(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // A copy of the value, or `fallback` when poisoned.
  T get_or(T fallback) const {
    std::lock_guard lock(mutex_);
    return poisoned_ ? std::move(fallback) : value_;
  }

  // Stores the value; returns false (and writes nothing) when poisoned.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    value_ = std::move(value);
    return true;
  }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  void poison_for_test() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace tervia
