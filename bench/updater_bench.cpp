// Cost of the updater's install path: verifying a package's minisign signature (both algorithms, in memory
// and from the staged file) and writing it over the executable (staged file, check from the file, fsync,
// rename).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "shell/updater/install.hpp"
#include "shell/updater/minisign.hpp"

using namespace tervia::shell::updater;

namespace {

// Times signature checks and installs on synthetic packages. Each benchmark fills a buffer of the
// requested size with one repeated character and has sign() produce a Signed: a fresh public key
// plus a matching signature. That setup stays outside the timed loop. The loops then pass the key,
// signature and data to the in-memory check, to the check on a staged file's descriptor, or to an
// install that runs the descriptor check as a callback. A failed check is reported through
// SkipWithError.
struct Signed {
  MinisignPublicKey key;
  MinisignSignature signature;
};

// One-shot Ed25519 signature over the whole message. The digest argument is null because Ed25519
// does its own hashing and OpenSSL rejects a separate one. The caller's out buffer must hold 64
// bytes, the capacity passed in sig_len.
void ed25519_sign(EVP_PKEY* key, const unsigned char* msg, std::size_t len, unsigned char* out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t sig_len = 64;
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx.get(), out, &sig_len, msg, len);
}

// A key pair made here and a signature as the minisign tool would make it.
Signed sign(const std::string& data, bool prehashed) {
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(kctx.get());
  EVP_PKEY_keygen(kctx.get(), &pkey);
  Signed s;
  // In and out parameter: the buffer's capacity going in, the bytes written coming out. A raw
  // Ed25519 public key is 32 bytes.
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(pkey, s.key.key.data(), &len);
  s.key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  // The signature carries the same id as the key, so the two name each other as a pair.
  s.signature.key_id = s.key.key_id;
  s.signature.prehashed = prehashed;
  // Prehashed mode signs only the 64-byte BLAKE2b-512 digest, whatever the package size; the other
  // mode feeds the entire package to Ed25519.
  if (prehashed) {
    unsigned char digest[64];
    unsigned int dlen = 0;
    EVP_Digest(data.data(), data.size(), digest, &dlen, EVP_blake2b512(), nullptr);
    ed25519_sign(pkey, digest, dlen, s.signature.signature.data());
  } else {
    ed25519_sign(pkey, reinterpret_cast<const unsigned char*>(data.data()), data.size(), s.signature.signature.data());
  }
  s.signature.trusted_comment = "timestamp:1 file:tervia-translator";
  // The global signature covers the raw signature followed by the comment, here 64 + 34 = 98
  // bytes, so both must be set before this point. The explicit length keeps zero bytes inside the
  // binary signature.
  std::string global(reinterpret_cast<const char*>(s.signature.signature.data()), 64);
  global += s.signature.trusted_comment;
  ed25519_sign(pkey, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
               s.signature.global_signature.data());
  EVP_PKEY_free(pkey);
  return s;
}

void BM_VerifyPackage(benchmark::State& state) {
  // The first argument is in MiB: 64 << 20 gives 67,108,864 bytes.
  const std::string data(static_cast<std::size_t>(state.range(0)) << 20, 'p');
  const bool prehashed = state.range(1) != 0;
  const Signed s = sign(data, prehashed);
  for (auto _ : state) {
    auto ok = verify_minisign(s.key, s.signature, data);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
  state.SetLabel(prehashed ? "ED (BLAKE2b-512)" : "Ed (whole file)");
}
BENCHMARK(BM_VerifyPackage)->Args({1, 1})->Args({64, 1})->Args({1, 0})->Args({64, 0})->Unit(benchmark::kMillisecond);

// Verification from a staged file: BLAKE2b-512 read in pieces ("ED"), the mapped file ("Ed").
void BM_VerifyStagedFile(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)) << 20, 'p');
  const bool prehashed = state.range(1) != 0;
  const Signed s = sign(data, prehashed);
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/tervia-bench-XXXXXX";
  if (!mkdtemp(folder)) return state.SkipWithError("no temp folder");
  {
    // Staged once, before the loop, so writing the file is not timed. The enclosing block destroys
    // the staged package before its folder is removed.
    auto staged = StagedPackage::create(std::filesystem::path(folder) / "tervia-translator");
    if (!staged || !(*staged)->append(data)) return state.SkipWithError("cannot stage the package");
    for (auto _ : state) {
      auto ok = verify_minisign_file(s.key, s.signature, (*staged)->fd(), data.size());
      if (!ok) state.SkipWithError(ok.error().c_str());
    }
  }
  std::filesystem::remove_all(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
  state.SetLabel(prehashed ? "ED (BLAKE2b-512)" : "Ed (whole file)");
}
BENCHMARK(BM_VerifyStagedFile)->Args({64, 1})->Args({64, 0})->Unit(benchmark::kMillisecond);

void BM_InstallExecutable(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)) << 20, 'x');
  const Signed s = sign(data, true);
  char folder[] = "/tmp/tervia-bench-XXXXXX";
  if (!mkdtemp(folder)) return state.SkipWithError("no temp folder");
  const std::filesystem::path target = std::filesystem::path(folder) / "tervia-translator";
  for (auto _ : state) {
    // Staging is inside the loop, so each iteration pays for writing the full package as well as
    // for checking and installing it.
    auto staged = StagedPackage::create(target);
    if (!staged || !(*staged)->append(data)) return state.SkipWithError("cannot stage the package");
    auto ok = (*staged)->install([&](int fd) { return verify_minisign_file(s.key, s.signature, fd, data.size()); });
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  std::filesystem::remove_all(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_InstallExecutable)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
