#pragma once
// JSON conventions: replies, events and records keep their declared key order (`ojson`); provider request
// bodies use sorted keys (`json`). Dumps never throw: invalid UTF-8 is replaced by U+FFFD.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tervia {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string dump_json(const ojson& value);
std::string dump_json(const json& value);

// Deepest nesting a reader accepts. Copies, dumps and comparisons of a value recurse once per level, so
// deeper outside input is refused as malformed before it exists as a value.
inline constexpr int kMaxJsonDepth = 512;

// Sees each parse event as nlohmann's parser callback does; returning false drops that value.
using JsonEventWatch = std::function<bool(int depth, json::parse_event_t event, json& parsed)>;

// Parses without throwing; none for malformed input or nesting deeper than kMaxJsonDepth.
std::optional<json> parse_json(std::string_view text, const JsonEventWatch& watch = {});
std::optional<ojson> parse_ojson(std::string_view text);

}  // namespace tervia
