#pragma once
// A loopback HTTP/1.1 server for the streaming benchmarks. Every request (any method, one connection at a
// time) is answered with a chunked "text/event-stream" body of small OpenAI-style SSE frames, each written
// with its own send(), then "data: [DONE]" and the connection is closed. Frames may be paced at a fixed
// interval; the time just before each frame's send() is recorded so that readers can measure latency.
//
// Frame i carries the text piece "w<i> ", so a reader can tell which frame a piece came from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tervia::bench {

using Clock = std::chrono::steady_clock;

inline std::string sse_frame(std::size_t i) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"w" + std::to_string(i) + " \"}}]}\n\n";
}

// The pieces' index from a text piece "w<i> "; -1 when it is not one.
inline long piece_index(std::string_view piece) {
  if (piece.size() < 3 || piece.front() != 'w') return -1;
  long v = 0;
  for (std::size_t k = 1; k < piece.size() && piece[k] != ' '; ++k) {
    if (piece[k] < '0' || piece[k] > '9') return -1;
    v = v * 10 + (piece[k] - '0');
  }
  return v;
}

class StreamServer {
 public:
  struct Script {
    std::size_t frames = 10'000;
    std::chrono::nanoseconds interval{0};  // zero: as fast as the reader takes them
  };

  StreamServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~StreamServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Takes effect for the next request.
  void set_script(Script script) {
    std::lock_guard lock(mu_);
    script_ = script;
  }

  // Waits until the reply in progress (or the next one) has been written completely, then returns the
  // write time of each frame.
  std::vector<Clock::time_point> wait_reply_written() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return replies_done_ > replies_taken_; });
    ++replies_taken_;
    return times_;
  }

  // The whole body of one reply, as the wire carries it without the chunk framing.
  static std::string body_text(std::size_t frames) {
    std::string out;
    for (std::size_t i = 0; i < frames; ++i) out += sse_frame(i);
    out += "data: [DONE]\n\n";
    return out;
  }

 private:
  static bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string chunked(std::string_view payload) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    return std::string(size) + std::string(payload) + "\r\n";
  }

  static bool read_request(int fd) {
    std::string in;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    std::size_t length = 0;
    std::string lower;
    for (char c : in.substr(0, head_end)) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    while (in.size() < head_end + 4 + length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void accept_loop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    if (!read_request(c)) return;
    Script script;
    {
      std::lock_guard lock(mu_);
      script = script_;
    }
    std::vector<std::string> wire;
    wire.reserve(script.frames);
    for (std::size_t i = 0; i < script.frames; ++i) wire.push_back(chunked(sse_frame(i)));
    std::vector<Clock::time_point> times(script.frames);

    write_all(c,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
              "Connection: close\r\n\r\n");
    const auto start = Clock::now();
    for (std::size_t i = 0; i < script.frames; ++i) {
      if (script.interval.count() > 0) std::this_thread::sleep_until(start + script.interval * i);
      times[i] = Clock::now();
      if (!write_all(c, wire[i])) break;
    }
    write_all(c, chunked("data: [DONE]\n\n") + "0\r\n\r\n");
    ::shutdown(c, SHUT_WR);
    // Wait for the reader to close, so that the next accept is for the next request.
    char buf[256];
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    std::lock_guard lock(mu_);
    times_ = std::move(times);
    ++replies_done_;
    cv_.notify_all();
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<Clock::time_point> times_;
  std::size_t replies_done_ = 0;
  std::size_t replies_taken_ = 0;
};

}  // namespace tervia::bench
