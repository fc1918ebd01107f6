#pragma once
// The split property shared by the stream decoders' fuzz targets: decoding a body whole, cut at random
// points and cut byte by byte gives the same course (the same values, the same failure).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "services/ai/streaming.hpp"

namespace tervia::fuzz {

// Small limits, so that inputs of a fuzzing run reach them.
constexpr std::size_t kLineLimit = 200;
constexpr std::size_t kFrameLimit = 300;

template <class Frame>
struct Outcome {
  std::vector<Frame> frames;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

inline bool is_limit_text(const std::string& text) {
  return text == stream_line_too_long_text(kLineLimit) || text == stream_frame_too_long_text(kFrameLimit);
}

// `make` builds a fresh decoder: one per way of cutting.
template <class Frame, class MakeDecoder>
Outcome<Frame> decode(MakeDecoder make, const std::vector<std::string_view>& chunks) {
  auto decoder = make();
  Outcome<Frame> out;
  for (auto chunk : chunks) {
    auto frames = decoder.push(chunk);
    if (!frames) {
      out.error = frames.error().text;
      return out;
    }
    for (auto& f : *frames) out.frames.push_back(std::move(f));
  }
  auto frames = decoder.finish();
  if (!frames) {
    out.error = frames.error().text;
    return out;
  }
  for (auto& f : *frames) out.frames.push_back(std::move(f));
  return out;
}

// The kind of a failure: its text up to the first ": " ("流式响应包含无效 UTF-8", "NDJSON 帧解析失败").
inline std::string_view kind_of(std::string_view text) { return text.substr(0, text.find(": ")); }

// Cut differently, a body gives the same values when it decodes, and fails when it does not. A chunk's
// lines are all cut before any is read further, and a failing push discards the values of its own chunk:
// so with faults of two kinds in one body, which one ends the stream depends on the cut, and before the
// failure one run may have handed out more of the values than the other (in the same order). Faults of
// one kind are met in body order: the same failure, whatever the cut. Which limit trips first (line or
// frame) may also depend on the cut.
template <class Frame>
bool same_course(const Outcome<Frame>& a, const Outcome<Frame>& b) {
  if (a.error.has_value() != b.error.has_value()) return false;
  if (!a.error) return a.frames == b.frames;
  const bool limit = is_limit_text(*a.error) || is_limit_text(*b.error);
  if (!limit && kind_of(*a.error) == kind_of(*b.error) && *a.error != *b.error) return false;
  return is_prefix(a.frames, b.frames) || is_prefix(b.frames, a.frames);
}

template <class Frame, class MakeDecoder>
void check_split_course(MakeDecoder make, std::string_view body) {
  const Outcome<Frame> whole = decode<Frame>(make, {body});
  FUZZ_CHECK(same_course(decode<Frame>(make, random_split(body, hash_bytes(body))), whole));
  if (body.size() <= 512) FUZZ_CHECK(same_course(decode<Frame>(make, byte_split(body)), whole));
}

}  // namespace tervia::fuzz
