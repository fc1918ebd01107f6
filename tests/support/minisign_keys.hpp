#pragma once
// A throwaway minisign key pair made with the minisign tool at test time; the secret half never leaves the
// test's temporary folder.
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace tervia::testing {

class MinisignKeys {
 public:
  MinisignKeys();
  // False when the tool could not make the pair (the test should fail then).
  bool ok() const { return ok_; }

  // The two-line public-key file, and its Base64 as the updater's settings hold it.
  const std::string& public_key_file() const { return public_file_; }
  std::string public_key_base64() const { return base64(public_file_); }

  // The signature file's text for `data`; prehashed ("ED") unless `legacy` ("Ed").
  std::string sign(const std::string& data, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1 file:tervia-translator") const;

  static std::string base64(std::string_view bytes);

 private:
  std::unique_ptr<test::TempDir> dir_;
  std::string public_file_;
  bool ok_ = false;
};

}  // namespace tervia::testing
