/*
 * Checks that JSON nested too deep becomes an ordinary parse failure, first in the two parse
 * functions and then in the readers of outside text. The helper builds input that is valid JSON at
 * any depth, so the parse functions can refuse it only for its nesting.
 */
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include "services/ai/streaming.hpp"
#include "services/translation/model_discovery.hpp"
#include "shell/updater/release.hpp"
#include "utils/args.hpp"

using namespace tervia;

namespace {

// `levels` nested arrays ([[[…]]]) or objects ({"a":{"a":…}}) around a 1, wrapped in `before`/`after`.
std::string nested(std::size_t levels, bool objects, std::string_view before = "", std::string_view after = "") {
  std::string out(before);
  // An object level takes 6 bytes, 5 to open and 1 to close, and an array level 2; the last 1 is
  // the number. Two object levels give 2 * 6 + 1 = 13.
  out.reserve(before.size() + after.size() + levels * (objects ? 6 : 2) + 1);
  for (std::size_t i = 0; i < levels; ++i) out += objects ? R"({"a":)" : "[";
  out += "1";
  for (std::size_t i = 0; i < levels; ++i) out += objects ? '}' : ']';
  out += after;
  return out;
}

}  // namespace

TEST(JsonDepth, DeepNestingIsRefusedWithoutOverflowingTheStack) {
  // Code that recursed once per level could exhaust the stack here, which would end the test
  // process instead of failing one check.
  for (std::size_t levels : {std::size_t{100'000}, std::size_t{1'000'000}}) {
    for (bool objects : {false, true}) {
      const std::string text = nested(levels, objects);
      EXPECT_FALSE(parse_json(text)) << levels << (objects ? " objects" : " arrays");
      EXPECT_FALSE(parse_ojson(text)) << levels << (objects ? " objects" : " arrays");
    }
  }
}

TEST(JsonDepth, NestingUpToTheLimitIsRead) {
  for (bool objects : {false, true}) {
    // The limit is inclusive: exactly kMaxJsonDepth levels parse and one more is refused.
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, objects)));
    EXPECT_TRUE(parse_ojson(nested(kMaxJsonDepth, objects)));
    EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, objects)));
    EXPECT_FALSE(parse_ojson(nested(kMaxJsonDepth + 1, objects)));
  }
  // Depth is nesting, not count: many shallow siblings stay fine.
  std::string wide = "[";
  for (int i = 0; i < 2000; ++i) wide += i ? ",[1]" : "[1]";
  wide += "]";
  EXPECT_TRUE(parse_json(wide));
}

TEST(JsonDepth, ACallersWatchStillSeesEveryEvent) {
  int keys = 0;
  auto value = parse_json(R"({"a":{"b":1},"c":[2]})", [&](int, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::key) ++keys;
    return true;
  });
  ASSERT_TRUE(value);
  // The keys are a, b and c, so nested ones reach the callback too.
  EXPECT_EQ(keys, 3);
  EXPECT_EQ((*value)["a"]["b"], 1);
  int calls_past_limit = 0;
  EXPECT_FALSE(parse_json(nested(100'000, true), [&](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) ++calls_past_limit;
    return true;
  }));
  EXPECT_EQ(calls_past_limit, 0);
}

// Each reader of outside text refuses deep input with its usual parse error.
TEST(JsonDepth, ReadersOfOutsideTextRefuseDeepInputAsMalformed) {
  for (bool objects : {false, true}) {
    const std::string deep = nested(100'000, objects);

    // parse returns no error by itself; the malformed text surfaces when an argument is asked for.
    auto args = CommandArgs::parse("save_preferences", nested(100'000, objects, R"({"preferences":)", "}"));
    EXPECT_EQ(args.required<std::int64_t>("x").error(),
              "invalid args `x` for command `save_preferences`: malformed JSON arguments");

    auto frame = parse_sse_json(deep);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), AIError::parse("无效 SSE 数据帧: nesting deeper than 512 levels"));

    NdjsonDecoder lines;
    // The newline completes the NDJSON line, so the decoder parses it in this push.
    auto values = lines.push(deep + "\n");
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error(), AIError::parse("NDJSON 帧解析失败: nesting deeper than 512 levels"));

    EXPECT_FALSE(parse_model_list(ProviderKind::OpenAiCompatible, nested(100'000, objects, R"({"data":)", "}")));
    const std::string release = nested(100'000, objects, R"({"version":"9.9.9","x":)", "}");
    EXPECT_FALSE(shell::updater::parse_release(release, "linux-x86_64"));
  }
}
