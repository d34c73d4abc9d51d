#include "components/transport/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tallwick::transport {

namespace {

IoError last_error() { return IoError::from_errno(errno); }

int64_t to_ns(std::optional<std::chrono::nanoseconds> t) {
  if (!t) return -1;
  return std::max<int64_t>(t->count(), 1);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<std::shared_ptr<TcpSocket>> TcpSocket::connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  auto s = std::make_shared<TcpSocket>(fd);
  sockaddr_in a = loopback(port);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(last_error());
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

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
  if (!ready) return fail(IoError::from_errno(EAGAIN));
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return fail(last_error());
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> TcpSocket::write(ByteView data) {
  bool ready = TW_TRY(wait(POLLOUT, write_timeout_ns_.load(std::memory_order_relaxed)));
  if (!ready) return fail(IoError::from_errno(EAGAIN));
  ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return fail(last_error());
  return static_cast<std::size_t>(n);
}

void TcpSocket::set_read_timeout(std::optional<std::chrono::nanoseconds> t) { read_timeout_ns_ = to_ns(t); }
void TcpSocket::set_write_timeout(std::optional<std::chrono::nanoseconds> t) { write_timeout_ns_ = to_ns(t); }
void TcpSocket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

IoResult<TcpListener> TcpListener::bind_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  TcpListener l(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 16) < 0) {
    return fail(last_error());
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) return fail(last_error());
  l.port_ = ntohs(a.sin_port);
  return l;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<std::shared_ptr<TcpSocket>> TcpListener::accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(last_error());
  if (r == 0) return fail(IoError::of(IoError::Kind::TimedOut, "no connection came in time"));
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return fail(last_error());
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<TcpSocket>(fd);
}

}  // namespace tallwick::transport
