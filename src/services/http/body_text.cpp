#include "services/http/body_text.hpp"

#include "utils/charset.hpp"

namespace tervia::http {
namespace {

// Peer-chosen words (an encoding or a media type) are shown only when they are short printable ASCII.
bool plain_word(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Text with a NUL, or in which more than one character in ten is a replacement character or a control
// character other than tab and line breaks, is not text a reader could use; a few stray bytes in a short
// text leave it a text.
bool looks_binary(std::string_view text) {
  std::size_t characters = 0;
  std::size_t unreadable = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    ++characters;
    if (c == 0) return true;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) ++unreadable;
    // U+FFFD and the C1 controls, in their UTF-8 form.
    if (c == 0xEF && text.substr(i, 3) == "\xEF\xBF\xBD") ++unreadable;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) ++unreadable;
  }
  return unreadable >= 8 && unreadable * 10 > characters;
}

bool is_identity(std::string_view encoding) {
  if (encoding.size() != 8) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    char c = encoding[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "identity"[i]) return false;
  }
  return true;
}

std::string size_text(const BoundedBody& body) {
  return (body.complete ? "" : "至少 ") + std::to_string(body.bytes.size()) + " 字节";
}

}  // namespace

std::string displayable_body(const BoundedBody& body, std::string_view content_type,
                             std::string_view content_encoding) {
  const std::string_view encoding = trim_spaces(content_encoding);
  if (!encoding.empty() && !is_identity(encoding) && !body.bytes.empty()) {
    const std::string name = plain_word(encoding) ? std::string(encoding) : std::string("未知编码");
    return "[" + name + " 压缩的响应体，" + size_text(body) + "，未显示]";
  }
  std::string text = decode_body_text(body.bytes, content_type);
  if (!looks_binary(text)) return text;
  const std::string_view type = trim_spaces(content_type.substr(0, content_type.find(';')));
  const std::string shown_type = plain_word(type) ? " (" + std::string(type) + ")" : std::string();
  return "[二进制响应体" + shown_type + "，" + size_text(body) + "，未显示]";
}

std::string displayable_body(const Response& response, const BoundedBody& body) {
  return displayable_body(body, response.header("Content-Type").value_or(""),
                          response.header("Content-Encoding").value_or(""));
}

std::string foreign_content_encoding(const Response& response) {
  const std::string value = response.header("Content-Encoding").value_or("");
  const std::string_view encoding = trim_spaces(value);
  if (encoding.empty() || is_identity(encoding)) return {};
  return plain_word(encoding) ? std::string(encoding) : std::string("未知编码");
}

}  // namespace tervia::http
