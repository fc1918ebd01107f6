#pragma once
// One current session per service: starting a session replaces (and cancels) the one before it, and a
// session can be cancelled by its id or as whichever is current. Cancellation tokens are
// std::stop_source/std::stop_token: firing one only wakes its waiters (their stop callbacks never do
// more), so a token may be fired under the session lock and on the main thread.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/guarded.hpp"

namespace tervia {

struct SessionHandle {
  std::string request_id;    // lower-case hyphenated UUID v4
  std::stop_source source;   // fires the session's token; copies share one state

  std::stop_token token() const { return source.get_token(); }
  bool is_cancelled() const { return source.stop_requested(); }
};

class SessionManager {
 public:
  SessionManager();

  // Starts a new session and makes it current, firing the token of the session it replaces. With a
  // poisoned lock the new session is returned but never becomes current.
  SessionHandle begin();

  // Takes out the current session (only when its id equals `request_id`, when one is given), fires its
  // token and returns its id; none when nothing matched.
  std::optional<std::string> cancel(std::optional<std::string_view> request_id);

  // Drops the current session without firing its token when its id equals `request_id`.
  bool finish(std::string_view request_id);

  bool is_current(std::string_view request_id) const;

  // True when any session is current.
  bool has_current() const;

  void poison_for_test() { cell_->poison_for_test(); }

 private:
  // Copies of the manager share this cell.
  std::shared_ptr<Guarded<std::optional<SessionHandle>>> cell_;
};

}  // namespace tervia
