/*
 * Holds the non-template helpers of an exchange: building the POST, adding its bearer header and
 * wording the error of a failed reply.
 */
#include "services/ai/exchange.hpp"

namespace tervia {

std::string http_status_error_text(std::uint16_t status, std::string_view body) {
  std::string out = "HTTP ";
  out += http::status_line_text(status);
  out += ": ";
  out += body;
  return out;
}

http::Request json_post(std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

void add_bearer(http::Request& request, std::string_view key) {
  if (!key.empty()) request.header("Authorization", "Bearer " + std::string(key), true);
}

// Copies through text, so the payload keeps the dump's key order; a failed parse gives null.
ojson payload_of(const json& body) {
  auto parsed = parse_ojson(dump_json(body));
  return parsed ? std::move(*parsed) : ojson(nullptr);
}

}  // namespace tervia
