#pragma once
// Absolute-URL parsing by the WHATWG URL Standard, the subset the provider settings need: scheme and
// special schemes, user information, hosts (domains lower-cased through IDNA, IPv4 number forms, IPv6
// compressed, opaque hosts), ports, hierarchical and opaque paths, query and fragment. There is no base
// URL: a text without a scheme does not parse. libcurl's URL parser follows other rules (it guesses
// schemes), so it is not used for these decisions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervia {

class Url {
 public:
  // None when the text is not an absolute URL.
  static std::optional<Url> parse(std::string_view input);

  const std::string& scheme() const noexcept { return scheme_; }
  bool is_special() const noexcept;
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); none when the URL has no host.
  const std::optional<std::string>& host() const noexcept { return host_; }
  // The port when it is not the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  // True for URLs such as "mailto:x" or "localhost:8080" whose path is one opaque text.
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Path segments as written in the serialised URL (percent-encoded); empty for an opaque path.
  const std::vector<std::string>& path_segments() const noexcept { return path_; }
  std::string path() const;
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  // Replaces a hierarchical path by these (already encoded) segments.
  void set_path_segments(std::vector<std::string> segments);
  void clear_query() { query_.reset(); }
  void clear_fragment() { fragment_.reset(); }
  // Appends name=value, form-urlencoded, joined with "&" to any query already present.
  void append_query_pair(std::string_view name, std::string_view value);

  std::string href() const;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  std::string opaque_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class UrlParser;
};

// The host parser on its own (also used for tests): a serialised host or none on failure.
std::optional<std::string> parse_url_host(std::string_view input, bool is_opaque);

}  // namespace tervia
