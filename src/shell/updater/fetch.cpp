/*
 * Sends the updater's GET requests and follows redirects itself, one request per hop, so that the
 * transport rule is applied to an address before anything is sent to it. The loop in
 * fetch_for_update checks the address, sends, and either returns the reply or resolves its
 * Location into the next address. Failures come back as text, and no state is kept between calls.
 */
#include "shell/updater/fetch.hpp"

#include <curl/curl.h>

#include "utils/try.hpp"
#include "utils/url.hpp"

namespace tervia::shell::updater {
namespace {

bool is_loopback_host(const std::string& host) {
  // Hosts come serialised by the URL parser: IPv4 numbers in dotted form, IPv6 in brackets, names lower-cased.
  if (host == "localhost" || host == "[::1]") return true;
  const bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  return ipv4 && host.rfind("127.", 0) == 0;
}

bool is_plain_http(const std::string& url) {
  auto parsed = Url::parse(url);
  return parsed && parsed->scheme() == "http";
}

// The Location of a redirect, resolved against the address that gave it.
Expected<std::string, std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* h = curl_url();
  if (!h) return unexpected(std::string("out of memory"));
  std::string out;
  // Setting a URL on a handle that already holds one resolves it as a relative reference, so the
  // base must go in first: location "c" against the path /a/b gives /a/c.
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl_free(full);
  }
  curl_url_cleanup(h);
  if (out.empty()) return unexpected("the update server redirected to an invalid address: " + location);
  return out;
}

}  // namespace

Expected<void, std::string> check_update_transport(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty()) return unexpected("invalid update address: " + url);
  if (parsed->scheme() == "https") return {};
  if (parsed->scheme() == "http" && is_loopback_host(*parsed->host())) return {};
  return unexpected("updates are fetched over https only: " + url);
}

Expected<std::unique_ptr<http::Response>, std::string> fetch_for_update(const http::Client& client, std::string url,
                                                                        std::string_view accept, std::stop_token token,
                                                                        int max_redirects) {
  for (int hop = 0;; ++hop) {
    TRY(check_update_transport(url));
    http::Request request;
    request.url = url;
    request.header("Accept", std::string(accept));
    auto response = TRY_MAP(client.send(std::move(request), token), [](http::Error e) { return std::move(e.message); });
    const auto status = response->status();
    if (status < 300 || status >= 400 || status == 304) return response;
    auto location = response->header("Location");
    if (!location || location->empty()) return response;
    // With max_redirects 5, hops 0 to 4 may be followed, so at most six requests go out and a
    // redirect in the sixth reply is an error.
    if (hop >= max_redirects) return unexpected(std::string("the update server redirected too many times"));
    std::string next = TRY(resolve_location(url, *location));
    // The transport check alone would let https lead to http on a loopback host; comparing both
    // ends refuses that too.
    if (!is_plain_http(url) && is_plain_http(next))
      return unexpected("the update server redirected from https to http: " + next);
    url = std::move(next);
  }
}

}  // namespace tervia::shell::updater
