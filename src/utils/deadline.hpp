#pragma once
// Request deadlines, the one way the engine bounds a translation or a speech request in time. A request
// that can wait with a deadline itself (the translation reads its stream with `recv_until`) only needs the
// moment; an operation that blocks its caller and watches nothing but a stop token (a speech exchange)
// runs under `CancelOrDeadline`, whose token fires at that moment too.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tervia {

// When a request's time is up; none when it has no deadline.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// `now + timeout` on the steady clock. A zero or negative timeout is up at once (`now`); one too large to
// be represented gives no deadline.
Deadline deadline_after(std::chrono::milliseconds timeout,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Fires a stop source when a cancel token fires or a deadline passes, whichever comes first. A deadline
// is watched by a thread of its own (named `what`) for as long as the watch runs: the operation blocks
// its caller, so nobody else could fire its token on time.
class CancelOrDeadline {
 public:
  // No deadline when `deadline` is none. When no thread can be started, the ERROR line
  // "<what>无法启动: <text>" is written and the watch has no deadline.
  CancelOrDeadline(std::stop_token cancel, Deadline deadline, std::string_view what);
  ~CancelOrDeadline();
  CancelOrDeadline(const CancelOrDeadline&) = delete;
  CancelOrDeadline& operator=(const CancelOrDeadline&) = delete;

  // The token the operation watches.
  std::stop_token token() const { return fire_.get_token(); }
  // Stops the watch; afterwards `timed_out` no longer changes.
  void stop();
  bool timed_out() const;

 private:
  struct Watch;
  std::stop_source fire_;
  std::shared_ptr<Watch> watch_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace tervia
