// The SSE decoder: never crashes, and gives the same frames and the same failure however the body is cut.
#include "split_course.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervia::fuzz;
  check_split_course<std::string>([] { return tervia::SseDecoder(kLineLimit, kFrameLimit); }, as_view(data, size));
  return 0;
}
