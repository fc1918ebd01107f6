// The URL parser and the address rules built on it: a parsed-then-written URL parses to itself, the
// base-URL check and the local-host test agree with the parser, and a model-list address is itself a
// model-list address of the same origin (deriving it again changes nothing).
#include "fuzz_support.hpp"
#include "services/ai/provider_settings.hpp"
#include "services/translation/provider_registry.hpp"
#include "services/translation/model_discovery.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace {

void check_round_trip(const tervia::Url& url) {
  const std::string href = url.href();
  auto again = tervia::Url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->scheme() == url.scheme());
  FUZZ_CHECK(again->host() == url.host());
  FUZZ_CHECK(again->port() == url.port());
  FUZZ_CHECK(again->path() == url.path());
  FUZZ_CHECK(again->query() == url.query());
  FUZZ_CHECK(again->fragment() == url.fragment());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervia;
  const std::string_view input = fuzz::as_view(data, size);

  auto url = Url::parse(input);
  if (url) check_round_trip(*url);

  const bool local = is_local_url(input);
  auto trimmed_url = Url::parse(trim_view(input));
  if (local) FUZZ_CHECK(trimmed_url.has_value() && trimmed_url->host().has_value());

  auto valid = validate_base_url(std::optional<std::string_view>(input));
  if (valid && !trim_view(input).empty()) {
    FUZZ_CHECK(trimmed_url.has_value());
    FUZZ_CHECK(trimmed_url->scheme() == "https" || (trimmed_url->scheme() == "http" && local));
  }

  for (auto kind : {ProviderKind::OpenAiCompatible, ProviderKind::Claude, ProviderKind::Ollama}) {
    auto list = model_list_url(input, kind);
    if (!list) continue;
    FUZZ_CHECK(url.has_value());
    auto parsed = Url::parse(*list);
    FUZZ_CHECK(parsed.has_value());
    check_round_trip(*parsed);
    FUZZ_CHECK(!parsed->query() && !parsed->fragment());
    FUZZ_CHECK(parsed->scheme() == url->scheme() && parsed->host() == url->host() && parsed->port() == url->port());
    FUZZ_CHECK(!parsed->path_segments().empty());
    FUZZ_CHECK(parsed->path_segments().back() == (kind == ProviderKind::Ollama ? "tags" : "models"));
    // Deriving again changes nothing for the schemes a model list is fetched over (the HTTP client takes
    // only these); a file address may still gain its drive-letter spelling ("t|" → "t:") when re-read.
    if (parsed->scheme() != "http" && parsed->scheme() != "https") continue;
    auto again = model_list_url(*list, kind);
    FUZZ_CHECK(again.has_value() && *again == *list);
  }
  return 0;
}
