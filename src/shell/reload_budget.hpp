#pragma once
// How often a window's page is reloaded after its web process ended: a page that takes its process down
// while it loads would otherwise be reloaded for ever. A few reloads within a span are allowed; one more
// termination within that span spends the budget for good.
#include <chrono>
#include <cstddef>
#include <deque>

namespace tervia::shell {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxReloads = 3;
  static constexpr std::chrono::seconds kSpan{60};

  // A termination at `now`: true when the page may be reloaded; false once `kMaxReloads` reloads already
  // happened within the last `kSpan` (and for every termination after that).
  bool allow_reload(Clock::time_point now) {
    if (spent_) return false;
    while (!reloads_.empty() && now - reloads_.front() >= kSpan) reloads_.pop_front();
    if (reloads_.size() >= kMaxReloads) {
      spent_ = true;
      return false;
    }
    reloads_.push_back(now);
    return true;
  }
  bool spent() const { return spent_; }

 private:
  std::deque<Clock::time_point> reloads_;
  bool spent_ = false;
};

}  // namespace tervia::shell
