/*
 * Decodes JSON into typed values and words each refusal so that it names what was found and what
 * was expected. The single-value decoders are the base; RecordReader and CommandArgs locate a
 * member and pass it to them. CommandArgs also carries a defect found while parsing, which is
 * reported when a key is read, not when the text is parsed.
 */
#include "utils/args.hpp"

#include <limits>
#include <set>
#include <vector>

namespace tervia {

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    // dump gives the short form, 10.5, where std::to_string would give 10.500000.
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + dump_json(v);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}
}  // namespace

Expected<std::string, std::string> decode_string(const json& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Expected<bool, std::string> decode_bool(const json& v) {
  if (!v.is_boolean()) return unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Expected<std::int64_t, std::string> decode_i64(const json& v) {
  // is_number_integer is true for unsigned values as well, so they are excluded here and get the
  // range check below. Parsed non-negative numbers are stored as unsigned and take that second
  // path.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // The largest accepted value is 9223372036854775807; one more is refused instead of wrapping
    // to a negative number.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
  }
  return unexpected(invalid_type(v, "i64"));
}

Expected<std::uint64_t, std::string> decode_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Reached by signed values, so a non-negative one set from code as a signed integer is still
  // accepted. 10.0 is a float and falls through to the type error.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return unexpected("invalid value: integer `" + std::to_string(i) + "`, expected u64");
  }
  return unexpected(invalid_type(v, "u64"));
}

Expected<double, std::string> decode_f64(const json& v) {
  // Whole numbers pass too; beyond 2^53 the conversion to double can round them.
  if (!v.is_number()) return unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

// The reader keeps a pointer to `v` and a view of `fields`, not copies, so both must outlive it.
Expected<RecordReader, std::string> RecordReader::open(const json& v, std::string_view type_name,
                                                       std::span<const std::string_view> fields) {
  if (v.is_object()) {
    RecordReader r;
    r.value_ = &v;
    r.fields_ = fields;
    return r;
  }
  if (v.is_array()) {
    // Only a surplus is refused here. An array of two for three fields opens, and the third then
    // reads as missing.
    if (v.size() > fields.size())
      return unexpected("invalid length " + std::to_string(v.size()) + ", expected struct " +
                        std::string(type_name) + " with " + std::to_string(fields.size()) + " elements");
    RecordReader r;
    r.value_ = &v;
    r.fields_ = fields;
    return r;
  }
  return unexpected(invalid_type(v, "struct " + std::string(type_name)));
}

const json* RecordReader::find(std::string_view key) const {
  if (value_->is_object()) {
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }
  // In the array form a key's place in the field list is its index; an unlisted key or a place
  // past the end gives null.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i] == key) return i < value_->size() ? &(*value_)[i] : nullptr;
  return nullptr;
}

// Does not fail itself: a defect is stored beside the value, and the reads of the affected keys
// return it.
CommandArgs CommandArgs::parse(std::string_view command, std::string_view raw) {
  CommandArgs out;
  out.command_ = std::string(command);
  // Blank text counts as an object without keys, so optional reads give none and required ones
  // report a missing key.
  if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    out.value_ = json::object();
    return out;
  }
  // Track keys per open object; nlohmann would keep the last of a repeated key silently.
  std::vector<std::set<std::string>> open_objects;
  std::string top_key;
  std::optional<std::pair<std::string, std::string>> repeated;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) -> bool {
    switch (ev) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        // Dropping the finished object's set lets sibling objects use the same key names.
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        const std::string key = parsed.get<std::string>();
        // Depth 1 is a key of the outermost object. It must be noted before the duplicate test,
        // which files the repeat under it: {"a":{"x":1,"x":2}} is recorded under "a" with
        // "duplicate field `x`", so other keys stay readable.
        if (depth == 1) top_key = key;
        if (!open_objects.empty() && !open_objects.back().insert(key).second && !repeated)
          repeated = std::make_pair(top_key, "duplicate field `" + key + "`");
        break;
      }
      default: break;
    }
    // True keeps the element; the callback observes the parse and filters nothing.
    return true;
  };
  auto v = parse_json(raw, cb);
  if (!v) {
    out.value_ = json::object();
    // The empty key marks a defect of the whole text, which pre_check applies to whichever key is
    // read.
    out.defect_ = std::make_pair(std::string(), std::string("malformed JSON arguments"));
    return out;
  }
  out.value_ = std::move(*v);
  out.defect_ = std::move(repeated);
  return out;
}

// Sets no defect: a built value holds each key once, so repeats in its source text can no longer
// be seen.
CommandArgs CommandArgs::from_json(std::string_view command, json value) {
  CommandArgs out;
  out.command_ = std::string(command);
  out.value_ = std::move(value);
  return out;
}

const json* CommandArgs::find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

// The readers call this before find, so a defect is reported ahead of a missing key or a wrong
// type.
std::optional<std::string> CommandArgs::pre_check(std::string_view key) const {
  if (!defect_) return std::nullopt;
  // A repeated key refuses the key it was found under; malformed text refuses every key.
  if (!defect_->first.empty() && defect_->first != key) return std::nullopt;
  return refusal(key, defect_->second);
}

std::string CommandArgs::refusal(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(why);
}

}  // namespace tervia
