#include "services/ai/streaming.hpp"

#include <cstring>

#include "utils/text.hpp"

namespace tervia {

namespace {

// Length of the valid sequence at i, or 0 with `bad` set to the length of the faulty prefix.
std::size_t utf8_sequence(std::string_view b, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  unsigned char c = byte(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t got = 0; got < need; ++got, ++j) {
    if (j >= b.size()) {
      bad = j - i;
      return 0;
    }
    unsigned char d = byte(j);
    if (d < lo || d > hi) {
      bad = j - i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

Expected<std::string, AIError> decode_line(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return unexpected(AIError::parse("流式响应包含无效 UTF-8: " + utf8_fault(bytes).value_or("invalid utf-8")));
}

// Builds the value like the library's own parser, without exceptions, and keeps the description of the
// first fault.
class DescribingDomParser {
 public:
  explicit DescribingDomParser(json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (description_.empty()) description_ = ex.what();
    return dom_.parse_error(position, last_token, ex);
  }

  const std::string& description() const { return description_; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::string description_;
};

}  // namespace

std::optional<std::string> utf8_fault(std::string_view b) {
  for (std::size_t i = 0; i < b.size();) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(b, i, bad);
    if (len == 0) {
      // Only a sequence that could still be completed is "incomplete"; a byte that can never start
      // one (0x80-0xC1, 0xF5-0xFF) is invalid even at the very end.
      const unsigned char lead = static_cast<unsigned char>(b[i]);
      const bool incomplete = lead >= 0xC2 && lead <= 0xF4 && i + bad >= b.size();
      return (incomplete ? std::string("incomplete utf-8 byte sequence from index ")
                         : "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index ") +
             std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

Expected<json, std::string> parse_json_described(std::string_view text) {
  json value;
  DescribingDomParser parser(value);
  if (json::sax_parse(text.begin(), text.end(), &parser)) return value;
  std::string what = parser.description().empty() ? std::string("invalid JSON") : parser.description();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return unexpected(std::move(what));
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
  std::size_t search = scanned_;
  for (;;) {
    const void* hit = std::memchr(buffer_.data() + search, '\n', buffer_.size() - search);
    if (!hit) break;
    std::size_t lf = static_cast<const char*>(hit) - buffer_.data();
    if (lf - start > max_line_) return unexpected(AIError::parse(stream_line_too_long_text(max_line_)));
    std::size_t end = lf;
    if (end > start && buffer_[end - 1] == '\r') --end;
    auto line = decode_line(std::string_view(buffer_).substr(start, end - start));
    if (!line) return unexpected(std::move(line).error());
    lines.push_back(std::move(*line));
    start = lf + 1;
    search = start;
  }
  if (start > 0) buffer_.erase(0, start);
  scanned_ = buffer_.size();
  // A line that has already outgrown the limit can only fail once it ends; fail now instead of holding it.
  if (buffer_.size() > max_line_) return unexpected(AIError::parse(stream_line_too_long_text(max_line_)));
  return lines;
}

Expected<std::optional<std::string>, AIError> LineDecoder::finish() {
  scanned_ = 0;
  if (buffer_.empty()) return std::optional<std::string>();
  std::string rest;
  rest.swap(buffer_);
  if (rest.back() == '\r') rest.pop_back();
  auto line = decode_line(rest);
  if (!line) return unexpected(std::move(line).error());
  return std::optional<std::string>(std::move(*line));
}

Expected<void, AIError> SseDecoder::consume_line(std::string& line, std::vector<std::string>& out) {
  if (line.empty()) {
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
    std::size_t skip = (line.size() > 5 && line[5] == ' ') ? 6 : 5;
    line.erase(0, skip);
    pending_bytes_ += line.size() + (pending_.empty() ? 0 : 1);
    if (pending_bytes_ > max_frame_) return unexpected(AIError::parse(stream_frame_too_long_text(max_frame_)));
    pending_.push_back(std::move(line));
  }
  return {};
}

Expected<std::vector<std::string>, AIError> SseDecoder::push(std::string_view chunk) {
  auto lines = lines_.push(chunk);
  if (!lines) return unexpected(std::move(lines).error());
  std::vector<std::string> frames;
  for (auto& line : *lines)
    if (auto r = consume_line(line, frames); !r) return unexpected(std::move(r).error());
  return frames;
}

Expected<std::vector<std::string>, AIError> SseDecoder::finish() {
  auto last = lines_.finish();
  if (!last) return unexpected(std::move(last).error());
  std::vector<std::string> frames;
  if (*last)
    if (auto r = consume_line(**last, frames); !r) return unexpected(std::move(r).error());
  std::string empty;
  if (auto r = consume_line(empty, frames); !r) return unexpected(std::move(r).error());
  return frames;
}

Expected<std::vector<json>, AIError> NdjsonDecoder::parse_lines(const std::vector<std::string>& lines) {
  std::vector<json> values;
  for (const auto& line : lines) {
    if (is_blank(line)) continue;
    auto value = parse_json_described(line);
    if (!value) return unexpected(AIError::parse("NDJSON 帧解析失败: " + value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

Expected<std::vector<json>, AIError> NdjsonDecoder::push(std::string_view chunk) {
  auto lines = lines_.push(chunk);
  if (!lines) return unexpected(std::move(lines).error());
  return parse_lines(*lines);
}

Expected<std::vector<json>, AIError> NdjsonDecoder::finish() {
  auto last = lines_.finish();
  if (!last) return unexpected(std::move(last).error());
  if (!*last) return std::vector<json>();
  return parse_lines({std::move(**last)});
}

}  // namespace tervia
