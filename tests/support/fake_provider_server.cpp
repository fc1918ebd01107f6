/*
 * A scripted HTTP/1.1 server on the loopback address. One thread accepts connections and starts a
 * worker for each; a worker reads a single request, records it, takes the next queued script or
 * else the default, plays it and closes the connection. `mu_` guards the state shared by the test,
 * the acceptor and the workers, and `cv_` carries wake-ups both ways: tests wait for progress,
 * workers for releases or shutdown. A script has to be queued before its request has been read, or
 * the default is served.
 */
#include "support/fake_provider_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tervia::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // `tolower` is undefined for negative values, so bytes above 127 go through unsigned
           // char first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // `send` may take just part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone away into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Without a '?' `find` gives npos, and `substr` then keeps the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The first match wins; use `header_count` to detect a repeated header.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Names keep the order and spelling they had on the wire, repeats included.
std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.chunks = {std::move(body)};
  r.framing = Framing::ContentLength;
  return r;
}

ScriptedResponse ScriptedResponse::sse(std::vector<std::string> chunks) {
  // Status and framing stay at the defaults of `ScriptedResponse`.
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunks = std::move(chunks);
  return r;
}

ScriptedResponse ScriptedResponse::ndjson(std::vector<std::string> chunks) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "application/x-ndjson"}};
  r.chunks = std::move(chunks);
  return r;
}

// A proxy taken from the environment could divert requests meant for this loopback server. The
// change affects the whole process and is made once.
void clear_proxy_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
  });
}

FakeProviderServer::FakeProviderServer() {
  clear_proxy_environment();
  default_ = ScriptedResponse::json(200, "{}");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
  // `getsockname` below reads back the one chosen.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the listening socket. Clients can connect as soon as the
  // constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shuts down in a fixed order: raise the flag and wake blocked workers, stop and join the
// acceptor, then join the workers. Once the acceptor has ended, `workers_` can no longer grow.
FakeProviderServer::~FakeProviderServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown wakes a worker blocked in `recv` or `send` but leaves the descriptor open; closing
    // it remains the worker's job in `finish`.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out so that they are joined without `mu_`, which each worker needs in
    // `finish`; joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string FakeProviderServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeProviderServer::url(std::string_view path) const { return base_url() + std::string(path); }

void FakeProviderServer::set_default(ScriptedResponse response) {
  std::lock_guard lock(mu_);
  default_ = std::move(response);
}

void FakeProviderServer::enqueue(ScriptedResponse response) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(response));
}

std::vector<RecordedRequest> FakeProviderServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeProviderServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t FakeProviderServer::connection_count() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// The caller holds `lock` on `mu_`, so the predicate may read shared state. Returns false on
// timeout and also when the server is stopping.
bool FakeProviderServer::wait_until(std::unique_lock<std::mutex>& lock, const auto& predicate) {
  return cv_.wait_for(lock, kWaitBound, [&] { return stopping_ || predicate(); }) && !stopping_;
}

bool FakeProviderServer::wait_for_requests(std::size_t count) {
  std::unique_lock lock(mu_);
  return wait_until(lock, [&] { return requests_.size() >= count; });
}

void FakeProviderServer::release_head() {
  {
    std::lock_guard lock(mu_);
    // The flag stays set, so later responses with a held head go out at once.
    head_released_ = true;
  }
  cv_.notify_all();
}

void FakeProviderServer::release_chunks(std::size_t count) {
  {
    std::lock_guard lock(mu_);
    // Releases add up and may come before the request: releasing 2 in advance lets two chunks
    // through without a wait.
    chunks_released_ += count;
  }
  cv_.notify_all();
}

bool FakeProviderServer::wait_chunks_written(std::size_t count) {
  std::unique_lock lock(mu_);
  return wait_until(lock, [&] { return chunks_written_ >= count; });
}

bool FakeProviderServer::wait_connections_closed(std::size_t count) {
  std::unique_lock lock(mu_);
  // Counts connections finished since the server was created, not those of a single request.
  return wait_until(lock, [&] { return closed_ >= count; });
}

void FakeProviderServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      // Shutting down the listening socket makes `accept4` fail, which is how the destructor ends
      // this loop.
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // A connection accepted after the destructor went through `open_fds_` would not be shut down
    // there, so it is closed here and gets no worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    // Registered under the same lock that starts the worker, so the destructor sees both the
    // descriptor and the thread or neither.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Reads one request into `out`. Returns false when the connection ends early or the request line
// lacks its two spaces.
bool FakeProviderServer::read_request(int fd, RecordedRequest& out) {
  std::string data;
  char buf[8192];
  std::size_t head_end;
  for (;;) {
    // The blank line may be split between two reads, so the search covers everything received so
    // far.
    head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  // For "POST /v1/chat HTTP/1.1" the spaces are at 4 and 13, which makes the target the 8
  // characters from position 5. With no space at all, `sp1 + 1` wraps to 0 and this search fails
  // too.
  auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    // The last header line has no line break inside `head`, so it runs to the end, and `pos` then
    // passes the size and ends the loop.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = end + 2;
  }
  // Without a Content-Length the body is taken as empty; a chunked request body is not decoded.
  std::size_t length = 0;
  if (auto cl = out.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  // The read that completed the head may already have brought in part of the body.
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<std::size_t>(n));
  }
  out.body = body.substr(0, length);
  return true;
}

void FakeProviderServer::serve(int fd) {
  // Each way out of `serve` goes through here once. Erasing and closing under one lock keeps the
  // destructor from shutting down a descriptor number that has since been reused. The lambda takes
  // `mu_` itself, so callers must have released it.
  auto finish = [&] {
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
    ++closed_;
    cv_.notify_all();
  };
  RecordedRequest request;
  if (!read_request(fd, request)) return finish();
  ScriptedResponse script;
  {
    std::lock_guard lock(mu_);
    // Recording the request and picking its script under one lock keeps both in step: the n-th
    // recorded request got the n-th queued script, as long as the queue was filled beforehand.
    requests_.push_back(request);
    if (!queue_.empty()) {
      script = std::move(queue_.front());
      queue_.pop_front();
    } else {
      script = default_;
    }
  }
  cv_.notify_all();

  if (script.hold_head) {
    std::unique_lock lock(mu_);
    // The wait is capped at 30 seconds, so a test that forgets the release gets a closed
    // connection instead of a stuck worker.
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_ || head_released_; }) || stopping_) {
      lock.unlock();
      return finish();
    }
  }

  std::uint64_t total = 0;
  for (const auto& c : script.chunks) total += c.size();
  std::string head = "HTTP/1.1 " + std::to_string(script.status) + " " + reason_for(script.status) + "\r\n";
  for (const auto& [k, v] : script.headers) head += k + ": " + v + "\r\n";
  // Chunks "ab" and "cde" total 5, so a body cut short declares 6 and the client is left waiting
  // for a byte when the connection ends. With `Close` no length is sent, and the end of the
  // connection ends the body.
  switch (script.framing) {
    case ScriptedResponse::Framing::ContentLength:
      // A body cut short declares one byte more than it sends unless the script says otherwise.
      head += "Content-Length: " +
              std::to_string(script.declared_length.value_or(total + (script.close_mid_stream ? 1 : 0))) + "\r\n";
      break;
    case ScriptedResponse::Framing::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case ScriptedResponse::Framing::Close:
      break;
  }
  head += "Connection: close\r\n\r\n";
  if (!write_all(fd, head)) return finish();

  for (const auto& chunk : script.chunks) {
    // Comparing addresses finds the first chunk, which goes out without a pause.
    if (script.chunk_interval.count() > 0 && &chunk != &script.chunks.front()) {
      std::unique_lock lock(mu_);
      // Serves as a sleep that shutdown can interrupt: true means the server is stopping, false
      // that the interval has passed.
      if (cv_.wait_for(lock, script.chunk_interval, [&] { return stopping_; })) {
        lock.unlock();
        return finish();
      }
    }
    if (script.step_chunks) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return stopping_ || chunks_released_ > steps_taken_; }) ||
          stopping_) {
        lock.unlock();
        return finish();
      }
      // Releases and steps are counted for the whole server, so connections stepping at the same
      // time draw on the same releases. An empty chunk under chunked framing still uses up a step,
      // though it is not counted as written.
      ++steps_taken_;
    }
    std::string wire;
    if (script.framing == ScriptedResponse::Framing::Chunked) {
      if (chunk.empty()) continue;  // an empty HTTP chunk would end the body
      char size[32];
      // HTTP chunk sizes are hexadecimal: 26 bytes are announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      wire = size + chunk + "\r\n";
    } else {
      wire = chunk;
    }
    bool ok = write_all(fd, wire);
    {
      std::lock_guard lock(mu_);
      ++chunks_written_;
    }
    cv_.notify_all();
    if (!ok) return finish();
  }
  // Repeats the same piece until the client goes away, which makes the write fail, or the server
  // stops. This lets a test check that a client cancels or enforces its limits.
  if (!script.endless.empty()) {
    std::string wire = script.endless;
    if (script.framing == ScriptedResponse::Framing::Chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", wire.size());
      wire = size + wire + "\r\n";
    }
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (script.endless_interval.count() > 0) cv_.wait_for(lock, script.endless_interval, [&] { return stopping_; });
        if (stopping_) break;
      }
      if (!write_all(fd, wire)) break;
    }
    return finish();
  }
  if (!script.close_mid_stream && script.framing == ScriptedResponse::Framing::Chunked) write_all(fd, "0\r\n\r\n");
  // A body cut short (close_mid_stream) simply ends here, without its terminator or its full length.
  // Let the client read to the end and close first, so nothing it has not read is reset.
  ::shutdown(fd, SHUT_WR);
  char sink[1024];
  // Discards what the client still sends until it closes its side, or until the destructor shuts
  // the socket down. `closed_` therefore normally rises after the client has let go of the
  // connection.
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  finish();
}

}  // namespace tervia::testing
