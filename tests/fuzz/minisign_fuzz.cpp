// The minisign public-key and signature readers, and verification of whatever they accept. The input is
// split at the first NUL byte: key text before it, signature text after it.
#include "fuzz_support.hpp"
#include "shell/updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervia::shell::updater;
  const std::string_view input = tervia::fuzz::as_view(data, size);
  const auto cut = input.find('\0');
  const std::string_view key_text = input.substr(0, cut);
  const std::string_view sig_text = cut == std::string_view::npos ? input : input.substr(cut + 1);
  auto key = parse_minisign_public_key(key_text);
  auto signature = parse_minisign_signature(sig_text);
  if (key) FUZZ_CHECK(key_id_hex(key->key_id).size() == 16);
  if (key && signature) (void)verify_minisign(*key, *signature, "payload");
  return 0;
}
