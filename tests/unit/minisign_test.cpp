// minisign keys and signatures made by the minisign tool, verified by our OpenSSL code.
#include "shell/updater/minisign.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"

using namespace tervia;
using namespace tervia::shell::updater;
using tervia::testing::MinisignKeys;

namespace {

// Splits at '\n' and drops it. A final newline adds no empty line, so "a\nb\n" and "a\nb" both
// give {"a", "b"}. On a last line without a newline, nl - start is a huge count, which substr cuts
// down to the rest of the text. A '\r' stays on its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Puts a newline after each line, the last one included, so it undoes lines_of for a text that
// ended in a newline.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Flips bits of one byte of the Base64 payload on `line` and re-encodes it.
std::string flip_bit(const std::string& signature_file, std::size_t line, std::size_t byte,
                     std::uint8_t mask = 0x01) {
  auto lines = lines_of(signature_file);
  auto raw = decode_base64_strict(lines[line]);
  EXPECT_TRUE(raw.has_value());
  (*raw)[byte] ^= mask;
  // Encoding the bytes again keeps the line valid Base64 of the same length. The change thus gets
  // past the decoding and has to be caught by what comes after it.
  lines[line] = MinisignKeys::base64(std::string(raw->begin(), raw->end()));
  return join(lines);
}

// Makes a key pair for each test and parses its public half into key_. A failed ASSERT in SetUp
// keeps the test body from running, so the tests can rely on both members.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys_.ok()) << "minisign could not make a key pair";
    auto key = parse_minisign_public_key(keys_.public_key_base64());
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
  }

  // Runs parsing and verification as one step. The "parse: " prefix tells a text that could not be
  // read from a signature that was refused.
  Expected<void, std::string> verify(const std::string& signature_file, const std::string& data) {
    auto sig = parse_minisign_signature(signature_file);
    if (!sig) return unexpected("parse: " + sig.error());
    return verify_minisign(key_, *sig, data);
  }

  MinisignKeys keys_;
  MinisignPublicKey key_;
  const std::string data_ = std::string(100000, 'x') + "the program";
};

TEST_F(MinisignTest, BothAlgorithmsVerifyInEitherForm) {
  for (bool legacy : {false, true}) {
    const std::string sig = keys_.sign(data_, legacy);
    ASSERT_FALSE(sig.empty());
    auto parsed = parse_minisign_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error();
    // The form is read from the signature's algorithm id: "ED" stands for prehashed, "Ed" for
    // legacy.
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:tervia-translator");
    EXPECT_TRUE(verify(sig, data_)) << "legacy=" << legacy;
    EXPECT_TRUE(verify(MinisignKeys::base64(sig), data_)) << "legacy=" << legacy;
  }
  // The file's text works as well as its Base64, also with Windows line ends.
  auto raw_key = parse_minisign_public_key(keys_.public_key_file());
  ASSERT_TRUE(raw_key);
  EXPECT_EQ(raw_key->key, key_.key);
  std::string crlf = keys_.sign(data_);
  // After the insert the newline sits at pos + 1, so the search goes on from pos + 2. Starting at
  // pos + 1 would find the same newline again and loop without end.
  for (std::size_t pos = crlf.find('\n'); pos != std::string::npos; pos = crlf.find('\n', pos + 2)) crlf.insert(pos, "\r");
  EXPECT_TRUE(verify(crlf, data_));
}

TEST_F(MinisignTest, FilesVerifyAsTheirContentDoes) {
  tervia::test::TempDir dir;
  // Verifies `content` written to a file whose read offset is left at its end, as a download leaves it.
  auto verify_file = [&](const std::string& sig_file, const std::string& content,
                         std::uint64_t max_bytes) -> Expected<void, std::string> {
    const auto path = dir.path() / "package";
    tervia::test::write_file(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(std::string("cannot open the test file"));
    ::lseek(fd, 0, SEEK_END);
    auto sig = parse_minisign_signature(sig_file);
    // Starts out as the parse failure and is replaced once the signature parses, so both outcomes
    // pass through the one close below.
    Expected<void, std::string> result = unexpected(std::string("the signature does not parse"));
    if (sig) result = verify_minisign_file(key_, *sig, fd, max_bytes);
    ::close(fd);
    return result;
  };
  // Larger than one read of the streamed hash.
  const std::string big = data_ + std::string(700000, 'y');
  std::string tampered = big;
  // The changed byte lies deep in the file, so a hash over just its beginning would miss it.
  tampered[600000] ^= 0x01;
  MinisignKeys other;
  ASSERT_TRUE(other.ok());
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = keys_.sign(big, legacy);
    // big has 800011 bytes (100000 + 11 + 700000). The limit is inclusive: a file of exactly that
    // size passes, and a limit one byte lower is refused further down.
    EXPECT_TRUE(verify_file(sig, big, big.size()));
    EXPECT_TRUE(verify_file(keys_.sign("", legacy), "", 10));
    auto r = verify_file(sig, tampered, big.size());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("does not match"), std::string::npos) << r.error();
    // The limit grows along with the file, so this refusal comes from the signature and not from
    // the size.
    EXPECT_FALSE(verify_file(sig, big + "x", big.size() + 1));
    r = verify_file(sig, big, big.size() - 1);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("larger than"), std::string::npos) << r.error();
    r = verify_file(other.sign(big, legacy), big, big.size());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("another key"), std::string::npos) << r.error();
    // A signature file has four lines: untrusted comment, signature, trusted comment, global
    // signature. Index 2 is therefore the trusted comment.
    auto lines = lines_of(sig);
    lines[2] = "trusted comment: timestamp:2 file:tervia-translator";
    r = verify_file(join(lines), big, big.size());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("trusted comment"), std::string::npos) << r.error();
  }
}

TEST_F(MinisignTest, KeyIdMatchesTheToolsPrintout) {
  // The tool prints the key id in the public key's comment, without leading zeros.
  std::string id = key_id_hex(key_.key_id);
  id.erase(0, id.find_first_not_of('0'));
  EXPECT_NE(keys_.public_key_file().find("minisign public key " + id), std::string::npos) << keys_.public_key_file();
}

TEST_F(MinisignTest, AlteredInputsAreRefused) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = keys_.sign(data_, legacy);
    std::string tampered = data_;
    // Turns 'x' (0x78) into 'X' (0x58) and keeps the length. The two checks after it cover data
    // that is longer and data that is shorter.
    tampered[500] ^= 0x20;
    EXPECT_FALSE(verify(sig, tampered));
    EXPECT_FALSE(verify(sig, data_ + "x"));
    EXPECT_FALSE(verify(sig, data_.substr(1)));

    // The trusted comment is bound by the global signature.
    auto lines = lines_of(sig);
    lines[2] = "trusted comment: timestamp:2 file:tervia-translator";
    auto r = verify(join(lines), data_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("trusted comment"), std::string::npos) << r.error();

    // A flipped bit of the signature, of the global signature, and of the algorithm id.
    EXPECT_FALSE(verify(flip_bit(sig, 1, 40), data_));
    EXPECT_FALSE(verify(flip_bit(sig, 3, 10), data_));
    // "ED" <-> "Ed": the signature was made over the other message.
    const std::string relabelled = flip_bit(sig, 1, 1, 0x20);
    ASSERT_TRUE(parse_minisign_signature(relabelled));
    // 'D' (0x44) and 'd' (0x64) differ by the bit 0x20, so the flag is reversed: a signature made
    // with legacy = false was prehashed and now reads as legacy.
    EXPECT_EQ(parse_minisign_signature(relabelled)->prehashed, legacy);
    EXPECT_FALSE(verify(relabelled, data_));
  }
}

TEST_F(MinisignTest, AnotherKeysSignatureIsRefused) {
  MinisignKeys other;
  ASSERT_TRUE(other.ok());
  auto r = verify(other.sign(data_), data_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("another key"), std::string::npos) << r.error();

  // The other key's signature relabelled with our key id still fails on the signature itself.
  auto lines = lines_of(other.sign(data_));
  auto raw = decode_base64_strict(lines[1]);
  ASSERT_TRUE(raw);
  // The key id follows the two bytes of algorithm id, hence the offset 2. With our id in place the
  // comparison of ids no longer stops it, and the signature itself has to fail.
  std::copy(key_.key_id.begin(), key_.key_id.end(), raw->begin() + 2);
  lines[1] = MinisignKeys::base64(std::string(raw->begin(), raw->end()));
  EXPECT_FALSE(verify(join(lines), data_));
}

TEST_F(MinisignTest, MalformedKeysAndSignaturesAreRefused) {
  const std::string sig = keys_.sign(data_);
  auto lines = lines_of(sig);
  const std::string good_key = keys_.public_key_file();
  auto key_lines = lines_of(good_key);
  auto key_raw = decode_base64_strict(key_lines[1]);
  ASSERT_TRUE(key_raw);
  std::string other_alg(key_raw->begin(), key_raw->end());
  // One byte of the algorithm id changes while the length and the key stay as they were, so the
  // algorithm check has to refuse it.
  other_alg[1] = 'X';

  // In order: empty, not Base64, one line, the two lines swapped, a key three bytes short (four
  // Base64 characters), and an unknown algorithm id. The last four are wrapped in valid Base64, so
  // they fail on their content.
  for (const std::string& bad_key :
       {std::string(), std::string("not base64!"), MinisignKeys::base64("just one line\n"),
        MinisignKeys::base64(key_lines[1] + "\n" + key_lines[0] + "\n"),
        MinisignKeys::base64(key_lines[0] + "\n" + key_lines[1].substr(4) + "\n"),
        MinisignKeys::base64(key_lines[0] + "\n" + MinisignKeys::base64(other_alg) + "\n")}) {
    EXPECT_FALSE(parse_minisign_public_key(bad_key)) << bad_key;
  }
  // In order: empty, not Base64, no global signature, a wrong label on the trusted comment, a
  // signature six bytes short, a global signature three bytes short, and a first line without its
  // label.
  for (const std::string& bad_sig :
       {std::string(), std::string("%%%"), join({lines[0], lines[1], lines[2]}),
        join({lines[0], lines[1], "untrusted comment: x", lines[3]}), join({lines[0], lines[1].substr(8), lines[2], lines[3]}),
        join({lines[0], lines[1], lines[2], lines[3].substr(4)}), join({"comment", lines[1], lines[2], lines[3]})}) {
    EXPECT_FALSE(parse_minisign_signature(bad_sig)) << bad_sig;
  }
}

}  // namespace
