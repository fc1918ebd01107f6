#pragma once
// Helpers shared by the fuzz targets: deterministic ways to cut one input into chunks, and a check that
// aborts (so libFuzzer records the input) when a property does not hold.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tervia::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(cond)                         \
  do {                                           \
    if (!(cond)) ::tervia::fuzz::fail(#cond);    \
  } while (0)

// Cuts `body` into chunks of pseudo-random sizes (empty ones included) drawn from `seed`.
inline std::vector<std::string_view> random_split(std::string_view body, std::uint64_t seed) {
  std::vector<std::string_view> out;
  std::uint64_t x = seed | 1;
  std::size_t at = 0;
  while (at < body.size()) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::size_t n = static_cast<std::size_t>(x % 9);  // mostly short pieces, some empty
    if ((x >> 32) % 5 == 0) n = static_cast<std::size_t>((x >> 8) % (body.size() + 1));
    n = std::min(n, body.size() - at);
    out.push_back(body.substr(at, n));
    at += n;
  }
  return out;
}

inline std::vector<std::string_view> byte_split(std::string_view body) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < body.size(); ++i) out.push_back(body.substr(i, 1));
  return out;
}

template <class T>
bool is_prefix(const std::vector<T>& shorter, const std::vector<T>& longer) {
  if (shorter.size() > longer.size()) return false;
  for (std::size_t i = 0; i < shorter.size(); ++i)
    if (!(shorter[i] == longer[i])) return false;
  return true;
}

inline std::uint64_t hash_bytes(std::string_view body) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  return h;
}

inline std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tervia::fuzz
