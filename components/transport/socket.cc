/*
 * Wraps stream sockets and listeners over IPv4 and IPv6, reporting failures as IoError values.
 * Connecting runs in non-blocking mode against a deadline and then restores the descriptor's
 * flags. Reads and writes first poll for the stored time-out, if there is one, and then make a
 * single system call, so they may move fewer bytes than asked. A new descriptor is handed to its
 * owning object at once, so an early error return closes it.
 */
#include "components/transport/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallwick::transport {

namespace {

// Call this right after the failing call, before anything else can change errno.
IoError last_error() { return IoError::from_errno(errno); }

// Encodes a time-out for the atomics: -1 means wait without limit. Zero or less becomes 1 ns,
// since a negative count would otherwise read as no limit; wait then rounds it up to 1 ms.
int64_t to_ns(std::optional<std::chrono::nanoseconds> t) {
  if (!t) return -1;
  return std::max<int64_t>(t->count(), 1);
}

// Fills out and returns the length that belongs to the family, as bind and connect need. The
// octets are copied as they stand, while the port is converted to network order.
socklen_t to_sockaddr(const wire::SocketAddr& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.family == wire::SocketAddr::Family::V4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.octets.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  std::memcpy(&s->sin6_addr, a.octets.data(), 16);
  return sizeof(sockaddr_in6);
}

// Other families are refused, for instance the AF_UNIX ends of a socketpair.
IoResult<wire::SocketAddr> from_sockaddr(const sockaddr_storage& in) {
  if (in.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
    ByteArray<4> ip;
    std::memcpy(ip.data(), &s->sin_addr, 4);
    return wire::SocketAddr::v4(ip, ntohs(s->sin_port));
  }
  if (in.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
    ByteArray<16> ip;
    std::memcpy(ip.data(), &s->sin6_addr, 16);
    return wire::SocketAddr::v6(ip, ntohs(s->sin6_port));
  }
  return fail(IoError::of(IoError::Kind::InvalidInput, "not an internet address"));
}

int family_of(const wire::SocketAddr& a) {
  return a.family == wire::SocketAddr::Family::V4 ? AF_INET : AF_INET6;
}

// Turns off the delay that gathers small writes. The result is ignored because the connection
// works without it; set_nodelay is the variant that reports failure.
void nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// connect(2) within the time-out: non-blocking, then a poll for the result.
IoResult<void> connect_within(int fd, const sockaddr_storage& sa, socklen_t len,
                              std::optional<std::chrono::milliseconds> timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(last_error());
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  // EINPROGRESS and EINTR both leave the attempt running in the kernel, so its outcome is awaited
  // below. Calling connect again would not restart it.
  if (r < 0 && errno != EINPROGRESS && errno != EINTR) return fail(last_error());
  if (r < 0) {
    const auto until =
        timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
      int ms = -1;
      if (timeout) {
        // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning with a time-out of 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(IoError::of(IoError::Kind::TimedOut, "connection timed out"));
        ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(last_error());
      if (n == 0) continue;  // the loop's time check ends it
      break;
    }
    // A writable socket says only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0) return fail(last_error());
    if (err != 0) return fail(IoError::from_errno(err));
  }
  // Puts back the original flags, so later reads and writes block as they did before.
  if (::fcntl(fd, F_SETFL, flags) < 0) return fail(last_error());
  return {};
}

}  // namespace

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<std::shared_ptr<TcpSocket>> TcpSocket::connect(const wire::SocketAddr& to,
                                                        const ConnectOptions& opts) {
  int fd = ::socket(family_of(to), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  // From here the object owns fd, and every error return below closes it through the destructor.
  auto s = std::make_shared<TcpSocket>(fd);
  if (opts.from) {
    if (opts.from->family != to.family) {
      return fail(
          IoError::of(IoError::Kind::InvalidInput, "the source and the target are of different families"));
    }
    sockaddr_storage from;
    socklen_t fl = to_sockaddr(*opts.from, from);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), fl) < 0) return fail(last_error());
  }
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(to, sa);
  TW_TRY(connect_within(fd, sa, len, opts.timeout));
  nodelay(fd);
  return s;
}

IoResult<std::shared_ptr<TcpSocket>> TcpSocket::connect_loopback(uint16_t port) {
  return connect(wire::SocketAddr::v4({127, 0, 0, 1}, port));
}

// Waits for the events and returns false when the time ran out. A negative time-out skips the poll
// and leaves any blocking to the call that follows.
IoResult<bool> TcpSocket::wait(short events, int64_t timeout_ns) {
  if (timeout_ns < 0) return true;
  pollfd p{fd_, events, 0};
  // Round up so that a wait never ends before its time-out.
  int ms = static_cast<int>(std::min<int64_t>((timeout_ns + 999'999) / 1'000'000, 1 << 30));
  int r = ::poll(&p, 1, ms);
  if (r < 0) return fail(last_error());
  return r > 0;
}

IoResult<std::size_t> TcpSocket::read(std::span<uint8_t> buf) {
  bool ready = TW_TRY(wait(POLLIN, read_timeout_ns_.load(std::memory_order_relaxed)));
  // An expired time-out is reported as EAGAIN, the same error a non-blocking socket gives when it
  // has no data.
  if (!ready) return fail(IoError::from_errno(EAGAIN));
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return fail(last_error());
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> TcpSocket::write(ByteView data) {
  bool ready = TW_TRY(wait(POLLOUT, write_timeout_ns_.load(std::memory_order_relaxed)));
  if (!ready) return fail(IoError::from_errno(EAGAIN));
  // MSG_NOSIGNAL makes a write to a closed connection return EPIPE instead of raising SIGPIPE,
  // which would end the process by default.
  ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return fail(last_error());
  return static_cast<std::size_t>(n);
}

// The value is loaded at the start of a read, so a change does not affect a wait already in
// progress.
void TcpSocket::set_read_timeout(std::optional<std::chrono::nanoseconds> t) { read_timeout_ns_ = to_ns(t); }
void TcpSocket::set_write_timeout(std::optional<std::chrono::nanoseconds> t) { write_timeout_ns_ = to_ns(t); }
// Ends both directions and wakes a thread blocked on the socket. The descriptor stays open until
// the destructor, so its number cannot be reused under that thread.
void TcpSocket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

IoResult<wire::SocketAddr> TcpSocket::peer_address() const {
  sockaddr_storage sa;
  socklen_t len = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return fail(last_error());
  return from_sockaddr(sa);
}

IoResult<wire::SocketAddr> TcpSocket::local_address() const {
  sockaddr_storage sa;
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return fail(last_error());
  return from_sockaddr(sa);
}

IoResult<void> TcpSocket::set_blocking(bool blocking) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return fail(last_error());
  const int want = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (::fcntl(fd_, F_SETFL, want) < 0) return fail(last_error());
  return {};
}

IoResult<void> TcpSocket::set_nodelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) < 0) return fail(last_error());
  return {};
}

IoResult<std::size_t> TcpSocket::pending_bytes() const {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) < 0) return fail(last_error());
  return static_cast<std::size_t>(n);
}

IoResult<TcpListener> TcpListener::bind(const wire::SocketAddr& at, const ListenOptions& opts) {
  int fd = ::socket(family_of(at), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  TcpListener l(fd, at);
  int one = 1;
  if (opts.reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    return fail(last_error());
  }
  if (at.family == wire::SocketAddr::Family::V6) {
    // Set either way, because the default for an IPv6 socket depends on the system's
    // configuration.
    int v6 = opts.v6_only ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6, sizeof v6) < 0) return fail(last_error());
  }
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(at, sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0 || ::listen(fd, opts.backlog) < 0) {
    return fail(last_error());
  }
  // Reads the address back because port 0 asks the kernel to choose one; local_ then holds the
  // real port.
  len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return fail(last_error());
  l.local_ = TW_TRY(from_sockaddr(sa));
  return l;
}

IoResult<TcpListener> TcpListener::bind_loopback(uint16_t port) {
  ListenOptions opts;
  opts.backlog = 16;
  return bind(wire::SocketAddr::v4({127, 0, 0, 1}, port), opts);
}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    local_ = o.local_;
    // The source gives up the descriptor, or its destructor would close the one this listener now
    // uses.
    o.fd_ = -1;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> TcpListener::set_nonblocking(bool on) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return fail(last_error());
  if (::fcntl(fd_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) return fail(last_error());
  return {};
}

// True only when the listener itself is readable. A time-out, a signal or activity on wake_fd
// alone gives false, and wake_fd is not drained here. A negative wake_fd is left out of the poll.
IoResult<bool> TcpListener::wait_readable(std::chrono::milliseconds timeout, int wake_fd) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int r = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  if (r < 0 && errno == EINTR) return false;
  if (r < 0) return fail(last_error());
  return (p[0].revents & POLLIN) != 0;
}

IoResult<std::shared_ptr<TcpSocket>> TcpListener::accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(last_error());
  if (r == 0) return fail(IoError::of(IoError::Kind::TimedOut, "no connection came in time"));
  return try_accept();
}

IoResult<std::shared_ptr<TcpSocket>> TcpListener::try_accept() {
  // On Linux the new socket does not inherit the listener's non-blocking flag, so it blocks even
  // after set_nonblocking(true). Close-on-exec has to be asked for again.
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return fail(last_error());
  nodelay(fd);
  return std::make_shared<TcpSocket>(fd);
}

}  // namespace tallwick::transport
