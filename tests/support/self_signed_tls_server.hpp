#pragma once
// A TLS listener on 127.0.0.1 (ephemeral port) whose certificate is self-signed, made in memory at start.
// A verifying client refuses it during the handshake, as it would refuse a server with an untrusted
// certificate; the server only takes part in handshakes and answers nothing.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace tervia::testing {

class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();
  ~SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  // False when the certificate or the socket could not be made (the test should fail then).
  bool ok() const noexcept { return ok_; }
  std::string url(std::string_view path) const;  // "https://127.0.0.1:<port>" + path
  // Connections accepted so far.
  std::size_t connections() const noexcept { return connections_.load(); }

 private:
  void serve();

  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  std::uint16_t port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace tervia::testing
