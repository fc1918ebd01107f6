// Charset decoding of answers: the first line is the Content-Type, the rest the body. The text is always
// valid UTF-8, and valid UTF-8 passes the lossy decoder unchanged.
#include "fuzz_support.hpp"
#include "utils/charset.hpp"
#include "utils/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervia::fuzz;
  std::string_view input = as_view(data, size);
  std::string_view content_type, body = input;
  if (auto nl = input.find('\n'); nl != std::string_view::npos) {
    content_type = input.substr(0, nl);
    body = input.substr(nl + 1);
  }
  (void)tervia::content_type_charset(content_type);
  (void)tervia::encoding_for_label(content_type);
  FUZZ_CHECK(tervia::is_valid_utf8(tervia::decode_body_text(body, content_type)));
  const std::string lossy = tervia::utf8_lossy(input);
  FUZZ_CHECK(tervia::is_valid_utf8(lossy));
  if (tervia::is_valid_utf8(input)) FUZZ_CHECK(lossy == input);
  return 0;
}
