/*
 * Keeps secrets in a map and lets a test script failures. The get, set and remove calls each take
 * the mutex, record the call, count it and look for a scripted failure, and only then consult the
 * locked state and the items. Seeding and inspecting bypass the record and the counts.
 */
#include "support/memory_secret_store.hpp"

namespace tervia::test {

std::optional<std::string> MemorySecretStore::scripted_failure(const std::string& op) {
  // Counting starts with the store, not with the scripting: after two "set" calls, the next one to
  // fail is number 3. Failed calls count too.
  const std::size_t n = ++counts_[op];
  auto it = failures_.find({op, n});
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Takes no lock itself: callers already hold the mutex, which is not recursive.
SecretResult MemorySecretStore::read(std::string_view account) {
  auto it = items_.find(std::string(account));
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

SecretResult MemorySecretStore::get(std::string_view account) {
  std::lock_guard lock(mutex_);
  calls_.push_back("get " + std::string(account));
  if (auto f = scripted_failure("get")) return unexpected(*f);
  if (locked_ && items_.count(std::string(account))) return unexpected(std::string(kSecretStoreLocked));
  return read(account);
}

SecretStatus MemorySecretStore::set(std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set " + std::string(account));
  if (auto f = scripted_failure("set")) return unexpected(*f);
  if (locked_) return unexpected(std::string(kSecretStoreLocked));
  // scripted_failure has already counted this call, so counts_["set"] is its own 1-based number.
  const bool corrupt = corrupt_ || corrupt_sets_.count(counts_["set"]) > 0;
  return write_and_verify(
      [&]() -> SecretStatus {
        // With corruption on, "abc" is stored as "abc~" and the read-back differs. A dropped write
        // still reports success here and leaves any older item in place, so only the read-back can
        // notice it.
        if (!drop_) items_[std::string(account)] = std::string(value) + (corrupt ? "~" : "");
        return {};
      },
      [&] { return read(account); }, value);
}

SecretStatus MemorySecretStore::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove " + std::string(account));
  if (auto f = scripted_failure("remove")) return unexpected(*f);
  if (locked_ && items_.count(std::string(account))) return unexpected(std::string(kSecretStoreLocked));
  items_.erase(std::string(account));
  return {};
}

void MemorySecretStore::lock(bool on) {
  std::lock_guard lock(mutex_);
  locked_ = on;
}

void MemorySecretStore::fail_call(const std::string& op, std::size_t nth, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[{op, nth}] = std::move(text);
}

void MemorySecretStore::corrupt_call(std::size_t nth) {
  std::lock_guard lock(mutex_);
  corrupt_sets_.insert(nth);
}

void MemorySecretStore::corrupt_writes(bool on) {
  std::lock_guard lock(mutex_);
  corrupt_ = on;
}

void MemorySecretStore::drop_writes(bool on) {
  std::lock_guard lock(mutex_);
  drop_ = on;
}

void MemorySecretStore::put(const std::string& account, const std::string& value) {
  std::lock_guard lock(mutex_);
  items_[account] = value;
}

std::map<std::string, std::string> MemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<std::string> MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace tervia::test
