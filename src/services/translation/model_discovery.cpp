/*
 * Turns a provider's base URL into the address of its model list, fetches that list with one GET
 * and reduces the answer to sorted, unique names. list_models drives the path: it checks the
 * settings, derives the target with model_list_url, reads the body in chunks under a size cap and
 * hands it to parse_model_list. Parsing is strict about structure, so one malformed item or
 * watched duplicate key rejects the whole answer, but an item that merely lacks a name is skipped.
 * The errors built here are retryable only for transport failures, HTTP 429 and 5xx.
 */
#include "services/translation/model_discovery.hpp"

#include <set>

#include "services/ai/provider_settings.hpp"
#include "services/http/http_client.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"
#include "utils/url.hpp"

namespace tervia {

namespace {

constexpr std::chrono::seconds kTimeout{15};

AppError discovery_error(std::string message, bool retryable) {
  return AppError::new_(ErrorCode::ModelDiscoveryFailed, "errors.modelDiscovery", std::move(message), retryable);
}

AppError bad_address() {
  return AppError::new_(ErrorCode::InvalidProviderConfig, "errors.invalidProviderConfig", "API 地址格式无效", false);
}

AppError bad_format() { return discovery_error("模型列表响应格式无效", false); }
AppError too_large() { return discovery_error("模型列表响应过大", false); }

// Watches the parse for a repeated "data"/"models" key at the top level or a repeated "id"/"model"/"name"
// inside an item of those lists; the JSON library itself keeps the last duplicate silently.
class DuplicateKeyWatch {
 public:
  // Returns true for every event, because false would make the parser discard the value. The
  // finding is only recorded, to be read through duplicate() after the parse.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Frame f;
        f.is_object = event == E::object_start;
        if (stack_.empty()) {
          f.role = Role::Top;
        } else {
          // A container gets its role from its parent's role and last key. In
          // {"data":[{"id":"a","id":"b"}]} the frames are Top, List and Item, and the second "id"
          // is the duplicate. Objects nested deeper inside an item stay Other, so their repeated
          // keys do not count.
          const Frame& parent = stack_.back();
          if (!f.is_object && parent.role == Role::Top && (parent.key == "data" || parent.key == "models"))
            f.role = Role::List;
          else if (f.is_object && parent.role == Role::List)
            f.role = Role::Item;
        }
        stack_.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stack_.empty()) stack_.pop_back();
        break;
      case E::key: {
        if (stack_.empty() || !parsed.is_string()) break;
        Frame& f = stack_.back();
        // Kept on the frame because the value's own start event comes next and reads this key from
        // its parent.
        f.key = parsed.get<std::string>();
        bool watched = (f.role == Role::Top && (f.key == "data" || f.key == "models")) ||
                       (f.role == Role::Item && (f.key == "id" || f.key == "model" || f.key == "name"));
        // The set belongs to one frame, so the same "id" key in two different items is no
        // duplicate.
        if (watched && !f.seen.insert(f.key).second) duplicate_ = true;
        break;
      }
      default:
        break;
    }
    return true;
  }
  bool duplicate() const noexcept { return duplicate_; }

 private:
  enum class Role { Other, Top, List, Item };
  struct Frame {
    bool is_object = false;
    Role role = Role::Other;
    std::string key;
    std::set<std::string> seen;
  };
  std::vector<Frame> stack_;
  bool duplicate_ = false;
};

// A list value must be an array of objects whose id/model/name are texts or null.
bool valid_list(const json& list) {
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (!item.is_object()) return false;
    // A missing key passes here, as does an empty list; only a present value of another type, such
    // as a number, fails.
    for (const char* key : {"id", "model", "name"}) {
      auto it = item.find(key);
      if (it != item.end() && !it->is_string() && !it->is_null()) return false;
    }
  }
  return true;
}

// The pointer refers into the item, so it is usable only while the parsed document lives. Null
// covers both an absent key and a value that is not a string.
const std::string* text_field(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

Expected<std::string, AppError> model_list_url(std::string_view base_url, ProviderKind kind) {
  auto url = Url::parse(base_url);
  if (!url) return unexpected(bad_address());
  url->clear_query();
  url->clear_fragment();
  if (url->has_opaque_path()) return unexpected(bad_address());
  // Empty segments are dropped, so trailing or doubled slashes do not hide the last real segment:
  // "/v1/" gives "v1" and ends as "/v1/models".
  std::vector<std::string> segments;
  for (const auto& s : url->path_segments())
    if (!s.empty()) segments.push_back(s);
  auto last_is = [&](std::initializer_list<std::string_view> names) {
    if (segments.empty()) return false;
    for (auto n : names)
      if (segments.back() == n) return true;
    return false;
  };
  // An address that already points at an endpoint is redirected instead of extended: "/api/chat"
  // becomes "/api/tags", while a bare host gets both segments.
  if (kind == ProviderKind::Ollama) {
    if (last_is({"tags"})) {
    } else if (last_is({"api"})) {
      segments.emplace_back("tags");
    } else if (last_is({"chat", "embed", "generate", "embeddings"})) {
      segments.back() = "tags";
    } else {
      segments.emplace_back("api");
      segments.emplace_back("tags");
    }
  } else {
    // The two-segment "chat/completions" must be tested before the single "completions" below:
    // "/v1/chat/completions" has to become "/v1/models", and replacing only its last segment would
    // give "/v1/chat/models".
    if (last_is({"models"})) {
    } else if (segments.size() >= 2 && segments[segments.size() - 2] == "chat" && segments.back() == "completions") {
      segments.resize(segments.size() - 2);
      segments.emplace_back("models");
    } else if (last_is({"speech", "messages", "responses", "completions"})) {
      segments.back() = "models";
    } else {
      segments.emplace_back("models");
    }
  }
  url->set_path_segments(std::move(segments));
  if (url->path_segments().empty()) url->set_path_segments({""});
  return url->href();
}

Expected<std::vector<std::string>, AppError> parse_model_list(ProviderKind kind, std::string_view body) {
  DuplicateKeyWatch watch;
  // Passed by reference so that the parser's copy of the callback writes to this same object; with
  // a plain copy, duplicate() would stay false here.
  auto parsed = parse_json(body, std::ref(watch));
  if (!parsed || watch.duplicate() || !parsed->is_object()) return unexpected(bad_format());
  const json& value = *parsed;
  // Both lists are checked whatever the kind, so a malformed "models" also rejects an answer from
  // which only "data" is read. A null list fails too, since it is not an array.
  for (const char* key : {"data", "models"}) {
    auto it = value.find(key);
    if (it != value.end() && !valid_list(*it)) return unexpected(bad_format());
  }
  const char* list_key = kind == ProviderKind::Ollama ? "models" : "data";
  std::set<std::string> names;
  // An object without the expected list is not an error; it gives an empty result.
  auto list = value.find(list_key);
  if (list != value.end()) {
    for (const auto& item : *list) {
      const std::string* name = nullptr;
      if (kind == ProviderKind::Ollama) {
        name = text_field(item, "model");
        if (!name) name = text_field(item, "name");
      } else {
        name = text_field(item, "id");
      }
      if (!name) continue;
      std::string trimmed = trim(*name);
      if (!trimmed.empty()) names.insert(std::move(trimmed));
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Expected<std::vector<std::string>, AppError> list_models(const ProviderConfig& config) {
  const ProviderKind kind = provider_kind(config.provider);
  // Has to come before the address is dereferenced for model_list_url.
  if (!config.base_url)
    return unexpected(AppError::new_(ErrorCode::InvalidProviderConfig, "errors.invalidProviderConfig",
                                     "获取模型列表前请先配置 API 地址", false));
  TRY(validate_base_url(config.base_url));
  std::string target = TRY(model_list_url(*config.base_url, kind));
  if (kind == ProviderKind::Claude) {
    auto url = Url::parse(target);
    if (!url) return unexpected(bad_address());
    // Added only now because model_list_url clears the query.
    url->append_query_pair("limit", "1000");
    target = url->href();
  }

  auto client = http::Client::build(http::ClientOptions{kTimeout});
  if (!client) return unexpected(discovery_error("无法创建模型列表请求", false));

  http::Request request;
  request.method = "GET";
  request.url = std::move(target);
  request.header("Accept", "application/json");
  // Headers carry the trimmed key, while error texts are sanitized with both the stored and the
  // trimmed form, as they may differ.
  const std::string key = trim(config.api_key);
  if (kind == ProviderKind::Claude) {
    request.header("x-api-key", key, true);
    request.header("anthropic-version", "2023-06-01");
  } else if (!key.empty()) {
    request.header("Authorization", "Bearer " + key, true);
  }

  // The client's own text says what went wrong (TLS, name, refusal, time-out); the key is never part of it.
  auto cause = [&](const http::Error& e) { return ": " + sanitize_external_error(e.message, {config.api_key, key}); };
  auto sent = client->send(std::move(request));
  if (!sent) return unexpected(discovery_error("无法连接模型列表接口" + cause(sent.error()), true));
  http::Response& response = **sent;
  const std::uint16_t status = response.status();
  if (status < 200 || status > 299) {
    // A 16-bit status has at most five digits, so it fits with its terminator.
    char code[8];
    std::snprintf(code, sizeof code, "%03u", static_cast<unsigned>(status));
    return unexpected(discovery_error(std::string("模型列表接口返回 HTTP ") + code,
                                      status == 429 || (status >= 500 && status <= 599)));
  }
  // A declared length allows refusal before reading anything; it may be absent, so the loop below
  // counts the bytes as well.
  if (auto declared = response.content_length(); declared && *declared > kModelListMaxBytes)
    return unexpected(too_large());
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return unexpected(discovery_error("读取模型列表响应失败" + cause(chunk.error()), true));
    // The outer value reports a read failure, the inner one being empty marks the end of the body.
    if (!*chunk) break;
    // Tested before appending, so the body never grows past the limit; exactly 1,048,576 bytes are
    // still accepted.
    if (body.size() + (*chunk)->size() > kModelListMaxBytes) return unexpected(too_large());
    body += **chunk;
  }
  return parse_model_list(kind, body);
}

}  // namespace tervia
