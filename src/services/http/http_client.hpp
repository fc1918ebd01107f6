#pragma once
// The one HTTP layer of the engine (providers, model discovery, speech). Built on libcurl's multi
// interface: every wait polls with curl_multi_poll and a fired stop token wakes it through
// curl_multi_wakeup, so cancellation ends a transfer promptly even while the server is silent.
//
// Policy: only http and https; redirects are never followed; TLS verification stays on; no
// content-encoding is negotiated; nothing is printed. Header values with control bytes are refused
// before anything is sent. The total timeout covers connecting, the head and the whole body; the stall
// timeout covers the wait for the complete head and then each wait for more body bytes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/expected.hpp"

namespace tervia::http {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // a credential: never printed
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;

  Request& header(std::string name, std::string value, bool sensitive = false) {
    headers.push_back({std::move(name), std::move(value), sensitive});
    return *this;
  }
};

struct Error {
  enum class Kind {
    Builder,    // the request cannot be sent as asked (URL, header value); nothing went out
    Connect,    // name resolution, connection, TLS handshake, peer verification
    Timeout,    // the client's total or stall timeout passed
    Cancelled,  // the stop token fired
    Transfer,   // any other failure while sending or receiving
  };
  Kind kind = Kind::Transfer;
  std::string message;

  bool is_connect() const noexcept { return kind == Kind::Connect; }
  bool is_timeout() const noexcept { return kind == Kind::Timeout; }
  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
};

inline constexpr std::string_view kInvalidHeaderText = "请求头包含无效字符";

class Transfer;

// The start of a body read under a limit: all of it when `complete`, else its first `limit` bytes (the
// rest was never read).
struct BoundedBody {
  std::string bytes;
  bool complete = true;
};

// A reply whose head has arrived. The body is read in chunks (or whole); one thread at a time.
// Destroying it abandons the transfer and closes its connection.
class Response {
 public:
  explicit Response(std::unique_ptr<Transfer> transfer);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  std::uint16_t status() const noexcept;
  // Header fields of the final head, in arrival order, names as sent.
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept;
  // The first field of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The declared Content-Length, when there is a valid one.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body; none at its end. A fired token gives Error::Cancelled.
  Expected<std::optional<std::string>, Error> next_chunk(std::stop_token token = {});
  // The rest of the body as bytes.
  Expected<std::string, Error> bytes(std::stop_token token = {});
  // The rest of the body as text, decoded by the Content-Type charset (BOM wins, bad bytes U+FFFD).
  Expected<std::string, Error> text(std::stop_token token = {});
  // The rest of the body, reading no further once more than `limit` bytes have arrived.
  Expected<BoundedBody, Error> bytes_at_most(std::size_t limit, std::stop_token token = {});
  // As `text`, over at most the first `limit` bytes of the rest of the body.
  Expected<std::string, Error> text_at_most(std::size_t limit, std::stop_token token = {});

 private:
  std::unique_ptr<Transfer> transfer_;
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{0};  // the whole exchange; zero: none
  // From the start to the complete head, then each gap between received body bytes; zero: none.
  std::chrono::milliseconds stall_timeout{0};
};

// The overall bound of a streamed or long reply, whose progress the stall timeout watches.
inline constexpr std::chrono::milliseconds kStreamTotalTimeout{10 * 60 * 1000};

// A reply that may take long but must keep arriving: `stall` up to the head and between bytes, and
// `kStreamTotalTimeout` in all.
inline ClientOptions streaming_options(std::chrono::milliseconds stall) { return {kStreamTotalTimeout, stall}; }

// Holds the settings only; each send makes its own transfer. Copyable, immutable, shareable.
class Client {
 public:
  Client() = default;
  static Expected<Client, Error> build(ClientOptions options);
  // A client with the given timeout, or the default client when one cannot be built.
  static Client with_timeout_or_default(std::chrono::milliseconds total_timeout);
  static Client with_options_or_default(ClientOptions options);

  // Sends the request and returns once the reply head is complete.
  Expected<std::unique_ptr<Response>, Error> send(Request request, std::stop_token token = {}) const;

  const ClientOptions& options() const noexcept { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(options) {}
  ClientOptions options_;
};

// True when a header value may be sent: no control bytes other than horizontal tab, no DEL.
bool is_valid_header_value(std::string_view value) noexcept;
bool is_valid_header_name(std::string_view name) noexcept;

}  // namespace tervia::http
