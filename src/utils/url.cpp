/*
 * Parses URL text into its parts in the manner of the WHATWG URL state machine and writes them
 * back in normalised form. `UrlParser::run` first strips the input, then feeds it a character at a
 * time through states that fill the `Url`; the authority's host goes through `parse_url_host`,
 * which picks IPv6, opaque, IPv4 or domain handling. The parser stores parts already
 * percent-encoded where needed, so `path` and `href` merely join them. There is no base URL, so
 * relative input is refused, and a parse failure yields none instead of a partial `Url`.
 */
#include "utils/url.hpp"

#include <idn2.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tervia {

namespace {

constexpr std::size_t kEof = static_cast<std::size_t>(-1);

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Callers must have checked `is_hex`, because anything else falls through to the upper-case
// branch.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be escaped in a given part. Control bytes and everything above 0x7E
// are escaped in each set, so non-ASCII text is escaped byte by byte. '%' is in no set, so escapes
// already present pass through and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void encode_byte(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) encode_byte(out, c, set);
  return out;
}

// A '%' without two hex digits after it is kept as it is: "%4" and "%zz" come back unchanged, and
// "%41" becomes "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One IPv4 part: decimal, 0x-hex or 0-octal. None on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero; "0" alone does not get here empty, because the octal branch needs
  // two characters.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate; anything this large fails later
  }
  return v;
}

// Returns at least one part, so callers may use `back()`; "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills the bytes the others leave: for "1.2" the limit is 2^24 and the address
  // becomes 1.0.0.2. With one to four parts the shift stays between 8 and 32.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Takes the text without brackets, reads up to eight 16-bit pieces into `a`, and returns the
// compressed text with brackets. `piece` is the next slot and `compress` the slot just after the
// one "::" takes up, or -1 when there is no "::".
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to an IPv4 tail, so go back and read them as decimal.
      // The tail fills two pieces, hence `piece` may be at most 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int n = at(p) - '0';
          // -1 marks no digit yet, so a second digit after a leading zero is refused: "01" is not
          // allowed.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, leaving zeros in the gap. For "1::2",
    // `compress` is 2 and `piece` 3, so one swap puts a[2] into a[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison against a starting length of 1 keeps the first of equal runs and
    // leaves a lone zero written out.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before has already written one colon, so one more completes "::"; at index 0
      // both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ASCII names are just lower-cased; others go through libidn2, whose result must be released with
// `idn2_free`.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out = domain;
    for (char& c : out) c = lower(c);
    return out;
  }
  char* converted = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || converted == nullptr) {
    if (converted) idn2_free(converted);
    return std::nullopt;
  }
  std::string out(converted);
  idn2_free(converted);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Accepts escaped dots in either case, so "%2E." climbs like "..". Lengths 4 and 6 are the only
// ones the escaped forms can have.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 || s.size() == 6) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
  }
  return false;
}
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

}  // namespace

// Decides what kind of host the text is. Brackets mean IPv6. An opaque host, from a scheme that is
// not special, is just checked and escaped. A domain is percent-decoded before the checks, so
// "a%2Fb" is refused for its '/', and a name ending in a number must parse as IPv4 or fail.
std::optional<std::string> parse_url_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (unsigned char c : input)
      if (forbidden_host(c)) return std::nullopt;
    return encode(input, EncodeSet::C0);
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

class UrlParser {
 public:
  static std::optional<Url> run(std::string_view raw);
};

// Each pass handles one character in the current state; the position after the last character gets
// a pass with c == -1, so states can finish what they hold. `--p` undoes the loop's step, so the
// next state sees the same character. `buffer` collects the current part and must be empty when
// the next part starts, save for a drive letter passed from FileHost to Path.
std::optional<Url> UrlParser::run(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are cut; tabs and newlines anywhere are removed.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

  enum class S {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
    Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
  };
  Url url;
  S state = S::SchemeStart;
  std::string buffer;
  bool at_seen = false, inside_brackets = false, password_seen = false;
  bool special = false;
  const std::size_t n = in.size();

  for (std::size_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : -1;
    const bool eof = c == -1;
    switch (state) {
      case S::SchemeStart:
        if (!eof && is_alpha(static_cast<unsigned char>(c))) {
          buffer += lower(static_cast<char>(c));
          state = S::Scheme;
        } else {
          return std::nullopt;  // no scheme and no base
        }
        break;
      case S::Scheme:
        if (!eof && (std::isalnum(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme_ = buffer;
          buffer.clear();
          special = special_scheme(url.scheme_);
          if (url.scheme_ == "file") {
            state = S::File;
          } else if (special) {
            state = S::SpecialAuthoritySlashes;
          } else if (p + 1 < n && in[p + 1] == '/') {
            state = S::PathOrAuthority;
            // The first '/' is consumed here; PathOrAuthority looks at the second.
            ++p;
          } else {
            url.opaque_path_ = true;
            state = S::OpaquePath;
          }
        } else {
          return std::nullopt;
        }
        break;
      case S::SpecialAuthoritySlashes:
        if (c == '/' && p + 1 < n && in[p + 1] == '/') {
          state = S::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = S::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case S::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = S::Authority;
          --p;
        }
        break;
      case S::PathOrAuthority:
        if (c == '/') {
          state = S::Authority;
        } else {
          state = S::Path;
          --p;
        }
        break;
      case S::Authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials, so it is put back escaped:
          // "a@b@host" gives the user "a%40b".
          if (at_seen) buffer.insert(0, "%40");
          at_seen = true;
          for (unsigned char ch : buffer) {
            if (ch == ':' && !password_seen) {
              password_seen = true;
              continue;
            }
            encode_byte(password_seen ? url.password_ : url.username_, ch, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_seen && buffer.empty()) return std::nullopt;
          // The text since the last '@' is the host, perhaps with a port. Stepping back by its
          // length plus one, with the loop's own step, restarts at its first character.
          p -= buffer.size() + 1;
          buffer.clear();
          state = S::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case S::Host:
        // Colons inside brackets belong to an IPv6 address and start no port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_url_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host_ = std::move(*host);
          buffer.clear();
          state = S::Port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          // Special schemes need a host here; others may have an empty one, which still differs
          // from none: `href` then writes "//".
          if (special && buffer.empty()) return std::nullopt;
          if (buffer.empty()) {
            url.host_ = std::string();
          } else {
            auto host = parse_url_host(buffer, !special);
            if (!host) return std::nullopt;
            url.host_ = std::move(*host);
          }
          buffer.clear();
          state = S::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case S::Port:
        if (!eof && is_digit(static_cast<unsigned char>(c))) {
          buffer += static_cast<char>(c);
          // Leading zeros are allowed, so length alone cannot refuse a port: "000080" is 80.
          if (buffer.size() > 5 && std::strtoul(buffer.c_str(), nullptr, 10) > 65535) return std::nullopt;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long port = std::strtoul(buffer.c_str(), nullptr, 10);
            if (port > 65535) return std::nullopt;
            auto def = default_port(url.scheme_);
            if (def && *def == port) url.port_.reset();
            else url.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = S::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case S::File:
        url.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = S::FileSlash;
        } else {
          state = S::Path;
          --p;
        }
        break;
      case S::FileSlash:
        if (c == '/' || c == '\\') {
          state = S::FileHost;
        } else {
          state = S::Path;
          --p;
        }
        break;
      case S::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            state = S::Path;
          } else if (buffer.empty()) {
            url.host_ = std::string();
            state = S::PathStart;
          } else {
            auto host = parse_url_host(buffer, false);
            if (!host) return std::nullopt;
            // "localhost" means this machine, the same as an empty host.
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            buffer.clear();
            state = S::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case S::PathStart:
        if (special) {
          state = S::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = std::string();
          state = S::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = S::Fragment;
        } else if (!eof) {
          state = S::Path;
          if (c != '/') --p;
        }
        break;
      case S::Path:
        if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // A finished segment is in `buffer`. ".." removes the last segment but not a file URL's
          // drive letter. When a dot segment ends the path, an empty segment keeps the trailing
          // slash: "/a/b/.." becomes "/a/". "." followed by a slash adds nothing.
          if (is_double_dot(buffer)) {
            if (!url.path_.empty() &&
                !(url.scheme_ == "file" && url.path_.size() == 1 && is_windows_drive_letter(url.path_[0], true)))
              url.path_.pop_back();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer, false))
              buffer[1] = ':';
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = S::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = S::Fragment;
          }
        } else {
          encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      case S::OpaquePath:
        if (c == '?') {
          url.query_ = std::string();
          state = S::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = S::Fragment;
        } else if (!eof) {
          encode_byte(url.opaque_, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;
      case S::Query:
        if (c == '#' || eof) {
          *url.query_ += encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = S::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case S::Fragment:
        if (!eof) encode_byte(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that stepped back at the end has p < n here, so the loop runs once more in the new
    // state.
    if (eof && p >= n) break;
  }
  return url;
}

std::optional<Url> Url::parse(std::string_view input) { return UrlParser::run(input); }

bool Url::is_special() const noexcept { return special_scheme(scheme_); }

std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& s : path_) {
    out += '/';
    out += s;
  }
  return out;
}

// Segments are stored as given, without encoding, and `path` puts a '/' before each one. An opaque
// path is replaced.
void Url::set_path_segments(std::vector<std::string> segments) {
  opaque_path_ = false;
  opaque_.clear();
  path_ = std::move(segments);
}

// Uses form encoding, where a space is '+', letters, digits and "*-._" stay, and other bytes are
// escaped. "a b" and "1&2" add "a+b=1%262"; an existing query is kept and joined with '&'.
void Url::append_query_pair(std::string_view name, std::string_view value) {
  auto form = [](std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  if (!query_) query_ = std::string();
  if (!query_->empty()) *query_ += '&';
  *query_ += form(name) + "=" + form(value);
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path starting with an empty segment would print as "//x" and be read back
    // as a host; "/." in front prevents that.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace tervia
