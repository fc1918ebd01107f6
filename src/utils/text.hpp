#pragma once
// Text helpers shared by the whole program. Texts are UTF-8; "characters" are Unicode scalar values.
#include <cstddef>
#include <string>
#include <string_view>

namespace tervia {

// True for code points with the Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// Cuts White_Space code points from both ends.
std::string_view trim_view(std::string_view text) noexcept;
std::string trim(std::string_view text);

// True when nothing is left after trimming.
bool is_blank(std::string_view text) noexcept;

// Number of characters (lead bytes; for valid UTF-8 this is the scalar-value count).
std::size_t char_count(std::string_view text) noexcept;

// Byte length of the first `chars` characters of `text` (the whole text when it is shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t chars) noexcept;

// At most `limit` characters: unchanged; longer: the first `limit` characters followed by "…".
std::string bound_chars(std::string_view text, std::size_t limit);

// Every non-overlapping occurrence of `needle`, left to right, replaced by `with`. An empty needle
// leaves the text unchanged.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view with);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One UTF-8 sequence read from a text. Valid sequences are the well-formed ones of Unicode (no overlongs,
// no surrogates, nothing above U+10FFFF). A malformed one covers its maximal subpart: the longest start of
// a valid sequence found there, or the one byte that can start none.
struct Utf8Sequence {
  char32_t value = kReplacementCharacter;  // U+FFFD for a malformed sequence
  std::size_t size = 1;                    // bytes covered, at least one
  bool valid = false;
  bool cut_short = false;  // malformed only because the text ends where the sequence could still go on
};

// The UTF-8 decoder every reader below is built on: the sequence that starts at `pos` (< text.size()).
Utf8Sequence read_utf8(std::string_view text, std::size_t pos) noexcept;

// Decodes one UTF-8 sequence at `pos`; on a malformed sequence returns U+FFFD and advances one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

// Unicode simple lower-casing of a UTF-8 text.
std::string to_lower_unicode(std::string_view text);

// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Where the first malformed sequence starts; text.size() for valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view text) noexcept;

// How a lossy decoding replaces malformed input by U+FFFD.
enum class Utf8Replacement {
  MaximalSubpart,  // one U+FFFD per maximal subpart (the Unicode and WHATWG practice)
  EachByte,        // one U+FFFD per byte that starts no valid sequence
};

// The bytes as UTF-8 text, malformed input replaced by U+FFFD; valid UTF-8 comes back unchanged.
std::string utf8_lossy(std::string_view bytes, Utf8Replacement replacement = Utf8Replacement::MaximalSubpart);

}  // namespace tervia
