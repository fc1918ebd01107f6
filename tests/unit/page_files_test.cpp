/*
 * Checks a store of Brotli-compressed page files and the rules that turn a request path into an
 * answer. The fixture compresses short texts, keeps paths, blobs and the joined table in its
 * members, and store() builds a fresh store on them, so the data outlives the store a test holds.
 * Tests then ask the store directly by key, or go through serve_page, which tries further names
 * and ends at the index page. The last tests leave the fixture aside and look at percent-decoding
 * and at the table from stored_page_files().
 */
#include "shell/page_files.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tervia::shell;

namespace {

std::vector<unsigned char> compress(const std::string& s) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, so the resize
  // below cuts off the unused tail.
  size_t size = out.size();
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &size, out.data()));
  out.resize(size);
  return out;
}

class PageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/index.html", "<html>index</html>");
    add("/assets/app-1.js", "export const x = 1;");
    add("/assets/style.css", "body{}");
    add("/favicon.svg", "<svg/>");
    add("/docs/index.html", "<html>docs</html>");
    add("/about.html", "<html>about</html>");
    add("/assets/app-icon.png", std::string("\x89PNG\r\n", 6));
    broken_ = {1, 2, 3, 4, 5};
    files_.push_back({"/assets/broken.js", broken_, {}});
    // Shares the compressed index page, the first blob added, so the adds above must run first. It
    // differs from /index.html by having a hash of its own.
    files_.push_back({"/page.html", blobs_[0], page_hashes_});
  }
  void add(std::string path, std::string content) {
    paths_.push_back(std::move(path));
    blobs_.push_back(compress(content));
  }
  // Puts the two entries of files_ ahead of the seven added ones, which get an empty hash list.
  // The table is not sorted by path.
  PageFileStore store() {
    std::vector<StoredPageFile> all = files_;
    for (size_t i = 0; i < paths_.size(); ++i) all.push_back({paths_[i], blobs_[i], {}});
    table_ = all;
    return PageFileStore(table_, {"sha256-global"});
  }

  std::vector<std::string> paths_;
  std::vector<std::vector<unsigned char>> blobs_;
  std::vector<unsigned char> broken_;
  std::vector<StoredPageFile> files_;
  std::vector<StoredPageFile> table_;
  std::vector<std::string_view> page_hashes_{"sha256-own"};
};

// A direct get() has no fallback: "/Index.html" is nullopt here, while serve_page answers
// "/INDEX.HTML" with the index page.
TEST_F(PageFilesTest, GetDecompressesExactKeysOnly) {
  auto s = store();
  EXPECT_EQ(s.get("/index.html"), "<html>index</html>");
  EXPECT_EQ(s.get("/assets/app-1.js"), "export const x = 1;");
  EXPECT_EQ(s.get("/Index.html"), std::nullopt);  // keys compare with case
  EXPECT_EQ(s.get("index.html"), std::nullopt);   // keys carry the leading "/"
  EXPECT_EQ(s.get("/assets/broken.js"), std::nullopt);  // a broken stream counts as absent
}

TEST_F(PageFilesTest, CspHashesAreGlobalThenOwn) {
  auto s = store();
  EXPECT_EQ(s.csp_hashes("/page.html"), (std::vector<std::string>{"sha256-global", "sha256-own"}));
  EXPECT_EQ(s.csp_hashes("/index.html"), (std::vector<std::string>{"sha256-global"}));
}

TEST_F(PageFilesTest, ServingFollowsThePathRules) {
  auto s = store();
  struct Case {
    const char* request;
    const char* key;
    const char* mime;
  };
  // The key column tells which stored file answered, and the type follows that file, not the
  // request: the missing script comes back as text/html.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/assets/app-1.js", "/assets/app-1.js", "text/javascript"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/assets/app-icon.png", "/assets/app-icon.png", "image/png"},
      {"/assets/app%2D1.js", "/assets/app-1.js", "text/javascript"},  // percent-escapes decoded
      {"/about", "/about.html", "text/html"},                         // ".html" appended
      {"/docs/", "/docs/index.html", "text/html"},                    // trailing "/" removed, "/index.html" appended
      {"/settings", "/index.html", "text/html"},                      // a route path
      {"/assets/missing-XYZ.js", "/index.html", "text/html"},         // a script no build produced
      {"/INDEX.HTML", "/index.html", "text/html"},                    // only through the last step
      {"/assets/broken.js", "/index.html", "text/html"},              // broken stream: next names
  };
  for (const auto& c : cases) {
    auto r = serve_page(s, c.request, "default-src 'self'");
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->key, c.key) << c.request;
    EXPECT_EQ(r->mime, c.mime) << c.request;
  }
}

// The given policy stays as it is and script-src is appended after "; ", with each hash in single
// quotes. A script answer has no policy.
TEST_F(PageFilesTest, HtmlAnswersCarryThePolicyWithScriptSrc) {
  auto s = store();
  auto html = serve_page(s, "/index.html", "default-src 'self'; style-src 'self'");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->csp, "default-src 'self'; style-src 'self'; script-src 'self' 'sha256-global'");
  auto page = serve_page(s, "/page.html", "default-src 'self'");
  EXPECT_EQ(page->csp, "default-src 'self'; script-src 'self' 'sha256-global' 'sha256-own'");
  auto js = serve_page(s, "/assets/app-1.js", "default-src 'self'");
  EXPECT_EQ(js->csp, std::nullopt);
}

// Without "/index.html" in the table the last step finds nothing, and the error names the path
// without its leading slash.
TEST_F(PageFilesTest, NotFoundWithoutIndex) {
  std::vector<unsigned char> blob = compress("x");
  std::vector<StoredPageFile> only{{"/a.js", blob, {}}};
  PageFileStore s(only);
  auto r = serve_page(s, "/b.js", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "asset not found: b.js");
}

// %FF can never occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. A "%" without two hex
// digits after it stays as written.
TEST(PercentDecode, InvalidUtf8IsReplaced) {
  EXPECT_EQ(percent_decode_lossy("a%20b"), "a b");
  EXPECT_EQ(percent_decode_lossy("%E4%BD%A0"), "你");
  EXPECT_EQ(percent_decode_lossy("x%FFy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(percent_decode_lossy("100%"), "100%");
  EXPECT_EQ(percent_decode_lossy("%zz"), "%zz");
}

TEST(StoredPages, GeneratedTableServesIndex) {
  PageFileStore s(stored_page_files());
  ASSERT_GT(s.size(), 0u);
  auto r = serve_page(s, "/", "");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("<html"), std::string::npos);
}

}  // namespace
