#include "utils/text.hpp"

namespace tervia {

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) { ++pos; return b0; }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++pos; return 0xFFFD; }
  if (pos + static_cast<std::size_t>(len) > s.size()) { ++pos; return 0xFFFD; }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) { ++pos; return 0xFFFD; }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++pos; return 0xFFFD; }
  pos += static_cast<std::size_t>(len);
  return cp;
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t before = pos;
    const char32_t cp = decode_utf8(s, pos);
    // A real U+FFFD is three bytes; a replacement for a bad sequence advances one.
    if (cp == 0xFFFD && pos - before != 3) return false;
  }
  return true;
}

namespace {
// Start of the last code point before `end` (which must be > 0).
std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}
}  // namespace

std::string_view trim_view(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_utf8(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = previous_start(s, end);
    std::size_t probe = start;
    const char32_t cp = decode_utf8(s, probe);
    if (probe != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

bool is_blank(std::string_view text) noexcept { return trim_view(text).empty(); }

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::size_t prefix_bytes(std::string_view s, std::size_t chars) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return s.size();
}

std::string bound_chars(std::string_view text, std::size_t limit) {
  const std::size_t cut = prefix_bytes(text, limit);
  if (cut == text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t hit; (hit = text.find(needle, from)) != std::string_view::npos;) {
    out.append(text.substr(from, hit - from));
    out.append(with);
    from = hit + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace tervia
