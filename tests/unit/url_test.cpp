/*
 * Runs Url::parse over a table of inputs and compares href() with the expected text, then reads
 * one URL's parts, edits them in place and serialises it again. A failed parse shows as an empty
 * result, so a value is confirmed before it is read.
 */
#include "utils/url.hpp"

#include <gtest/gtest.h>

using namespace tervia;

TEST(UrlParse, SerialisesAsTheWhatwgRulesSay) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: does not parse
  } cases[] = {
      {"https://Example.COM/a/b?x=1#f", "https://example.com/a/b?x=1#f"},
      {"HTTP://LOCALHOST", "http://localhost/"},
      {"  https://h.test/p  ", "https://h.test/p"},
      {"http://127.1:80/x", "http://127.0.0.1/x"},
      {"http://0x7f.0.0.1", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/v1", "http://[::1]:8080/v1"},
      {"http://[::1]", "http://[::1]/"},
      {"http://[2001:db8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://host/a/../b/./c", "https://host/b/c"},
      {"https://host//v1//", "https://host//v1//"},
      {"https://u:p@host:443/", "https://u:p@host/"},
      {"https://host/a b", "https://host/a%20b"},
      {"localhost:8080", "localhost:8080"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"ws://localhost/", "ws://localhost/"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"http:\\\\host\\p", "http://host/p"},
      {"127.0.0.1:8080", nullptr},
      {"/just/a/path", nullptr},
      {"plain words", nullptr},
      {"", nullptr},
      {"http://", nullptr},
      {"https://host:65536/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://[::1/", nullptr},
      {"http://a b/", nullptr},
      {"http://exa%mple/", nullptr},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    if (!c.href) {
      // The message is built only when the expectation fails, that is when url holds a value, so
      // href() is not read from an empty result.
      EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(UrlParse, PartsAndEdits) {
  auto url = Url::parse("https://api.example.com:8443/v1/chat/completions?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "api.example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"v1", "chat", "completions"}));
  // Without the two clears, x=1 and #top would still be in the href compared below.
  url->clear_query();
  url->clear_fragment();
  url->set_path_segments({"v1", "models"});
  url->append_query_pair("limit", "1000");
  EXPECT_EQ(url->href(), "https://api.example.com:8443/v1/models?limit=1000");

  // The text before the colon is taken as the scheme, which leaves 8080 as an opaque path and no
  // host.
  auto opaque = Url::parse("localhost:8080");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme(), "localhost");
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->host().has_value());
}
