/*
 * Builds a connected pair of loopback sockets and copies bytes between one local socket and a TLS
 * connection. The pair comes from a short-lived listener, with a check that the accepted peer is
 * our own connect. The bridge is a single loop that alternates between the two directions, so it
 * relies on reads that give up after a while instead of blocking. Failures travel as
 * std::error_code, either from errno or from the relay's own category.
 */
#include "components/common/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tallwick::common::relay {

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay"; }
  std::string message(int v) const override {
    switch (static_cast<RelayErrc>(v)) {
      case RelayErrc::NoAddress: return "could not resolve to any addresses";
      case RelayErrc::ForeignConnect: return "another program connected to the local relay";
      case RelayErrc::WriteZero: return "write zero";
      case RelayErrc::Tls: return "tls error";
    }
    return "relay error";
  }
};

// Reads errno, so call it straight after the failing call; in a return statement it still runs
// before the Socket destructors call close.
std::error_code sys_error() { return {errno, std::generic_category()}; }

void set_timeout(int fd, int opt, long millis) {
  // 50 becomes 0 s and 50000 us; 10'000 becomes 10 s and 0 us.
  timeval tv{millis / 1000, (millis % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// send may take only part of the buffer, so the loop advances until nothing is left. A send
// timeout comes back as an error, with some bytes possibly already sent.
std::error_code write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sys_error();
    }
    if (w == 0) return RelayErrc::WriteZero;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// The outcome of one TLS read or write: bytes moved, nothing available yet,
// the peer's orderly close, or an error.
enum class Step { Data, Idle, Closed, Failed };

// Call directly after the SSL call that gave ret, while errno and the OpenSSL error queue still
// belong to it. ec is set only for Failed.
Step tls_status(SSL* tls, int ret, std::error_code& ec) {
  int e = SSL_get_error(tls, ret);
  switch (e) {
    case SSL_ERROR_ZERO_RETURN: return Step::Closed;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return Step::Idle;
    case SSL_ERROR_SYSCALL:
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) {
        ERR_clear_error();
        return Step::Idle;
      }
      ec = errno != 0 ? sys_error() : make_error_code(RelayErrc::Tls);
      return Step::Failed;
    default:
      ERR_clear_error();
      ec = RelayErrc::Tls;
      return Step::Failed;
  }
}

}  // namespace

const std::error_category& relay_category() {
  // Error categories compare by address, so every code has to refer to this one instance.
  static Category c;
  return c;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source, so its destructor does not close the descriptor a second time.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_timeout(const std::error_code& e) {
  return e == std::errc::operation_would_block || e == std::errc::resource_unavailable_try_again ||
         e == std::errc::timed_out;
}

std::pair<std::optional<SocketPair>, std::error_code> local_socket_pair(
    const std::function<void(int port)>& before_connect) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname below reads the choice back into addr
  // for the connect.
  addr.sin_port = 0;
  if (::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) != 1) return {std::nullopt, RelayErrc::NoAddress};

  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) return {std::nullopt, sys_error()};
  int one = 1;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd(), 128) != 0)
    return {std::nullopt, sys_error()};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return {std::nullopt, sys_error()};
  if (before_connect) before_connect(ntohs(addr.sin_port));

  Socket first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (first.fd() < 0) return {std::nullopt, sys_error()};
  // The kernel completes the handshake from the listen backlog, so one thread can connect first
  // and accept afterwards.
  if (::connect(first.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return {std::nullopt, sys_error()};
  sockaddr_in peer{}, own{};
  len = sizeof peer;
  Socket second(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  if (second.fd() < 0) return {std::nullopt, sys_error()};
  len = sizeof own;
  if (::getsockname(first.fd(), reinterpret_cast<sockaddr*>(&own), &len) != 0)
    return {std::nullopt, sys_error()};
  // Another process may have reached the port first, and accept would then return its connection.
  // Only our own has a peer address and port equal to the local ones of first.
  if (!same(peer, own)) return {std::nullopt, RelayErrc::ForeignConnect};
  set_nodelay(first.fd());
  set_nodelay(second.fd());
  std::optional<SocketPair> out(SocketPair{std::move(first), std::move(second)});
  return {std::move(out), std::error_code()};
}

// Only local gets timeouts here. The TLS socket needs its own receive timeout or non-blocking mode
// from the caller, or an idle pool would hold up bytes from the client.
std::error_code run_bridge(SSL* tls, Socket tls_socket, Socket local) {
  set_timeout(local.fd(), SO_RCVTIMEO, 50);
  set_timeout(local.fd(), SO_SNDTIMEO, 10'000);
  std::vector<uint8_t> buf(16384);
  std::error_code result;
  for (;;) {
    // Pool to client: whatever the TLS connection can give now.
    int n = SSL_read(tls, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      if ((result = write_all(local.fd(), buf.data(), static_cast<std::size_t>(n)))) break;
    } else {
      Step s = tls_status(tls, n, result);
      if (s == Step::Closed) break;
      if (s == Step::Failed) break;
    }
    // Client to pool.
    ssize_t got = ::recv(local.fd(), buf.data(), buf.size(), 0);
    if (got < 0) {
      // After at most about 50 ms without client data, control goes back to the TLS side.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      result = sys_error();
      break;
    }
    if (got == 0) break;
    std::size_t sent = 0;
    bool failed = false;
    while (sent < static_cast<std::size_t>(got)) {
      int w = SSL_write(tls, buf.data() + sent, static_cast<int>(got - static_cast<ssize_t>(sent)));
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
        continue;
      }
      Step s = tls_status(tls, w, result);
      // sent is unchanged, so the retry passes the same pointer and length, as OpenSSL requires
      // for a repeated write.
      if (s == Step::Idle) continue;
      if (s == Step::Closed) result = RelayErrc::WriteZero;
      failed = true;
      break;
    }
    if (failed) break;
  }
  ::shutdown(local.fd(), SHUT_RDWR);
  // The TLS object goes before the descriptor it works on is closed; local closes when the
  // parameter is destroyed.
  SSL_free(tls);
  tls_socket = Socket();
  return result;
}

}  // namespace tallwick::common::relay
