/*
 * Checks decoders that turn a byte stream, cut at arbitrary points, into SSE data frames, text
 * lines or NDJSON values. push returns what its chunk completed and keeps the unfinished rest
 * inside the decoder; finish follows the last chunk and hands out or rejects that rest. Both
 * return an Expected, so bad UTF-8, bad JSON or an exceeded size cap arrives as an error value.
 * The tables fix the frame rules for given chunks, and the last test moves the cuts through whole
 * bodies to show that the outcome does not depend on them.
 */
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
    // The push index is kept with the frame, so a test sees when a frame came out: {"2", "hello"}
    // means that the third chunk completed it.
    for (auto& f : *frames) out.emplace_back(std::to_string(i), f);
  }
  auto rest = d.finish();
  EXPECT_TRUE(rest.has_value());
  for (auto& f : *rest) out.emplace_back("F", f);
  return out;
}

using Frames = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// A blank line closes a frame, and its data lines are joined with LF. A bare "data" without a
// colon yields nothing, while "data:" with no value yields an empty frame.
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

// The check for valid UTF-8 has to wait for the whole line: the first push ends inside a character
// and must neither fail nor return anything.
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

// The second input has a good line before the bad one, yet the whole push fails, so "ok" is not
// delivered.
TEST(LineDecoder, InvalidUtf8FailsWithParseError) {
  for (std::string bad : {"\xFF\n", "ok\n\xC0\xAF\n", "\xED\xA0\x80\n"}) {
    LineDecoder d;
    auto r = d.push(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, AIError::Kind::Parse);
    EXPECT_EQ(r.error().text.rfind("流式响应包含无效 UTF-8: ", 0), 0u) << r.error().text;
  }
  LineDecoder tail;
  // Without a line end the half character could still be completed, so push accepts it; finish
  // knows that nothing follows and reports it.
  ASSERT_TRUE(tail.push("\xE4\xBD"));
  auto r = tail.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("流式响应包含无效 UTF-8: ", 0), 0u);
}

// The index is the byte offset where the faulty sequence starts. A sequence is incomplete when the
// input ends while it could still become valid, as with three bytes of a four-byte character, and
// invalid once a byte rules that out, as 0x41 does after 0xE4.
TEST(Utf8Fault, DescribesTheFirstFault) {
  struct Case {
    const char* bytes;
    std::optional<std::string> fault;
  } cases[] = {
      {"ok \xE4\xBD\xA0", std::nullopt},
      {"ab\xE4\xBD", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},  // can never start a sequence
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE4\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x90\x80", "incomplete utf-8 byte sequence from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_fault(c.bytes), c.fault) << c.bytes;
}

TEST(NdjsonDecoder, ValuesBlankLinesAndFaults) {
  NdjsonDecoder d;
  // Two values come out of three finished lines because the blank one is skipped; the text after
  // the last LF stays buffered for finish.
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
  // The first finish used up the buffered line, so a second one succeeds with no values instead of
  // repeating it.
  auto again = f.finish();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

namespace {

// Frames and failure of one SSE decoding of `body`, cut at `cuts` (ascending offsets).
std::pair<std::vector<std::string>, std::optional<AIError>> sse_run(std::string_view body,
                                                                    const std::vector<std::size_t>& cuts) {
  // The caps are 12 bytes for a line and 16 for a frame, small enough for short bodies to reach
  // both.
  SseDecoder d(12, 16);
  std::vector<std::string> frames;
  std::size_t from = 0;
  auto take = [&](Expected<std::vector<std::string>, AIError> r) -> std::optional<AIError> {
    if (!r) return r.error();
    for (auto& f : *r) frames.push_back(std::move(f));
    return std::nullopt;
  };
  for (std::size_t cut : cuts) {
    if (auto e = take(d.push(body.substr(from, cut - from)))) return {frames, e};
    from = cut;
  }
  // The piece after the last cut; with no cuts it is the whole body in one push.
  if (auto e = take(d.push(body.substr(from)))) return {frames, e};
  return {frames, take(d.finish())};
}

}  // namespace

// The line cap counts the field name and a CR but not the LF: "data: 1234567" has 13 bytes and
// fails. The frame cap counts the joined values with their LFs: 5+1+5+1+4 = 16 passes, 5+1+5+1+5 =
// 17 fails.
TEST(SseDecoder, SameFramesAndFailureWhereverTheBodyIsCut) {
  const std::string line_cap = "解析错误: 流式响应行过长: 超过 12 字节";
  const std::string frame_cap = "解析错误: 流式响应数据帧过长: 超过 16 字节";
  struct Case {
    const char* body;
    std::vector<std::string> frames;
    std::optional<std::string> error;
  } cases[] = {
      {"data: a\r\n\r\ndata: \xE4\xBD\xA0\n\n", {"a", "\xE4\xBD\xA0"}, std::nullopt},
      {"data: 12345\r\n\n", {"12345"}, std::nullopt},  // 12 bytes with its CR: at the cap
      {"data: 1234567\n\n", {}, line_cap},
      {"data: 12345\ndata: 12345\ndata: 1234\n\n", {"12345\n12345\n1234"}, std::nullopt},  // 16: at the cap
      {"data: 12345\ndata: 12345\ndata: 12345\n\n", {}, frame_cap},
      {"data: a\n\ndata: \xFF\n\n", {"a"}, "解析错误: 流式响应包含无效 UTF-8: invalid utf-8 sequence of 1 bytes from index 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string body = c.body;
    // The cuttings are the uncut body, one cut at every inner offset, and finally one byte per
    // push.
    std::vector<std::vector<std::size_t>> cuttings = {{}};
    for (std::size_t i = 1; i < body.size(); ++i) cuttings.push_back({i});
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
    cuttings.push_back(every);
    for (const auto& cuts : cuttings) {
      auto [frames, error] = sse_run(body, cuts);
      EXPECT_EQ(error.has_value(), c.error.has_value());
      if (error && c.error) {
        // The text must match for all cuttings, so the index in a UTF-8 fault is relative to its
        // line: 0xFF is byte 15 of the body but byte 6 of its line.
        EXPECT_EQ(error->display(), *c.error);
      }
      // A failing push discards the frames of its own chunk, so a failing run may show fewer.
      if (!c.error) EXPECT_EQ(frames, c.frames);
      else EXPECT_LE(frames.size(), c.frames.size());
    }
  }
}
