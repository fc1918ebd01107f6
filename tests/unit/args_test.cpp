/*
 * Pins how command arguments are read from raw JSON text and the exact wording of each refusal. A
 * body is parsed together with its command name, then keys are pulled out by type as required or
 * optional, and an error carries both the command and the key. Parse problems are not reported by
 * the parse call itself but come out when a key is read. Records nested inside an argument decode
 * through a reader that takes an object or an array.
 */
#include "utils/args.hpp"

#include <gtest/gtest.h>

using namespace tervia;

namespace {
// A sample record for the reader tests. The order of the names in fields is also the position
// order when the record arrives as an array, so ["t",4] gives text "t" and count 4. Decoding stops
// at the first field that fails and passes its error up.
struct Pair {
  std::string text;
  std::int64_t count;
  static Expected<Pair, std::string> decode(const json& v) {
    static constexpr std::string_view fields[] = {"text", "count"};
    auto r = RecordReader::open(v, "Pair", fields);
    if (!r) return unexpected(r.error());
    auto text = r->required<std::string>("text");
    if (!text) return unexpected(text.error());
    auto count = r->required<std::int64_t>("count");
    if (!count) return unexpected(count.error());
    return Pair{*text, *count};
  }
};
}  // namespace

TEST(CommandArgs, MissingKeyText) {
  auto args = CommandArgs::parse("get_history_page", R"({"limit":10})");
  EXPECT_EQ(*args.required<std::int64_t>("limit"), 10);
  EXPECT_EQ(args.required<std::int64_t>("offset").error(),
            "invalid args `offset` for command `get_history_page`: command get_history_page missing required key offset");
}

TEST(CommandArgs, IntegersMustBeWholeAndInRange) {
  // A whole number written as 10.0 is still refused, because the check goes by the JSON type and
  // not by the value. 9223372036854775808 is one more than the largest i64, so it gets the
  // "invalid value" wording rather than "invalid type".
  struct Case { const char* raw; const char* error; } cases[] = {
      {R"({"id":10.5})", "invalid type: floating point `10.5`, expected i64"},
      {R"({"id":"10"})", "invalid type: string \"10\", expected i64"},
      {R"({"id":10.0})", "invalid type: floating point `10.0`, expected i64"},
      {R"({"id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":null})", "invalid type: null, expected i64"},
  };
  for (const auto& c : cases) {
    auto r = CommandArgs::parse("delete_history_entry", c.raw).required<std::int64_t>("id");
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error(), std::string("invalid args `id` for command `delete_history_entry`: ") + c.error);
  }
  // The lower end of the range is accepted: the most negative i64 parses without overflow.
  EXPECT_EQ(*CommandArgs::parse("x", R"({"id":-9223372036854775808})").required<std::int64_t>("id"), INT64_MIN);
}

TEST(CommandArgs, OptionalKeyAndNonObjectBodies) {
  // For an optional key, a body that is not an object, even empty text, reads as a body without
  // keys, and an explicit null counts as absent.
  for (const char* raw : {"{}", "null", "5", "", R"({"requestId":null})"}) {
    auto r = CommandArgs::parse("cancel_translation", raw).optional<std::string>("requestId");
    ASSERT_TRUE(r) << raw;
    EXPECT_FALSE(r->has_value()) << raw;
  }
  auto r = CommandArgs::parse("cancel_translation", R"({"requestId":"abc","extra":1})").optional<std::string>("requestId");
  EXPECT_EQ(r->value(), "abc");
  // A value that is present with the wrong type is an error, not an absent key.
  EXPECT_FALSE(CommandArgs::parse("cancel_translation", R"({"requestId":7})").optional<std::string>("requestId"));
}

TEST(CommandArgs, RepeatedKeyRefused) {
  auto a = CommandArgs::parse("set_main_pinned", R"({"pinned":true,"pinned":false})");
  EXPECT_EQ(a.required<bool>("pinned").error(),
            "invalid args `pinned` for command `set_main_pinned`: duplicate field `pinned`");
  // The repeat sits one level down, so the prefix names the argument, request, while the message
  // names the inner field, text.
  auto b = CommandArgs::parse("start_translation", R"({"request":{"text":"a","text":"b"}})");
  EXPECT_EQ(b.required<json>("request").error(),
            "invalid args `request` for command `start_translation`: duplicate field `text`");
}

TEST(RecordReader, ObjectOrArrayInFieldOrder) {
  // Fields may come in another order than declared, and an unknown one is ignored.
  auto obj = CommandArgs::parse("c", R"({"p":{"count":3,"text":"t","unknown":[]}})").required<Pair>("p");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->text, "t");
  EXPECT_EQ(obj->count, 3);
  auto arr = CommandArgs::parse("c", R"({"p":["t",4]})").required<Pair>("p");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->count, 4);
  EXPECT_EQ(CommandArgs::parse("c", R"({"p":{"text":"t"}})").required<Pair>("p").error(),
            "invalid args `p` for command `c`: missing field `count`");
  EXPECT_EQ(CommandArgs::parse("c", R"({"p":"t"})").required<Pair>("p").error(),
            "invalid args `p` for command `c`: invalid type: string \"t\", expected struct Pair");
}
