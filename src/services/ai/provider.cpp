/*
 * Gives the shared records their outward form: errors as prefixed text, test results as JSON, and
 * a translation request as chat messages.
 */
#include "services/ai/provider.hpp"

#include "config/prompts.hpp"

namespace tervia {

std::string_view AIError::prefix(Kind kind) noexcept {
  switch (kind) {
    case Kind::Request: return "请求失败: ";
    case Kind::Parse: return "解析错误: ";
    case Kind::InvalidApiKey: return "API Key 无效: ";
    case Kind::ServiceUnavailable: return "服务不可用: ";
    case Kind::Timeout: return "请求超时: ";
    case Kind::Cancelled: return "请求已取消: ";
  }
  // Reached only by a value outside the enumeration; a new kind needs its own case above, or its
  // text is shown without a prefix.
  return "";
}

std::string AIError::display() const {
  std::string out(prefix(kind));
  out += text;
  return out;
}

ojson ApiTestResponse::to_json() const {
  ojson j = ojson::object();
  j["success"] = success;
  j["status_code"] = status_code;
  j["response_time_ms"] = response_time_ms;
  j["raw_response"] = raw_response;
  j["request_payload"] = request_payload;
  // The key is written even without an error, so readers find the same set of keys in every
  // record.
  j["error"] = error ? ojson(*error) : ojson(nullptr);
  j["provider"] = provider;
  j["model"] = model;
  return j;
}

json chat_messages(const TranslationRequest& request) {
  return json::array({json{{"content", SYSTEM_PROMPT}, {"role", "system"}},
                      json{{"content", build_user_prompt(request.source_lang, request.target_lang, request.text)},
                           {"role", "user"}}});
}

}  // namespace tervia
