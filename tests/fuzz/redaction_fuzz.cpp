// `sanitize_external_error`: the output is the redacted text, cut to its bound with "…" appended, and
// never shows a secret. The input is "secret NUL secret NUL text". A secret that could be read out of the
// marker itself ("[REDACTED]" or a piece of it) cannot be held to that and is skipped; the appended "…"
// is left out of the search (a secret that ends in a piece of it would be found there, though the text
// never held it).
#include "fuzz_support.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace {

bool checkable(std::string_view secret) {
  if (secret.empty()) return false;
  if (secret.find_first_of("[]") != std::string_view::npos) return false;
  return std::string_view("REDACTED").find(secret) == std::string_view::npos;
}

// The output less the "…" that marks a cut, checked to be a prefix of the redacted text.
std::string_view shown_part(std::string_view out, std::string_view redacted) {
  static constexpr std::string_view kEllipsis = "\u2026";
  if (out == redacted) return out;
  FUZZ_CHECK(out.ends_with(kEllipsis));
  out.remove_suffix(kEllipsis.size());
  FUZZ_CHECK(redacted.starts_with(out));
  return out;
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervia;
  std::string_view rest = fuzz::as_view(data, size);
  auto take = [&rest] {
    auto cut = rest.find('\0');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    return part;
  };
  const std::string_view first = take();
  const std::string_view second = take();
  const std::string_view text = rest;

  const std::string one = sanitize_external_error(text, first);
  const std::string both = sanitize_external_error(text, {first, second});
  const std::string redacted = redact_secrets(text, {first, second});
  const std::string_view one_shown = shown_part(one, redact_secrets(text, {first}));
  const std::string_view both_shown = shown_part(both, redacted);
  if (is_valid_utf8(text)) {
    FUZZ_CHECK(chars(one) <= kExternalTextLimit + 1);
    FUZZ_CHECK(chars(both) <= kExternalTextLimit + 1);
  }
  if (checkable(first)) {
    FUZZ_CHECK(one_shown.find(first) == std::string::npos);
    FUZZ_CHECK(both_shown.find(first) == std::string::npos);
    FUZZ_CHECK(redacted.find(first) == std::string::npos);
  }
  if (checkable(second)) {
    FUZZ_CHECK(both_shown.find(second) == std::string::npos);
    FUZZ_CHECK(redacted.find(second) == std::string::npos);
  }
  return 0;
}
