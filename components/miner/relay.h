// The local relay bridge: the pool client speaks a plain byte stream
// over one end of a loopback socket pair while a relay thread copies bytes
// between the other end and the TLS connection to the pool.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <utility>

#include "base/io.h"

namespace tallwick::miner::relay {

// The errors are I/O errors: the system's own (from errno), or one of
//   Other          "could not resolve to any addresses"
//   Other          "another program connected to the local relay"
//   WriteZero      "write zero"
//   InvalidData    "tls error: {}" with the TLS library's reason, or "tls error"

// An open socket descriptor, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct SocketPair {
  Socket first;
  Socket second;
};

// Two connected TCP sockets on 127.0.0.1. `before_connect` runs after the
// listener is bound and before our own connect (a seam for tests).
IoResult<SocketPair> local_socket_pair(const std::function<void(int port)>& before_connect = {});

// Copies bytes both ways until either side closes. Takes ownership of the
// TLS connection (freed at the end) and of both sockets. Succeeds when the
// bridge ended by an orderly close: the protocol client closed its socket,
// or the pool closed its stream, with or without a TLS close_notify first.
// Otherwise returns the error that ended it.
IoResult<void> tls_bridge(SSL* tls, Socket tls_socket, Socket local);

// Would block or timed out.
bool is_timeout(const IoError& e);

}  // namespace tallwick::miner::relay
