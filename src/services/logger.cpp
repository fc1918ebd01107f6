/*
 * Formats each log message into one line, writes it to standard output and keeps the entry in a
 * bounded in-memory queue that get_logs copies out. The write happens before and outside the
 * guarded access to the queue, so a slow stdout does not hold up readers, but entries from several
 * threads may be stored in another order than they were printed.
 */
#include "services/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tervia {

ojson LogEntry::to_json() const {
  ojson j = ojson::object();
  j["timestamp"] = timestamp;
  j["level"] = level;
  j["message"] = message;
  return j;
}

std::string local_timestamp() {
  const auto now = std::chrono::system_clock::now();
  // The remainder is the part within the second: 1700000000123 gives 123, printed as ".123". Both
  // parts come from the same `now`, so they belong together.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

namespace {
void write_line(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // write may take only part of the data, so the loop goes on with the rest; an interrupted call
    // is repeated.
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken stdout must not stop the program
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

void Logger::log(std::string_view level, std::string_view message) {
  LogEntry entry{local_timestamp(), std::string(level), std::string(message)};
  std::string line;
  line.reserve(entry.timestamp.size() + entry.level.size() + entry.message.size() + 6);
  line.append("[").append(entry.timestamp).append("] [").append(entry.level).append("] ");
  line.append(entry.message).append("\n");
  write_line(line);
  entries_.with([&](std::deque<LogEntry>& q) {
    // Dropping the oldest first keeps the queue at 500 entries or fewer.
    if (q.size() >= kCapacity) q.pop_front();
    q.push_back(std::move(entry));
  });
}

std::vector<LogEntry> Logger::get_logs() const {
  auto& self = const_cast<Guarded<std::deque<LogEntry>>&>(entries_);
  auto copy = self.with([](std::deque<LogEntry>& q) { return std::vector<LogEntry>(q.begin(), q.end()); });
  return copy ? std::move(*copy) : std::vector<LogEntry>{};
}

void Logger::clear() {
  entries_.with([](std::deque<LogEntry>& q) { q.clear(); });
}

Logger& LOGGER() {
  // Deliberately leaked: the process ends with _exit, and no static destructor may run under live threads.
  static Logger* const instance = new Logger();
  return *instance;
}

}  // namespace tervia
