#pragma once
// Decoders that turn a streamed reply body, cut anywhere into byte chunks, into whole frames: UTF-8
// lines, server-sent-event data frames and newline-delimited JSON values. No I/O, no locks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/ai/provider.hpp"
#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia {

// A description of the first UTF-8 fault, none for valid UTF-8.
std::optional<std::string> utf8_fault(std::string_view bytes);

// Parses one JSON value (white space around it allowed) or describes why it is not JSON.
Expected<json, std::string> parse_json_described(std::string_view text);

// A server-sent-event data frame read as JSON; Parse "无效 SSE 数据帧: <why>" when it is not JSON.
Expected<json, AIError> parse_sse_json(std::string_view frame);

// The most a peer may make a decoder hold: one line (its bytes before the LF, a CR included), and one
// server-sent-event data frame (its data lines joined). A stream that goes beyond fails with Parse
// instead of buffering without bound.
inline constexpr std::size_t kMaxStreamLineBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxStreamFrameBytes = 16 * 1024 * 1024;

// "流式响应行过长: 超过 16777216 字节".
std::string stream_line_too_long_text(std::size_t limit);
// "流式响应数据帧过长: 超过 16777216 字节".
std::string stream_frame_too_long_text(std::size_t limit);

// Bytes to lines. A line ends at LF; one CR right before it is dropped; a lone CR is no line break.
class LineDecoder {
 public:
  explicit LineDecoder(std::size_t max_line_bytes = kMaxStreamLineBytes) : max_line_(max_line_bytes) {}
  Expected<std::vector<std::string>, AIError> push(std::string_view chunk);
  Expected<std::optional<std::string>, AIError> finish();

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no LF
  std::size_t max_line_;
};

// Lines to the data frames of server-sent events.
class SseDecoder {
 public:
  explicit SseDecoder(std::size_t max_line_bytes = kMaxStreamLineBytes,
                      std::size_t max_frame_bytes = kMaxStreamFrameBytes)
      : lines_(max_line_bytes), max_frame_(max_frame_bytes) {}
  // The line decoder's push, then the lines to frames.
  Expected<std::vector<std::string>, AIError> push(std::string_view chunk);
  Expected<std::vector<std::string>, AIError> finish();

 private:
  Expected<void, AIError> consume_line(std::string& line, std::vector<std::string>& out);
  LineDecoder lines_;
  std::vector<std::string> pending_;
  std::size_t pending_bytes_ = 0;  // the pending frame's size once joined
  std::size_t max_frame_;
};

// Lines to JSON values; blank lines are skipped.
class NdjsonDecoder {
 public:
  explicit NdjsonDecoder(std::size_t max_line_bytes = kMaxStreamLineBytes) : lines_(max_line_bytes) {}
  Expected<std::vector<json>, AIError> push(std::string_view chunk);
  Expected<std::vector<json>, AIError> finish();

  static Expected<std::vector<json>, AIError> parse_lines(const std::vector<std::string>& lines);

 private:
  LineDecoder lines_;
};

}  // namespace tervia
