#include "services/ai/streaming.hpp"

#include <gtest/gtest.h>

using namespace tervia;

namespace {

// Feeds the chunks one by one and records which call delivered which frames; finish() is call "F".
std::vector<std::pair<std::string, std::string>> sse_frames(const std::vector<std::string>& chunks) {
  SseDecoder d;
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto frames = d.push(chunks[i]);
    EXPECT_TRUE(frames.has_value());
    for (auto& f : *frames) out.emplace_back(std::to_string(i), f);
  }
  auto rest = d.finish();
  EXPECT_TRUE(rest.has_value());
  for (auto& f : *rest) out.emplace_back("F", f);
  return out;
}

using Frames = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(SseDecoder, FramesTable) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Frames frames;
  } cases[] = {
      {"split inside the field name", {"da", "ta: hello\n", "\n"}, {{"2", "hello"}}},
      {"CRLF like LF", {"data: a\r\ndata: b\r\n\r\n"}, {{"0", "a\nb"}}},
      {"LF only", {"data: a\ndata: b\n\n"}, {{"0", "a\nb"}}},
      {"no blank after colon", {"data:x\n\n"}, {{"0", "x"}}},
      {"two blanks keep one", {"data:  x\n\n"}, {{"0", " x"}}},
      {"empty value", {"data:\n\n"}, {{"0", ""}}},
      {"ignored lines", {": comment\n\nevent: ping\n\ndata\n\nid: 1\nretry: 5\n\n"}, {}},
      {"two empty lines give one frame", {"data: a\n\n\n"}, {{"0", "a"}}},
      {"last frame without LF comes from finish", {"data: x\n\ndata: [DONE]"}, {{"0", "x"}, {"F", "[DONE]"}}},
      {"last frame without closing blank line", {"data: y\n"}, {{"F", "y"}}},
      {"lone CR is no line break", {"data: a\rdata: b\n\n"}, {{"0", "a\rdata: b"}}},
      {"only one CR dropped", {"data: a\r\r\n\n"}, {{"0", "a\r"}}},
      {"upper-case field ignored", {"DATA: a\n\n"}, {}},
      {"leftover CR alone is an empty line", {"data: q\n\r"}, {{"F", "q"}}},
      {"nothing at all", {}, {}},
      {"empty chunks", {"", "data: z\n", "", "\n"}, {{"3", "z"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sse_frames(c.chunks), c.frames) << c.name;
}

TEST(LineDecoder, MultiByteCharacterSplitAcrossChunks) {
  LineDecoder d;
  auto first = d.push("\xE4\xBD");  // first two bytes of 你
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = d.push("\xA0\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<std::string>{"你"});
  auto rest = d.finish();
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->has_value());
}

TEST(LineDecoder, InvalidUtf8FailsWithParseError) {
  for (std::string bad : {"\xFF\n", "ok\n\xC0\xAF\n", "\xED\xA0\x80\n"}) {
    LineDecoder d;
    auto r = d.push(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, AIError::Kind::Parse);
    EXPECT_EQ(r.error().text.rfind("流式响应包含无效 UTF-8: ", 0), 0u) << r.error().text;
  }
  LineDecoder tail;
  ASSERT_TRUE(tail.push("\xE4\xBD"));
  auto r = tail.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("流式响应包含无效 UTF-8: ", 0), 0u);
}

TEST(NdjsonDecoder, ValuesBlankLinesAndFaults) {
  NdjsonDecoder d;
  auto values = d.push("{\"a\":1}\n   \n {\"b\":2} \n{\"c\"");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[1]["b"], 2);
  auto last = d.finish();  // the incomplete last line is not JSON
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text.rfind("NDJSON 帧解析失败: ", 0), 0u);

  NdjsonDecoder e;
  auto bad = e.push("{\"a\":1}\nnot json\n");
  ASSERT_FALSE(bad);  // values read earlier in the same call are discarded
  EXPECT_EQ(bad.error().kind, AIError::Kind::Parse);

  NdjsonDecoder f;
  ASSERT_TRUE(f.push("{\"done\":true}"));
  auto final_values = f.finish();
  ASSERT_TRUE(final_values);
  ASSERT_EQ(final_values->size(), 1u);
  EXPECT_TRUE((*final_values)[0]["done"].get<bool>());
  auto again = f.finish();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}
