// `sanitize_external_error`: the output is bounded and never shows a secret. The input is
// "secret NUL secret NUL text"; a secret that could be read out of the marker itself ("[REDACTED]" or a
// piece of it) cannot be held to that and is skipped.
#include "fuzz_support.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace {

bool checkable(std::string_view secret) {
  if (secret.empty()) return false;
  if (secret.find_first_of("[]") != std::string_view::npos) return false;
  return std::string_view("REDACTED").find(secret) == std::string_view::npos;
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
  if (is_valid_utf8(text)) {
    FUZZ_CHECK(chars(one) <= kExternalTextLimit + 1);
    FUZZ_CHECK(chars(both) <= kExternalTextLimit + 1);
  }
  if (checkable(first)) {
    FUZZ_CHECK(one.find(first) == std::string::npos);
    FUZZ_CHECK(both.find(first) == std::string::npos);
    FUZZ_CHECK(redacted.find(first) == std::string::npos);
  }
  if (checkable(second)) {
    FUZZ_CHECK(both.find(second) == std::string::npos);
    FUZZ_CHECK(redacted.find(second) == std::string::npos);
  }
  return 0;
}
