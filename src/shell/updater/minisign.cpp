/*
 * Parses minisign key and signature texts and verifies content held in memory or in an open file.
 * Both parsers unwrap an optional outer Base64 layer, split the text into lines and cut fixed-size
 * fields out of the decoded bytes. Both verify functions compare key ids, then check the signature
 * over the content or its digest, and last the global signature over the trusted comment. Errors
 * are returned as text, and the OpenSSL objects and the file mapping are released by their owners
 * on each path.
 */
#include "shell/updater/minisign.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/base64.hpp"
#include "utils/try.hpp"

namespace tervia::shell::updater {
namespace {

// This prefix is only tested for, so it ends at the colon. The trusted one includes its blank
// because the text after it is kept and signed, and an extra leading blank would make the global
// signature fail.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Lines without their "\n" or "\r\n" ending; a final line break ends the last line, it adds none.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b";
  // an empty line in the middle is kept as an empty view, so line positions stay true.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without a further line break, substr has already taken the whole rest as the last line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The file's own text: either given as is, or Base64 of it.
Expected<std::string, std::string> unwrap(std::string_view text, const char* what) {
  std::string_view t = trim_blanks(text);
  // The colon and the blank are not Base64 characters, so a plain key or signature file cannot be
  // mistaken for its encoded form.
  if (t.substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) return std::string(text);
  auto decoded = decode_base64_strict(t);
  if (!decoded) return unexpected(std::string("the ") + what + " is not valid Base64");
  return std::string(decoded->begin(), decoded->end());
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::uint8_t* sig,
                    const unsigned char* message, std::size_t length) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  // A null key means OpenSSL refused the raw bytes; the result is then false, the same as for a
  // signature that does not match.
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument has to be null. This holds for the
  // prehashed form too, where the 64-byte digest is simply the message.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The one-shot call takes the complete message, as Ed25519 has no update steps. Only 1 means a
  // valid signature; 0 and negative results are mismatches and errors, so the value must not be
  // used as a plain truth test.
  return EVP_DigestVerify(ctx.get(), sig, 64, message, length) == 1;
}

bool blake2b512(std::string_view data, std::array<unsigned char, 64>& out) {
  unsigned int length = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_blake2b512(), nullptr) == 1 && length == 64;
}

// BLAKE2b-512 of the file's content, read in pieces from its start.
Expected<std::array<unsigned char, 64>, std::string> blake2b512_of_file(int fd) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return unexpected(std::string("cannot hash the update"));
  // Reading 256 KiB at a time keeps memory use constant whatever the size of the package.
  std::vector<unsigned char> buffer(256 * 1024);
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset, so hashing starts at byte 0 even though the descriptor may stand
    // at the end after writing, and leaves that position unchanged.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected("cannot read the update: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1)
      return unexpected(std::string("cannot hash the update"));
    offset += n;
  }
  std::array<unsigned char, 64> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != 64)
    return unexpected(std::string("cannot hash the update"));
  return digest;
}

// Read-only view of a whole file; unmapped when dropped.
class MappedFile {
 public:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  ~MappedFile() {
    // An empty file is never mapped, so there is nothing to unmap when the size is 0.
    if (data_ != MAP_FAILED && size_ > 0) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* data() const { return size_ > 0 ? static_cast<const unsigned char*>(data_) : nullptr; }
  std::size_t size() const { return size_; }

 private:
  void* data_;
  std::size_t size_;
};

// Tells a wrong key apart from altered content in the error text. Equal ids prove nothing by
// themselves; the signature checks that follow do.
Expected<void, std::string> check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id == key.key_id) return {};
  return unexpected("the update is signed with another key (key id " + key_id_hex(signature.key_id) + ", expected " +
                    key_id_hex(key.key_id) + ")");
}

// The global signature binds the trusted comment to the signature.
Expected<void, std::string> check_global_signature(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // The signed message is the 64 raw signature bytes followed directly by the trusted comment,
  // with neither its prefix nor a line break. A comment taken from another signature therefore
  // fails here.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(),
                      reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size()))
    return unexpected(std::string("the trusted comment of the update's signature has been altered"));
  return {};
}

constexpr std::string_view kContentMismatch = "the signature of the update does not match its content";

}  // namespace

std::string key_id_hex(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first, because the id is stored least significant byte first:
  // bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0x0F];
  }
  return out;
}

Expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  const std::string file = TRY(unwrap(text, "public key"));
  // The lines are views into file, so file has to stay alive until the fields have been copied
  // out.
  auto lines = split_lines(file);
  if (lines.size() < 2 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix)
    return unexpected(std::string("the public key is not a minisign public key"));
  auto raw = decode_base64_strict(trim_blanks(lines[1]));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the fixed offsets 2 and
  // 10 below rely on this exact size.
  if (!raw || raw->size() != 42) return unexpected(std::string("the public key is not a minisign public key"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return unexpected(std::string("the public key uses an unsupported algorithm"));
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const std::string file = TRY(unwrap(text, "signature"));
  auto lines = split_lines(file);
  const std::string malformed = "the signature is not a minisign signature";
  // Four lines are required before lines[2] and lines[3] are touched; further lines are ignored.
  if (lines.size() < 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
    return unexpected(malformed);
  auto raw = decode_base64_strict(trim_blanks(lines[1]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return unexpected(malformed);
  MinisignSignature sig;
  // The case of the second letter alone decides whether the content or its digest was signed.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return unexpected(std::string("the signature uses an unsupported algorithm"));
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // Not trimmed, unlike the Base64 lines: blanks at the end belong to the signed text, and
  // removing them would break the global signature.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64_strict(trim_blanks(lines[3]));
  if (!global || global->size() != 64) return unexpected(malformed);
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                            std::string_view data) {
  TRY(check_key_id(key, signature));
  bool valid = false;
  if (signature.prehashed) {
    std::array<unsigned char, 64> digest{};
    valid = blake2b512(data, digest) &&
            ed25519_verify(key.key, signature.signature.data(), digest.data(), digest.size());
  } else {
    valid = ed25519_verify(key.key, signature.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                           data.size());
  }
  if (!valid) return unexpected(std::string(kContentMismatch));
  // Reached only with a valid content signature, so a failure here concerns the trusted comment
  // alone.
  return check_global_signature(key, signature);
}

Expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 int fd, std::uint64_t max_bytes) {
  TRY(check_key_id(key, signature));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected("cannot read the update: " + std::string(std::strerror(errno)));
  // The size from fstat bounds the work and sets the length of the mapping, and it has that
  // meaning only for a regular file.
  if (!S_ISREG(st.st_mode)) return unexpected(std::string("the update is not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Checked before anything is read or mapped; a file of exactly max_bytes is accepted.
  if (size > max_bytes) return unexpected("the update is larger than " + std::to_string(max_bytes) + " bytes");
  bool valid = false;
  if (signature.prehashed) {
    const auto digest = TRY(blake2b512_of_file(fd));
    valid = ed25519_verify(key.key, signature.signature.data(), digest.data(), digest.size());
  } else {
    // mmap rejects a length of 0, so an empty file skips it. The null pointer then differs from
    // MAP_FAILED and passes the next test.
    void* data = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (data == MAP_FAILED) return unexpected("cannot read the update: " + std::string(std::strerror(errno)));
    MappedFile mapped(data, size);
    static const unsigned char kEmpty = 0;
    // An empty file is verified as a message of length 0, with kEmpty giving OpenSSL a valid
    // pointer that is not read.
    valid = ed25519_verify(key.key, signature.signature.data(), size > 0 ? mapped.data() : &kEmpty, mapped.size());
  }
  if (!valid) return unexpected(std::string(kContentMismatch));
  return check_global_signature(key, signature);
}

}  // namespace tervia::shell::updater
