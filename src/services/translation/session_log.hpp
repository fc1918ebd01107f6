#pragma once
// The opening and closing log lines of a translation or speech session: both kinds write the same fields,
// under their own word ("翻译会话…" / "语音会话…").
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tervia {

enum class SessionKind { Translation, Speech };

// "<kind>会话开始 request_id=<id> input_chars=<n> provider=<provider>".
void log_session_start(SessionKind kind, std::string_view request_id, std::size_t input_chars,
                       std::string_view provider);

// "<kind>会话结束 request_id=<id> input_chars=<n> provider=<provider> elapsed_ms=<ms since started>
// outcome=<outcome> code=<code>"; a code of none is written "-".
void log_session_outcome(SessionKind kind, std::string_view request_id, std::size_t input_chars,
                         std::string_view provider, std::chrono::steady_clock::time_point started,
                         std::string_view outcome, std::optional<std::string_view> code);

}  // namespace tervia
