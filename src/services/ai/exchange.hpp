#pragma once
// The course every provider kind shares: one POST whose head and body chunks are raced against the
// token, the error text of a non-2xx reply, the decoding loop, and the connection test record.
#include <chrono>
#include <stop_token>
#include <string>
#include <utility>

#include "services/ai/provider.hpp"
#include "services/http/body_text.hpp"
#include "services/http/http_client.hpp"
#include "services/http/status_text.hpp"
#include "utils/charset.hpp"
#include "utils/try.hpp"

namespace tervia {

// How much of a non-2xx reply's body goes into its error text (which is bounded further when shown).
inline constexpr std::size_t kErrorBodyMaxBytes = 64 * 1024;

// How much of a connection test's answer is read into its record.
inline constexpr std::size_t kTestBodyMaxBytes = 16 * 1024 * 1024;

// "HTTP 401 Unauthorized: <body>".
std::string http_status_error_text(std::uint16_t status, std::string_view body);

// Headers every JSON POST carries; `bearer_key` adds "Authorization: Bearer <key>" when not empty.
http::Request json_post(std::string url, std::string body);
void add_bearer(http::Request& request, std::string_view key);

// The plain mapping of a transport failure: Request with the client's text.
inline AIError request_error(const http::Error& error) { return AIError::request(error.message); }

// Sends `request`, streams the reply body through `decoder` and hands each frame to `consume`.
// `map_error` turns a transport failure into the kind's AIError.
template <class Decoder, class Consume, class MapError>
Expected<void, AIError> stream_exchange(const http::Client& client, http::Request request,
                                        const std::stop_token& token, Decoder& decoder, Consume&& consume,
                                        MapError&& map_error) {
  auto transport_error = [&](const http::Error& error) {
    return error.is_cancelled() ? AIError::cancelled(std::string(kRequestCancelledText)) : map_error(error);
  };
  const auto sent = TRY_MAP(client.send(std::move(request), token), transport_error);
  http::Response& response = *sent;
  const std::uint16_t status = response.status();
  if (status < 200 || status > 299) {
    // Read under the token and only as far as the error text can use: a peer that sends an endless
    // error body neither holds the operation past a cancel nor fills memory.
    auto body = response.bytes_at_most(kErrorBodyMaxBytes, token);
    if (!body && body.error().is_cancelled())
      return unexpected(AIError::cancelled(std::string(kRequestCancelledText)));
    return unexpected(
        AIError::request(http_status_error_text(status, body ? http::displayable_body(response, *body) : std::string())));
  }
  // No encoding is asked for; a compressed stream would only fail later as text that is not UTF-8.
  if (const auto encoding = http::foreign_content_encoding(response); !encoding.empty())
    return unexpected(AIError::request("响应经过 " + encoding + " 压缩，本程序不接受压缩的响应"));
  for (;;) {
    auto chunk = TRY_MAP(response.next_chunk(token), transport_error);
    if (!chunk) break;
    auto frames = TRY(decoder.push(*chunk));
    for (auto& frame : frames) TRY(consume(std::move(frame)));
  }
  auto frames = TRY(decoder.finish());
  for (auto& frame : frames) TRY(consume(std::move(frame)));
  return {};
}

// One connection test: timed from just before sending until the head arrives or sending fails.
// `error_text` gives the record's error for a transport failure.
template <class ErrorText>
ApiTestResponse test_exchange(const http::Client& client, http::Request request, ojson request_payload,
                              std::string provider, std::string model, ErrorText&& error_text) {
  ApiTestResponse out;
  out.provider = std::move(provider);
  out.model = std::move(model);
  out.request_payload = std::move(request_payload);
  const auto start = std::chrono::steady_clock::now();
  auto sent = client.send(std::move(request));
  out.response_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (!sent) {
    out.error = error_text(sent.error());
    return out;
  }
  http::Response& response = **sent;
  out.status_code = response.status();
  out.success = out.status_code >= 200 && out.status_code <= 299;
  auto body = response.bytes_at_most(kTestBodyMaxBytes);
  const http::BoundedBody bytes = body ? std::move(*body) : http::BoundedBody{};
  std::string text = decode_body_text(bytes.bytes, response.header("Content-Type").value_or(""));
  if (auto parsed = parse_ojson(text)) out.raw_response = std::move(*parsed);
  if (!out.success) out.error = http::displayable_body(response, bytes);
  return out;
}

// A sorted-key request body as a test record's payload.
ojson payload_of(const json& body);

}  // namespace tervia
