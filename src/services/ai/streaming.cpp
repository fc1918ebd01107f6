/*
 * Cuts a byte stream that arrives in arbitrary chunks into checked UTF-8 lines, then builds event
 * frames or JSON values from them. LineDecoder keeps the unfinished tail between calls; SseDecoder
 * and NdjsonDecoder each own one and pass every chunk through it first. Call push for the chunks
 * in arrival order, then finish to collect what the last chunk left open. When a push fails, the
 * lines or frames completed earlier in that same call are lost with it, since only the error is
 * returned.
 */
#include "services/ai/streaming.hpp"

#include <cstring>

#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

Expected<std::string, AIError> decode_line(std::string_view bytes) {
  if (auto fault = utf8_fault(bytes)) return unexpected(AIError::parse("流式响应包含无效 UTF-8: " + *fault));
  return std::string(bytes);
}

// Keeps the description of the first fault; the values themselves are not needed (the text is only read
// again after the library's own parser has refused it).
struct FaultRecorder {
  // Returning true tells the parser to go on; the value callbacks have nothing to record and never
  // stop it.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return --depth, true; }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    if (description.empty()) description = ex.what();
    return false;
  }
  // Objects and arrays share one depth count, so kMaxJsonDepth nested containers pass and the next
  // one fails. Returning false here ends the parse without a parse_error call, so the description
  // has to be set on the spot.
  bool open() {
    if (++depth <= kMaxJsonDepth) return true;
    description = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  int depth = 0;
  std::string description;
};

}  // namespace

// The length of the valid prefix is also the index of the first bad byte: for 'a', 'b', 0xFF it is
// 2, and the message ends in "from index 2".
std::optional<std::string> utf8_fault(std::string_view b) {
  const std::size_t at = valid_utf8_prefix(b);
  if (at == b.size()) return std::nullopt;
  // Only a sequence that could still be completed is "incomplete"; a byte that can never start one
  // (0x80-0xC1, 0xF5-0xFF) is invalid even at the very end.
  const Utf8Sequence fault = read_utf8(b, at);
  return (fault.cut_short ? std::string("incomplete utf-8 byte sequence from index ")
                          : "invalid utf-8 sequence of " + std::to_string(fault.size) + " bytes from index ") +
         std::to_string(at);
}

Expected<json, std::string> parse_json_described(std::string_view text) {
  if (auto value = parse_json(text)) return std::move(*value);
  // The same reading once more, now for the words of the first fault.
  FaultRecorder recorder;
  (void)json::sax_parse(text.begin(), text.end(), &recorder);
  // The fallback covers text that parse_json refused but this second pass accepts. It also keeps
  // the string non-empty, which the front() call below needs.
  std::string what = recorder.description.empty() ? std::string("invalid JSON") : std::move(recorder.description);
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return unexpected(std::move(what));
}

Expected<json, AIError> parse_sse_json(std::string_view frame) {
  return TRY_MAP(parse_json_described(frame),
                 [](const std::string& fault) { return AIError::parse("无效 SSE 数据帧: " + fault); });
}

std::string stream_line_too_long_text(std::size_t limit) {
  return "流式响应行过长: 超过 " + std::to_string(limit) + " 字节";
}

std::string stream_frame_too_long_text(std::size_t limit) {
  return "流式响应数据帧过长: 超过 " + std::to_string(limit) + " 字节";
}

Expected<std::vector<std::string>, AIError> LineDecoder::push(std::string_view chunk) {
  std::vector<std::string> lines;
  if (chunk.empty() && buffer_.empty()) return lines;
  buffer_.append(chunk);
  std::size_t start = 0;
  // Scanning resumes behind the bytes already searched, so a long line arriving in many chunks is
  // not searched again each time. With "abc" held and "d" plus LF pushed, the search starts at 3,
  // finds the LF at 4 and yields "abcd".
  std::size_t search = scanned_;
  for (;;) {
    const void* hit = std::memchr(buffer_.data() + search, '\n', buffer_.size() - search);
    if (!hit) break;
    std::size_t lf = static_cast<const char*>(hit) - buffer_.data();
    // Measured before the CR is dropped, so the CR counts: "abc" with CR LF needs a limit of at
    // least 4.
    if (lf - start > max_line_) return unexpected(AIError::parse(stream_line_too_long_text(max_line_)));
    std::size_t end = lf;
    // The end > start test protects empty lines, where the byte before the LF belongs to the
    // previous line or lies before the buffer.
    if (end > start && buffer_[end - 1] == '\r') --end;
    // UTF-8 is checked on whole lines, not on chunks, because a chunk may end in the middle of a
    // multi-byte character.
    lines.push_back(TRY(decode_line(std::string_view(buffer_).substr(start, end - start))));
    start = lf + 1;
    search = start;
  }
  // Erasing once after the loop moves the tail a single time however many lines were found. What
  // remains holds no LF, which is what makes scanned_ equal to the buffer size.
  if (start > 0) buffer_.erase(0, start);
  scanned_ = buffer_.size();
  // A line that has already outgrown the limit can only fail once it ends; fail now instead of holding it.
  if (buffer_.size() > max_line_) return unexpected(AIError::parse(stream_line_too_long_text(max_line_)));
  return lines;
}

// Hands out an unterminated tail as the last line and leaves the decoder empty. No tail gives no
// line, while a tail of one CR gives an empty line.
Expected<std::optional<std::string>, AIError> LineDecoder::finish() {
  scanned_ = 0;
  if (buffer_.empty()) return std::optional<std::string>();
  std::string rest;
  rest.swap(buffer_);
  if (rest.back() == '\r') rest.pop_back();
  return std::optional<std::string>(TRY(decode_line(rest)));
}

// A blank line closes the pending frame, a "data:" line adds to it, and other lines are dropped.
// The text is moved out of the line, so callers must not use it afterwards.
Expected<void, AIError> SseDecoder::consume_line(std::string& line, std::vector<std::string>& out) {
  if (line.empty()) {
    // Without pending data a blank line produces no frame, so repeated blank lines do no harm.
    if (pending_.empty()) return {};
    if (pending_.size() == 1) {
      out.push_back(std::move(pending_.front()));
    } else {
      std::string joined;
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (i) joined += '\n';
        joined += pending_[i];
      }
      out.push_back(std::move(joined));
    }
    pending_.clear();
    pending_bytes_ = 0;
    return {};
  }
  if (line.size() >= 5 && line.compare(0, 5, "data:") == 0) {
    // One space after the colon is dropped, further ones are data. A bare "data:" adds an empty
    // string, which still counts as pending and so yields a frame.
    std::size_t skip = (line.size() > 5 && line[5] == ' ') ? 6 : 5;
    line.erase(0, skip);
    // The extra 1 is the LF that will join this line to the one before: "a" then "bc" counts 1,
    // then 1 + 2 + 1 = 4, the size of the joined text. It must be added before the push_back,
    // while pending_ still tells whether this is the first line.
    pending_bytes_ += line.size() + (pending_.empty() ? 0 : 1);
    if (pending_bytes_ > max_frame_) return unexpected(AIError::parse(stream_frame_too_long_text(max_frame_)));
    pending_.push_back(std::move(line));
  }
  return {};
}

Expected<std::vector<std::string>, AIError> SseDecoder::push(std::string_view chunk) {
  auto lines = TRY(lines_.push(chunk));
  std::vector<std::string> frames;
  for (auto& line : lines) TRY(consume_line(line, frames));
  return frames;
}

Expected<std::vector<std::string>, AIError> SseDecoder::finish() {
  auto last = TRY(lines_.finish());
  std::vector<std::string> frames;
  if (last) TRY(consume_line(*last, frames));
  // An invented blank line closes a frame that the stream ended without closing. It must come
  // after the last real line, which may still belong to that frame.
  std::string empty;
  TRY(consume_line(empty, frames));
  return frames;
}

// One line that is not JSON fails the whole batch, including the values parsed before it.
Expected<std::vector<json>, AIError> NdjsonDecoder::parse_lines(const std::vector<std::string>& lines) {
  std::vector<json> values;
  for (const auto& line : lines) {
    if (is_blank(line)) continue;
    values.push_back(TRY_MAP(parse_json_described(line),
                             [](const std::string& fault) { return AIError::parse("NDJSON 帧解析失败: " + fault); }));
  }
  return values;
}

Expected<std::vector<json>, AIError> NdjsonDecoder::push(std::string_view chunk) {
  return parse_lines(TRY(lines_.push(chunk)));
}

Expected<std::vector<json>, AIError> NdjsonDecoder::finish() {
  auto last = TRY(lines_.finish());
  if (!last) return std::vector<json>();
  return parse_lines({std::move(*last)});
}

}  // namespace tervia
