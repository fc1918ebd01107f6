#pragma once
// Strict reading of command arguments and of the records inside them: required keys must be present, a
// repeated key is refused, unknown keys are ignored, a record may also come as an array of its fields in
// declared order, and 64-bit integers must be whole JSON numbers in range.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "utils/expected.hpp"
#include "utils/json.hpp"
#include "utils/try.hpp"

namespace tervia {

using DecodeResult = Expected<void, std::string>;

// Decoders for one JSON value. The error texts follow the usual form, e.g.
// `invalid type: string "10", expected i64`.
Expected<std::string, std::string> decode_string(const json& v);
Expected<bool, std::string> decode_bool(const json& v);
Expected<std::int64_t, std::string> decode_i64(const json& v);
Expected<std::uint64_t, std::string> decode_u64(const json& v);
Expected<double, std::string> decode_f64(const json& v);

// Describes a JSON value the way the error texts name it ("string \"10\"", "floating point `10.5`", "map").
std::string describe_json(const json& v);

template <class T>
Expected<T, std::string> decode_value(const json& v);

// A record read from an object or from an array of its fields in declared order.
class RecordReader {
 public:
  // `fields` lists the record's keys in declared order; `type_name` appears in errors ("struct X").
  static Expected<RecordReader, std::string> open(const json& v, std::string_view type_name,
                                                  std::span<const std::string_view> fields);

  template <class T>
  Expected<T, std::string> required(std::string_view key) const {
    const json* v = find(key);
    if (!v) return unexpected("missing field `" + std::string(key) + "`");
    return decode_value<T>(*v);
  }

  // Missing or null: none.
  template <class T>
  Expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    return std::optional<T>(TRY(decode_value<T>(*v)));
  }

  // The raw member, or null when missing.
  const json* find(std::string_view key) const;

 private:
  const json* value_ = nullptr;
  std::span<const std::string_view> fields_;
};

// A record type T is decoded by `static Expected<T, std::string> T::decode(const json&)`.
template <class T>
Expected<T, std::string> decode_value(const json& v) {
  if constexpr (std::is_same_v<T, std::string>) return decode_string(v);
  else if constexpr (std::is_same_v<T, bool>) return decode_bool(v);
  else if constexpr (std::is_same_v<T, std::int64_t>) return decode_i64(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return decode_u64(v);
  else if constexpr (std::is_same_v<T, double>) return decode_f64(v);
  else if constexpr (std::is_same_v<T, json>) return v;
  else return T::decode(v);
}

// The argument object of one command call.
class CommandArgs {
 public:
  // Parses the argument text. Malformed JSON and repeated keys are remembered and reported by the first
  // key read (the refusal names that key). A body that is not an object has no keys.
  static CommandArgs parse(std::string_view command, std::string_view raw);
  static CommandArgs from_json(std::string_view command, json value);

  // "invalid args `K` for command `X`: …" on a missing key or a bad value.
  template <class T>
  Expected<T, std::string> required(std::string_view key) const {
    if (auto e = pre_check(key)) return unexpected(std::move(*e));
    const json* v = find(key);
    if (!v) return unexpected(refusal(key, "command " + command_ + " missing required key " + std::string(key)));
    auto r = decode_value<T>(*v);
    if (!r) return unexpected(refusal(key, r.error()));
    return r;
  }

  // Missing or null: none.
  template <class T>
  Expected<std::optional<T>, std::string> optional(std::string_view key) const {
    if (auto e = pre_check(key)) return unexpected(std::move(*e));
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = decode_value<T>(*v);
    if (!r) return unexpected(refusal(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  const std::string& command() const { return command_; }
  const json& raw() const { return value_; }

 private:
  const json* find(std::string_view key) const;
  std::optional<std::string> pre_check(std::string_view key) const;
  std::string refusal(std::string_view key, std::string_view why) const;

  std::string command_;
  json value_;
  // Set when the text was malformed or repeated a key: (key it was seen under, reason).
  std::optional<std::pair<std::string, std::string>> defect_;
};

}  // namespace tervia
