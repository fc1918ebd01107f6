/*
 * Runs a small TLS listener on a background thread. The constructor makes a key and certificate in
 * memory, binds a loopback socket and starts serve(), which takes one connection at a time through
 * a handshake and closes it. The destructor stops that thread before it releases the socket and
 * the TLS context, since both are in use until the thread ends.
 */
#include "support/self_signed_tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tervia::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// A P-256 key and a certificate for 127.0.0.1 signed by that same key, valid for a day.
bool make_identity(SSL_CTX* ctx) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!key || !cert) return false;
  // X.509 numbers versions from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed. The signature covers these fields, so it has to come last.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  return SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
}

}  // namespace

SelfSignedTlsServer::SelfSignedTlsServer() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  context_ = ctx;
  // Each early return leaves ok_ false and no thread running; the destructor copes with whatever
  // was made so far.
  if (!ctx || !make_identity(ctx)) return;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return;
  // The bind asked for port 0, so the system chose one; getsockname has put the actual number into
  // addr.
  port_ = ntohs(addr.sin_port);
  ok_ = true;
  thread_ = std::thread([this] { serve(); });
}

SelfSignedTlsServer::~SelfSignedTlsServer() {
  // Set before the shutdown, so that when accept fails in serve() the loop sees the flag and
  // returns. The descriptor is closed only after the join; otherwise its number could be reused
  // while the thread still calls accept on it.
  stopping_ = true;
  // Wakes the blocked accept.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string SelfSignedTlsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void SelfSignedTlsServer::serve() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    ++connections_;
    // A client that stalls mid-handshake cannot hold the server past the test's end.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The client gives up during the handshake; whatever happens, the connection is closed.
    if (SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_))) {
      // SSL_set_fd leaves ownership of the socket with the caller, so SSL_free does not close it
      // and the loop does.
      SSL_set_fd(ssl, fd);
      (void)SSL_accept(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
}

}  // namespace tervia::testing
