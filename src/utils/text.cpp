/*
 * Decodes, measures, trims and rewrites UTF-8 text. `read_utf8` is the single strict decoder:
 * validation, lossy repair, trimming and lower-casing go through it, directly or by `decode_utf8`,
 * which steps over malformed input one byte at a time so that loops still advance. Counting and
 * cutting by characters instead look just for bytes that are not continuation bytes, so they need
 * no decoding. The functions share no mutable state.
 */
#include "utils/text.hpp"

#include <locale.h>

#include <cwctype>

namespace tervia {

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the typographic spaces; U+200B, zero width space, is not White_Space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The lead byte gives the length and the top bits, and each continuation byte adds six bits. For
// E2 82 AC, 2 becomes 0x82 and then 0x20AC, the euro sign, with size 3. `pos` must be inside the
// text, since the first byte is read unchecked.
Utf8Sequence read_utf8(std::string_view s, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return {lead, 1, true, false};
  std::size_t trail = 0;  // continuation bytes the lead asks for
  char32_t cp = 0;
  // The range of the first continuation byte: narrower after the leads that would otherwise allow an
  // overlong form, a surrogate or a value above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {};  // 0x80-0xC1 and 0xF5-0xFF start nothing
  }
  std::size_t end = pos + 1;
  for (std::size_t i = 0; i < trail; ++i, ++end) {
    if (end >= s.size()) return {kReplacementCharacter, end - pos, false, true};
    const auto b = static_cast<unsigned char>(s[end]);
    // The offending byte is not counted, so it is read afresh as a possible start: E2 41 gives a
    // malformed sequence of size 1 and then 'A'.
    if (b < lo || b > hi) return {kReplacementCharacter, end - pos, false, false};
    cp = (cp << 6) | (b & 0x3F);
    // Just the first continuation byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, trail + 1, true, false};
}

char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept {
  const Utf8Sequence seq = read_utf8(s, pos);
  pos += seq.valid ? seq.size : 1;
  return seq.value;
}

std::size_t valid_utf8_prefix(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Sequence seq = read_utf8(s, pos);
    if (!seq.valid) return pos;
    pos += seq.size;
  }
  return pos;
}

bool is_valid_utf8(std::string_view s) noexcept { return valid_utf8_prefix(s) == s.size(); }

// For E2 82 41, MaximalSubpart yields one U+FFFD and then 'A', while EachByte yields two before
// it.
std::string utf8_lossy(std::string_view bytes, Utf8Replacement replacement) {
  std::size_t pos = valid_utf8_prefix(bytes);
  std::string out(bytes.substr(0, pos));
  if (pos == bytes.size()) return out;
  out.reserve(bytes.size() + 16);
  while (pos < bytes.size()) {
    const Utf8Sequence seq = read_utf8(bytes, pos);
    if (seq.valid) {
      out.append(bytes.substr(pos, seq.size));
      pos += seq.size;
    } else {
      out += "\xEF\xBF\xBD";
      pos += replacement == Utf8Replacement::MaximalSubpart ? seq.size : 1;
    }
  }
  return out;
}

namespace {
// Start of the last code point before `end` (which must be > 0).
std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
  // A UTF-8 sequence has at most three continuation bytes, so stepping back stops there even in
  // malformed text.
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
    // The decoded sequence must end exactly at `end`; otherwise the tail is malformed and counts
    // as text to keep.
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

// The cut falls on a start byte, so valid characters are not split: for "aé b" and 2 it is byte 3.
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
  // The ellipsis comes on top of the limit: "abc" with limit 2 becomes "ab…", three characters.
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
    // The search resumes after the match in the source, so inserted text is not searched: "aaa"
    // with "aa" to "b" gives "ba".
    from = hit + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// If the locale cannot be created, just A to Z are lowered. Malformed bytes come out as U+FFFD,
// one per byte.
std::string to_lower_unicode(std::string_view text) {
  // glibc's built-in C.UTF-8 locale carries the Unicode case tables; created once, never freed.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = decode_utf8(text, pos);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    } else if (utf8) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace tervia
