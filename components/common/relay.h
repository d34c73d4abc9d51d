// The local relay bridge: the miner's pool client speaks a plain byte stream
// over one end of a loopback socket pair while a relay thread copies bytes
// between the other end and the TLS connection to the pool.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <optional>
#include <system_error>
#include <utility>

namespace tallwick::common::relay {

enum class RelayErrc {
  NoAddress = 1,     // "could not resolve to any addresses"
  ForeignConnect,    // "another program connected to the local relay"
  WriteZero,         // "write zero"
  Tls,               // a TLS failure reported by the library
};
const std::error_category& relay_category();
inline std::error_code make_error_code(RelayErrc e) { return {static_cast<int>(e), relay_category()}; }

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
std::pair<std::optional<SocketPair>, std::error_code> local_socket_pair(
    const std::function<void(int port)>& before_connect = {});

// Copies bytes both ways until either side closes. Takes ownership of the
// TLS connection (freed at the end) and of both sockets. Returns the error
// that ended the bridge, or an empty code for an orderly close.
std::error_code run_bridge(SSL* tls, Socket tls_socket, Socket local);

bool is_timeout(const std::error_code& e);

}  // namespace tallwick::common::relay

template <>
struct std::is_error_code_enum<tallwick::common::relay::RelayErrc> : std::true_type {};
