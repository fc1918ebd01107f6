/*
 * Writes one INFO line when a session opens and one when it closes. Both start from
 * session_fields, so the shared fields keep one order and the two lines can be paired by
 * request_id; the closing line then appends duration, outcome and code.
 */
#include "services/translation/session_log.hpp"

#include <string>

#include "services/logger.hpp"

namespace tervia {

namespace {

std::string_view session_word(SessionKind kind) {
  switch (kind) {
    case SessionKind::Translation: return "翻译会话";
    // Leaves the switch for the final return, so every path yields a word.
    case SessionKind::Speech: break;
  }
  return "语音会话";
}

std::string session_fields(SessionKind kind, std::string_view event, std::string_view request_id,
                           std::size_t input_chars, std::string_view provider) {
  std::string line(session_word(kind));
  line += event;
  line += " request_id=";
  line += request_id;
  line += " input_chars=" + std::to_string(input_chars);
  line += " provider=";
  line += provider;
  return line;
}

}  // namespace

void log_session_start(SessionKind kind, std::string_view request_id, std::size_t input_chars,
                       std::string_view provider) {
  LOGGER().log("INFO", session_fields(kind, "开始", request_id, input_chars, provider));
}

void log_session_outcome(SessionKind kind, std::string_view request_id, std::size_t input_chars,
                         std::string_view provider, std::chrono::steady_clock::time_point started,
                         std::string_view outcome, std::optional<std::string_view> code) {
  // The steady clock does not follow changes of the system time, so these cannot distort the
  // duration. The cast truncates: 1.9 ms is logged as 1.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::string line = session_fields(kind, "结束", request_id, input_chars, provider);
  line += " elapsed_ms=" + std::to_string(elapsed);
  line += " outcome=";
  line += outcome;
  line += " code=";
  line += code.value_or("-");
  LOGGER().log("INFO", line);
}

}  // namespace tervia
