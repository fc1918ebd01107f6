#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port) that plays a provider in tests.
//
// It records every request exactly: method, target, header fields in arrival order with their exact
// values (empty ones included) and the body bytes; it counts accepted connections. Each reply is
// scripted: any status and headers, the body as a list of chunks written one by one (optionally each
// held until the test releases it), a head held until released, a close in the middle of the body.
// Waits are ordered with condition variables, never sleeps; every wait gives up after a bound so a
// broken test fails instead of hanging.
//
// cpp-httplib is not used here: it drops header fields with empty values, percent-decodes header values
// and loses their order, all of which these tests must see.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tervia::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string path() const;
  // The first field of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

struct ScriptedResponse {
  enum class Framing {
    ContentLength,  // Content-Length of the chunks' total (or `declared_length`)
    Chunked,        // Transfer-Encoding: chunked, one HTTP chunk per scripted chunk
    Close,          // no length; the body ends when the server closes
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Content-Type", "text/event-stream"}
  std::vector<std::string> chunks;
  Framing framing = Framing::Chunked;
  std::optional<std::uint64_t> declared_length;  // overrides the Content-Length value
  bool hold_head = false;         // write nothing until release_head()
  bool step_chunks = false;       // each chunk waits for release_chunks()
  bool close_mid_stream = false;  // after the chunks, close without ending the body
  // Paces the chunks: each one after the first is written this long after the one before.
  std::chrono::milliseconds chunk_interval{0};
  // After the chunks, this is written again and again (an endless body) until the client goes away or
  // the server stops, with `endless_interval` between writes (zero: as fast as the client reads).
  std::string endless;
  std::chrono::milliseconds endless_interval{0};

  static ScriptedResponse json(int status, std::string body);
  static ScriptedResponse text(int status, std::string body, std::string content_type = "text/plain");
  // Server-sent events: each event is written as its own chunk, exactly as given.
  static ScriptedResponse sse(std::vector<std::string> chunks);
  static ScriptedResponse ndjson(std::vector<std::string> chunks);
};

class FakeProviderServer {
 public:
  FakeProviderServer();
  ~FakeProviderServer();
  FakeProviderServer(const FakeProviderServer&) = delete;
  FakeProviderServer& operator=(const FakeProviderServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string base_url() const;              // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // base_url() + path

  // The reply for every request not served by the queue.
  void set_default(ScriptedResponse response);
  // Replies used once each, in order, before the default.
  void enqueue(ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  // Blocks until `count` requests have been recorded; false after the bound.
  bool wait_for_requests(std::size_t count);

  void release_head();
  // Lets `count` more held chunks go out (over all requests).
  void release_chunks(std::size_t count = 1);
  // Blocks until `count` chunks have been written in total; false after the bound.
  bool wait_chunks_written(std::size_t count);
  // Blocks until `count` connections have ended (closed by either side); false after the bound.
  bool wait_connections_closed(std::size_t count);

  static constexpr std::chrono::seconds kWaitBound{10};

 private:
  void accept_loop();
  void serve(int fd);
  bool read_request(int fd, RecordedRequest& out);
  bool wait_until(std::unique_lock<std::mutex>& lock, const auto& predicate);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::deque<ScriptedResponse> queue_;
  ScriptedResponse default_;
  std::size_t connections_ = 0;
  std::size_t closed_ = 0;
  bool head_released_ = false;
  std::size_t chunks_released_ = 0;
  std::size_t steps_taken_ = 0;
  std::size_t chunks_written_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// Clears proxy settings so that loopback requests go straight to the fake server.
void clear_proxy_environment();

}  // namespace tervia::testing
