/*
 * Looks up compressed page files by path and turns a request path into a full answer. Serving
 * decodes the path, tries a short list of keys against the store and takes the first body that
 * decompresses. The matched key's extension gives the MIME type, and HTML also gets a policy built
 * from the script hashes. Lookup is a binary search, so it depends on the sort done in the
 * constructor.
 */
#include "shell/page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "utils/text.hpp"

namespace tervia::shell {

PageFileStore::PageFileStore(std::span<const StoredPageFile> files, std::vector<std::string> global_script_hashes)
    : files_(files.begin(), files.end()), global_hashes_(std::move(global_script_hashes)) {
  // Sorts the store's own copy of the entries, so the caller's table keeps its order; the paths
  // and bytes they view are not copied.
  std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

const StoredPageFile* PageFileStore::find(std::string_view path) const {
  // lower_bound gives the first path not below the wanted one, which may be another entry or the
  // end, hence the check after it.
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const StoredPageFile& f, std::string_view p) { return f.path < p; });
  return (it != files_.end() && it->path == path) ? &*it : nullptr;
}

std::optional<std::string> PageFileStore::get(std::string_view path) const {
  const StoredPageFile* file = find(path);
  if (!file) return std::nullopt;

  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t avail_in = file->compressed.size();
  const uint8_t* next_in = file->compressed.data();
  // This value gets the loop started. Each round refills the 65536-byte buffer, so a file of
  // 150000 bytes takes at least three. A truncated stream ends the loop by asking for more input,
  // which the check below turns into none.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[65536];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = sizeof buffer;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream count as a broken entry too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::vector<std::string> PageFileStore::csp_hashes(std::string_view path) const {
  std::vector<std::string> hashes = global_hashes_;
  if (const StoredPageFile* file = find(path)) {
    for (auto h : file->script_hashes) hashes.emplace_back(h);
  }
  return hashes;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the percent sign: "%2F" gives 2 * 16 + 15 = 47, a
    // slash, while "%zz" or a final "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // UTF-8 is checked only after the escapes are decoded, since one character may span several, as
  // in "%C3%A9".
  return utf8_lossy(bytes, Utf8Replacement::EachByte);
}

std::string mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";  // module scripts load only with a script type
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

Expected<PageResponse, std::string> serve_page(const PageFileStore& store, std::string_view raw_path,
                                               std::string_view csp_policy) {
  std::string_view trimmed = raw_path;
  // "/docs/" becomes "/docs" here, and "/" becomes empty, which selects the index page below.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode_lossy(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // Keys carry a leading "/", which the step above dropped: put it back before each lookup.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  // For "/docs" the keys are "/docs", "/docs.html", "/docs/index.html" and "/index.html". An
  // unknown path therefore gets the start page, and the error below is reached only when that
  // cannot be read either.
  for (const auto& key : candidates) {
    auto body = store.get(key);
    if (!body) continue;
    PageResponse response{key, std::move(*body), mime_type_for(key), std::nullopt};
    if (response.mime == "text/html") {
      std::string csp(csp_policy);
      csp += csp.empty() ? "script-src 'self'" : "; script-src 'self'";
      for (const auto& hash : store.csp_hashes(key)) csp += " '" + hash + "'";
      response.csp = std::move(csp);
    }
    return response;
  }
  return unexpected("asset not found: " + path);
}

}  // namespace tervia::shell
