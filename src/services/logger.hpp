#pragma once
// The program's one log: every line goes to standard output and into a buffer of the last 500 entries.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "utils/guarded.hpp"
#include "utils/json.hpp"

namespace tervia {

struct LogEntry {
  std::string timestamp;
  std::string level;
  std::string message;

  ojson to_json() const;
  bool operator==(const LogEntry&) const = default;
};

class Logger {
 public:
  static constexpr std::size_t kCapacity = 500;

  // Prints "[timestamp] [LEVEL] message" with one write() and stores the entry. Never fails outward.
  void log(std::string_view level, std::string_view message);
  // A copy of all entries, oldest first; empty when the lock is poisoned.
  std::vector<LogEntry> get_logs() const;
  void clear();

  // Tests: poison the buffer's lock.
  void poison_for_test() { entries_.poison_for_test(); }

 private:
  Guarded<std::deque<LogEntry>> entries_;
};

// The process-wide logger, created once on first use and never destroyed.
Logger& LOGGER();

// Local time as "%Y-%m-%d %H:%M:%S.mmm".
std::string local_timestamp();

}  // namespace tervia
