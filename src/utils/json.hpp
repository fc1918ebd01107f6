#pragma once
// JSON conventions: replies, events and records keep their declared key order (`ojson`); provider request
// bodies use sorted keys (`json`). Dumps never throw: invalid UTF-8 is replaced by U+FFFD.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tervia {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string dump_json(const ojson& value);
std::string dump_json(const json& value);

// Parses without throwing; none for malformed input.
std::optional<json> parse_json(std::string_view text);
std::optional<ojson> parse_ojson(std::string_view text);

}  // namespace tervia
