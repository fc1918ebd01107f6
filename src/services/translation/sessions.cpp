/*
 * Keeps at most one current session in a guarded cell, where each operation does its check and its
 * change under one lock. Ids are compared so that a late call from a replaced session cannot end
 * its successor.
 */
#include "services/translation/sessions.hpp"

#include "utils/uuid.hpp"

namespace tervia {

SessionManager::SessionManager() : cell_(std::make_shared<Guarded<std::optional<SessionHandle>>>()) {}

SessionHandle SessionManager::begin() {
  // Id and token are made before the lock is taken.
  SessionHandle handle{new_uuid_v4(), std::stop_source{}};
  cell_->with([&](std::optional<SessionHandle>& current) {
    // Must precede the assignment, which drops the old handle.
    if (current) current->source.request_stop();
    // The copy shares its stop state with the returned handle, so a later cancel reaches the
    // caller.
    current = handle;
  });
  return handle;
}

std::optional<std::string> SessionManager::cancel(std::optional<std::string_view> request_id) {
  auto taken = cell_->with([&](std::optional<SessionHandle>& current) -> std::optional<std::string> {
    if (!current) return std::nullopt;
    if (request_id && current->request_id != *request_id) return std::nullopt;
    current->source.request_stop();
    // Moved out first, because reset destroys the handle.
    std::string id = std::move(current->request_id);
    current.reset();
    return id;
  });
  return taken ? std::move(*taken) : std::nullopt;
}

bool SessionManager::finish(std::string_view request_id) {
  return cell_
      ->with([&](std::optional<SessionHandle>& current) {
        // If B has replaced A, finishing A returns false and leaves B current.
        if (!current || current->request_id != request_id) return false;
        current.reset();
        return true;
      })
      .value_or(false);
}

bool SessionManager::is_current(std::string_view request_id) const {
  return cell_->with([&](std::optional<SessionHandle>& current) { return current && current->request_id == request_id; })
      .value_or(false);
}

bool SessionManager::has_current() const {
  return cell_->with([](std::optional<SessionHandle>& current) { return current.has_value(); }).value_or(false);
}

}  // namespace tervia
