// The updater's release description: a parsed release names a version that reads back the same.
#include "fuzz_support.hpp"
#include "shell/updater/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervia::shell;
  auto release = updater::parse_release(tervia::fuzz::as_view(data, size), "linux-x86_64");
  if (!release) return 0;
  auto again = SemVer::parse(release->version.to_string());
  FUZZ_CHECK(again.has_value() && *again == release->version);
  return 0;
}
