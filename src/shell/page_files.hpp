#pragma once
// The page files stored in the program (each Brotli-compressed, keyed by its path with a leading "/") and
// the rules by which the shell serves them to the windows. Read-only: any number of threads may read it.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/expected.hpp"

namespace tervia::shell {

struct StoredPageFile {
  std::string_view path;                          // "/index.html", "/assets/x.js", ...
  std::span<const unsigned char> compressed;      // one Brotli stream of the whole file
  std::span<const std::string_view> script_hashes;  // this file's own CSP script hashes ("sha256-...")
};

// The table generated at build time from the page folder, sorted by path.
std::span<const StoredPageFile> stored_page_files();

class PageFileStore {
 public:
  // `files` must outlive the store; they need not be sorted.
  explicit PageFileStore(std::span<const StoredPageFile> files, std::vector<std::string> global_script_hashes = {});

  // The decompressed bytes of exactly this key, or none (also when the stream does not decompress).
  std::optional<std::string> get(std::string_view path) const;
  // The global script hashes followed by that path's own.
  std::vector<std::string> csp_hashes(std::string_view path) const;
  std::size_t size() const { return files_.size(); }

 private:
  const StoredPageFile* find(std::string_view path) const;

  std::vector<StoredPageFile> files_;  // sorted by path
  std::vector<std::string> global_hashes_;
};

struct PageResponse {
  std::string key;   // the stored key that answered
  std::string body;
  std::string mime;
  std::optional<std::string> csp;  // the Content-Security-Policy header, for HTML answers
};

// Answers a request for `raw_path` (the URI's path, still percent-encoded). `csp_policy` is the
// configured policy without "script-src". Fails with "asset not found: <path>".
Expected<PageResponse, std::string> serve_page(const PageFileStore& store, std::string_view raw_path,
                                               std::string_view csp_policy);

// Percent-decoding; the bytes are read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

std::string mime_type_for(std::string_view path);

}  // namespace tervia::shell
