/*
 * Fixes the two outward forms of a provider's outcome: the text shown for each kind of error, and
 * the JSON of a connection test. Both are compared as whole strings, so prefixes, key order and
 * nulls are all part of what callers may rely on.
 */
#include "services/ai/provider.hpp"

#include <gtest/gtest.h>

using namespace tervia;

// The prefix is added even when the detail is empty or says the same thing, which is why the
// cancelled case reads twice.
TEST(AIErrorText, EachVariantIsItsPrefixFollowedByTheText) {
  struct Case {
    AIError error;
    const char* text;
  } cases[] = {
      {AIError::request("x"), "请求失败: x"},
      {AIError::parse("x"), "解析错误: x"},
      {AIError::invalid_api_key("zhipu API Key 未设置"), "API Key 无效: zhipu API Key 未设置"},
      {AIError::service_unavailable("x"), "服务不可用: x"},
      {AIError::timeout("x"), "请求超时: x"},
      {AIError::cancelled("请求已取消"), "请求已取消: 请求已取消"},
      {AIError::request(""), "请求失败: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ApiTestResponseJson, KeysInDeclaredOrderWithNulls) {
  // Only three fields are set, so the rest show the defaults: zeros, false, and null for the two
  // payloads rather than missing keys.
  ApiTestResponse nothing_sent;
  nothing_sent.error = "API Key 未设置";
  nothing_sent.provider = "openai";
  nothing_sent.model = "gpt-4.1-mini";
  EXPECT_EQ(dump_json(nothing_sent.to_json()),
            R"({"success":false,"status_code":0,"response_time_ms":0,"raw_response":null,)"
            R"("request_payload":null,"error":"API Key 未设置","provider":"openai","model":"gpt-4.1-mini"})");

  ApiTestResponse ok;
  ok.success = true;
  ok.status_code = 200;
  ok.response_time_ms = 12;
  // The keys are put in as b, a and must come out that way, so a payload is shown in its own
  // order, not sorted.
  ok.raw_response = ojson{{"b", 1}, {"a", 2}};
  ok.request_payload = ojson{{"model", "m"}};
  EXPECT_EQ(dump_json(ok.to_json()),
            R"({"success":true,"status_code":200,"response_time_ms":12,"raw_response":{"b":1,"a":2},)"
            R"("request_payload":{"model":"m"},"error":null,"provider":"","model":""})");
}
