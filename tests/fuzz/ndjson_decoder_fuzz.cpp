// The NDJSON decoder: never crashes, and gives the same values and the same failure however the body is cut.
#include "split_course.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervia::fuzz;
  check_split_course<tervia::json>([] { return tervia::NdjsonDecoder(kLineLimit); }, as_view(data, size));
  return 0;
}
