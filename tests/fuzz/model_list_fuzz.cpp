// Model-list answers of each provider kind: names come out trimmed, non-empty, byte-ordered and unique.
#include "fuzz_support.hpp"
#include "services/translation/provider_registry.hpp"
#include "services/translation/model_discovery.hpp"
#include "utils/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervia;
  const std::string_view body = fuzz::as_view(data, size);
  // The same body goes to all three kinds, so an answer shaped for one also reaches the others as
  // a foreign shape.
  for (auto kind : {ProviderKind::OpenAiCompatible, ProviderKind::Claude, ProviderKind::Ollama}) {
    auto names = parse_model_list(kind, body);
    if (!names) continue;
    for (std::size_t i = 0; i < names->size(); ++i) {
      const std::string& name = (*names)[i];
      FUZZ_CHECK(!name.empty());
      FUZZ_CHECK(trim(name) == name);
      // Strict less-than between neighbours checks order and uniqueness at once: "a", "b", "b"
      // aborts at i = 2, where "b" < "b" is false.
      if (i) FUZZ_CHECK((*names)[i - 1] < name);
    }
  }
  return 0;
}
