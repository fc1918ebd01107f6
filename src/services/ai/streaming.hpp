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

// Bytes to lines. A line ends at LF; one CR right before it is dropped; a lone CR is no line break.
class LineDecoder {
 public:
  Expected<std::vector<std::string>, AIError> push(std::string_view chunk);
  Expected<std::optional<std::string>, AIError> finish();

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no LF
};

// Lines to the data frames of server-sent events.
class SseDecoder {
 public:
  // push + consume_lines in one step.
  Expected<std::vector<std::string>, AIError> push(std::string_view chunk);
  std::vector<std::string> consume_lines(std::vector<std::string> lines);
  Expected<std::vector<std::string>, AIError> finish();

  LineDecoder& lines() noexcept { return lines_; }

 private:
  void consume_line(std::string& line, std::vector<std::string>& out);
  LineDecoder lines_;
  std::vector<std::string> pending_;
};

// Lines to JSON values; blank lines are skipped.
class NdjsonDecoder {
 public:
  Expected<std::vector<json>, AIError> push(std::string_view chunk);
  Expected<std::vector<json>, AIError> finish();

  static Expected<std::vector<json>, AIError> parse_lines(const std::vector<std::string>& lines);

 private:
  LineDecoder lines_;
};

}  // namespace tervia
