// A scripted pool for the tests: a loopback listener whose connections the
// test drives line by line, in the clear or over TLS with a certificate made
// here. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace tallwick::miner::testing {

// A self-signed P-256 certificate and its key; `expired` dates it in the past.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  explicit Identity(const char* name = "pool.example", bool expired = false) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -7200 : -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -3600 : 3600);
    X509_NAME* n = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1,
                               0);
    X509_set_issuer_name(cert, n);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  Hash32 fingerprint() const {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    Hash32 out{};
    SHA256(der, static_cast<std::size_t>(len), out.data());
    OPENSSL_free(der);
    return out;
  }
};

// One accepted connection.
class PoolConn {
 public:
  PoolConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~PoolConn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  PoolConn(const PoolConn&) = delete;
  PoolConn& operator=(const PoolConn&) = delete;

  void write(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const int n = ssl_ ? SSL_write(ssl_, s.data() + done, static_cast<int>(s.size() - done))
                         : static_cast<int>(::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line with its line feed; empty when none came within the limit.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      }
      char b[4096];
      const int n = ssl_ ? SSL_read(ssl_, b, sizeof b) : static_cast<int>(::recv(fd_, b, sizeof b, 0));
      if (n <= 0) return {};
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

  // Whether the client closed its side within the limit.
  bool closed_by_client(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char b;
    return ssl_ ? SSL_read(ssl_, &b, 1) <= 0 : ::recv(fd_, &b, 1, MSG_PEEK) == 0;
  }

 private:
  int fd_;
  SSL* ssl_;
  std::string buf_;
};

class PoolServer {
 public:
  // In the clear, or over TLS with the identity; `max_version` bounds the
  // versions the server speaks.
  explicit PoolServer(const Identity* identity = nullptr, int max_version = TLS1_3_VERSION) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (identity) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, max_version);
      SSL_CTX_use_certificate(ctx_, identity->cert);
      SSL_CTX_use_PrivateKey(ctx_, identity->key);
    }
  }
  ~PoolServer() {
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  PoolServer(const PoolServer&) = delete;
  PoolServer& operator=(const PoolServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next connection within the limit, its TLS handshake done; none when
  // nobody came or the handshake failed.
  std::unique_ptr<PoolConn> accept(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    if (!ctx_) return std::make_unique<PoolConn>(c, nullptr);
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(c);
      return nullptr;
    }
    return std::make_unique<PoolConn>(c, ssl);
  }

  // Accepts and holds a connection without a word, for the silent-pool case.
  int accept_raw(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace tallwick::miner::testing
