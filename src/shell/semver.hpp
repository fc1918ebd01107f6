#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) with the usual precedence: pre-releases sort below
// their release, build metadata is ignored.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervia::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace tervia::shell
