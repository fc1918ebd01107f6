#pragma once
// A provider's course from reply body to stream sender, without the network: the body (cut into chunks)
// goes through the kind's decoder, each frame through the kind's event handler, and a clean end sends
// Completed, as the providers do after their exchange.
#include <optional>

#include "config/prompts.hpp"
#include "fuzz_support.hpp"
#include "services/ai/answer.hpp"
#include "services/ai/provider.hpp"
#include "services/ai/streaming.hpp"

namespace tervia::fuzz {

class CollectingSender final : public StreamSender {
 public:
  bool send(StreamEvent event) override {
    events.push_back(std::move(event));
    return true;
  }
  std::vector<StreamEvent> events;
};

struct StreamOutcome {
  std::vector<StreamEvent> events;
  std::optional<AIError> error;
  bool operator==(const StreamOutcome&) const = default;
};

template <class Decoder, class Consume>
StreamOutcome run_stream(const std::vector<std::string_view>& chunks, Consume consume) {
  Decoder decoder;
  CollectingSender sender;
  StreamAnswer accumulated;
  StreamOutcome out;
  auto feed = [&](auto& frames) -> bool {
    for (auto& frame : frames) {
      if (auto r = consume(std::move(frame), accumulated, sender); !r) {
        out.error = r.error();
        return false;
      }
    }
    return true;
  };
  bool ok = true;
  for (auto chunk : chunks) {
    auto frames = decoder.push(chunk);
    if (!frames) {
      out.error = frames.error();
      ok = false;
      break;
    }
    if (!feed(*frames)) {
      ok = false;
      break;
    }
  }
  if (ok) {
    auto frames = decoder.finish();
    if (!frames) out.error = frames.error();
    else if (feed(*frames)) sender.send(StreamEvent::completed(normalize_translation_output(accumulated.text())));
  }
  out.events = std::move(sender.events);

  // What the stream sender saw: non-empty deltas, at most one Completed and only last, only on success;
  // the deltas add up to the accumulated text.
  std::string joined;
  for (std::size_t i = 0; i < out.events.size(); ++i) {
    const auto& e = out.events[i];
    if (e.is_delta()) {
      FUZZ_CHECK(!e.text.empty());
      joined += e.text;
    } else {
      FUZZ_CHECK(i + 1 == out.events.size());
      FUZZ_CHECK(!out.error);
    }
  }
  FUZZ_CHECK(joined == accumulated.text());
  return out;
}

// A clean stream gives the same events however it is cut; a failing one fails however it is cut, after
// events of which one run's are a prefix of the other's. (A failing push discards the frames of its own
// chunk, so which fault ends a stream with several can depend on where the network cut it.)
inline bool same_course(const StreamOutcome& a, const StreamOutcome& b) {
  if (a.error.has_value() != b.error.has_value()) return false;
  if (!a.error) return a.events == b.events;
  return is_prefix(a.events, b.events) || is_prefix(b.events, a.events);
}

// Whole, pseudo-randomly cut, and (for short bodies) byte by byte.
template <class Decoder, class Consume>
void check_stream(std::string_view body, Consume consume) {
  const StreamOutcome whole = run_stream<Decoder>({body}, consume);
  FUZZ_CHECK(same_course(run_stream<Decoder>(random_split(body, hash_bytes(body)), consume), whole));
  if (body.size() <= 256) FUZZ_CHECK(same_course(run_stream<Decoder>(byte_split(body), consume), whole));
}

}  // namespace tervia::fuzz
