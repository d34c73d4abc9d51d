/*
 * Resolves pool addresses and opens TCP connections with a bounded wait. resolve fills an Address
 * whose pointer and length suit connect_tcp, which connects in non-blocking mode, waits with poll
 * and hands back a blocking socket; the two setters then tune a descriptor.
 */
#include "components/miner/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallwick::miner::net {

std::string host_of(std::string_view address) {
  // The last colon divides, because an IPv6 host has colons of its own: "[::1]:3333" gives "::1".
  // Text without a colon is taken as the host.
  const std::size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::optional<Address> resolve(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host = host_of(address);
  const std::string port(address.substr(colon + 1));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names are refused without a lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
  Address out;
  std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
  out.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return out;
}

IoResult<relay::Socket> connect_tcp(const sockaddr* address, socklen_t length,
                                    std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and the limit governs the wait instead of the
  // system's own timeout.
  relay::Socket s(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return fail(IoError::from_errno(errno));
  if (::connect(s.fd(), address, length) != 0) {
    if (errno != EINPROGRESS) return fail(IoError::from_errno(errno));
    pollfd p{s.fd(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(IoError::from_errno(errno));
    if (ready == 0) return fail(IoError::from_errno(ETIMEDOUT));
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(IoError::from_errno(err));
  }
  // Callers get a blocking socket, on which the timeouts of set_timeout take effect.
  const int flags = ::fcntl(s.fd(), F_GETFL, 0);
  ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_timeout(int fd, int option, std::chrono::milliseconds t) {
  // 1500 ms becomes 1 s and 500000 us; zero means no timeout to the kernel.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace tallwick::miner::net
