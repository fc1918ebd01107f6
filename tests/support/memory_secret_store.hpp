#pragma once
// An in-memory key store for tests, scriptable per call: fail the n-th call of an operation, or make writes
// store something else so that the read-back differs. Thread-safe.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/secrets/secret_store.hpp"

namespace tervia::test {

class MemorySecretStore final : public SecretStore {
 public:
  SecretResult get(std::string_view account) override;
  SecretStatus set(std::string_view account, std::string_view value) override;
  SecretStatus remove(std::string_view account) override;

  // The `nth` call (1-based) of `op` ("get", "set", "remove") fails with `text`. A `set` that fails this way
  // writes nothing.
  void fail_call(const std::string& op, std::size_t nth, std::string text);
  // The `nth` call (1-based) of "set" stores the value with "~" appended and so fails its read-back.
  void corrupt_call(std::size_t nth);
  // Every later write stores the value with "~" appended (read-back mismatch).
  void corrupt_writes(bool on);
  // Every later write is lost (read-back finds no item).
  void drop_writes(bool on);

  // A locked keyring whose every unlock is declined: reading or deleting a stored item and every write fail
  // with kSecretStoreLocked; an account without an item still reads as none.
  void lock(bool on);

  // Seeds or inspects the items directly (not counted as calls).
  void put(const std::string& account, const std::string& value);
  std::map<std::string, std::string> items() const;
  // Every call so far, as "op account".
  std::vector<std::string> calls() const;

 private:
  std::optional<std::string> scripted_failure(const std::string& op);
  SecretResult read(std::string_view account);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::pair<std::string, std::size_t>, std::string> failures_;
  std::set<std::size_t> corrupt_sets_;
  std::vector<std::string> calls_;
  bool corrupt_ = false;
  bool drop_ = false;
  bool locked_ = false;
};

}  // namespace tervia::test
