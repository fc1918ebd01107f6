#include "utils/json.hpp"

namespace tervia {

std::string dump_json(const ojson& value) {
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string dump_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The library's parser is iterative, so counting levels in its callback holds at any depth; once too
// deep, every later value is dropped and the result refused.
template <typename Json, typename Watch>
std::optional<Json> parse_bounded(std::string_view text, const Watch& watch) {
  bool too_deep = false;
  auto bounded = [&](int depth, nlohmann::detail::parse_event_t event, Json& parsed) -> bool {
    if (too_deep) return false;
    const bool opens = event == nlohmann::detail::parse_event_t::object_start ||
                       event == nlohmann::detail::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return watch ? watch(depth, event, parsed) : true;
  };
  Json out = Json::parse(text.begin(), text.end(), bounded, /*allow_exceptions=*/false);
  if (too_deep || out.is_discarded()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<json> parse_json(std::string_view text, const JsonEventWatch& watch) {
  return parse_bounded<json>(text, watch);
}

std::optional<ojson> parse_ojson(std::string_view text) {
  return parse_bounded<ojson>(text, std::function<bool(int, ojson::parse_event_t, ojson&)>());
}

}  // namespace tervia
