// The socket the transport runs over, and its TCP form. Reads and writes
// may each carry a time-out; the transport's deadlines are built on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/io.h"
#include "components/wire/peer_addr.h"

namespace tallwick::transport {

class Socket {
 public:
  virtual ~Socket() = default;
  // As read(2): 0 at the end of the stream. A time-out that passes is
  // WouldBlock.
  virtual IoResult<std::size_t> read(std::span<uint8_t> buf) = 0;
  virtual IoResult<std::size_t> write(ByteView data) = 0;
  // No value: wait without limit.
  virtual void set_read_timeout(std::optional<std::chrono::nanoseconds> t) = 0;
  virtual void set_write_timeout(std::optional<std::chrono::nanoseconds> t) = 0;
  // Ends both directions, waking any blocked read or write.
  virtual void shutdown() = 0;
};

struct ConnectOptions {
  // The local address to dial from (its port is usually 0); none lets the
  // system choose.
  std::optional<wire::SocketAddr> from;
  // None: the system's own connect time-out.
  std::optional<std::chrono::milliseconds> timeout;
};

class TcpSocket final : public Socket {
 public:
  explicit TcpSocket(int fd) : fd_(fd) {}
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket() override;

  // Connects to any IPv4 or IPv6 address, optionally from a chosen source
  // address and within a time-out (TimedOut when it passes). The socket is
  // blocking, with Nagle's algorithm off.
  static IoResult<std::shared_ptr<TcpSocket>> connect(const wire::SocketAddr& to,
                                                      const ConnectOptions& opts = {});
  // Connects to 127.0.0.1 on the port.
  static IoResult<std::shared_ptr<TcpSocket>> connect_loopback(uint16_t port);

  IoResult<std::size_t> read(std::span<uint8_t> buf) override;
  IoResult<std::size_t> write(ByteView data) override;
  void set_read_timeout(std::optional<std::chrono::nanoseconds> t) override;
  void set_write_timeout(std::optional<std::chrono::nanoseconds> t) override;
  void shutdown() override;
  int fd() const { return fd_; }

  IoResult<wire::SocketAddr> peer_address() const;
  IoResult<wire::SocketAddr> local_address() const;
  IoResult<void> set_blocking(bool blocking);
  IoResult<void> set_nodelay(bool on);
  // Bytes the kernel holds that no read has taken yet.
  IoResult<std::size_t> pending_bytes() const;

 private:
  // Waits for the fd to become ready within the time-out; false on time-out.
  IoResult<bool> wait(short events, int64_t timeout_ns);

  int fd_;
  // Nanoseconds, or -1 for none; each is set and read by its own half.
  std::atomic<int64_t> read_timeout_ns_{-1};
  std::atomic<int64_t> write_timeout_ns_{-1};
};

struct ListenOptions {
  // IPV6_V6ONLY for an IPv6 address: true keeps IPv4 out of the socket.
  bool v6_only = true;
  bool reuse_address = true;
  int backlog = 128;
};

// A listening socket on any IPv4 or IPv6 address; port 0 picks a free port.
class TcpListener {
 public:
  static IoResult<TcpListener> bind(const wire::SocketAddr& at, const ListenOptions& opts = {});
  // On 127.0.0.1.
  static IoResult<TcpListener> bind_loopback(uint16_t port = 0);
  TcpListener(TcpListener&& o) noexcept : fd_(o.fd_), local_(o.local_) { o.fd_ = -1; }
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  ~TcpListener();

  uint16_t port() const { return local_.port; }
  // The bound address as the system reports it.
  const wire::SocketAddr& local_address() const { return local_; }
  // A listener in non-blocking mode answers try_accept at once.
  IoResult<void> set_nonblocking(bool on);
  // Waits at most `timeout` until a connection is waiting or `wake_fd` (an
  // eventfd or pipe end, -1 for none) is readable: true when a connection
  // may be waiting.
  IoResult<bool> wait_readable(std::chrono::milliseconds timeout, int wake_fd = -1);

  // Waits at most `timeout` for a connection.
  IoResult<std::shared_ptr<TcpSocket>> accept(std::chrono::milliseconds timeout);
  // One accept(2) call: WouldBlock on a non-blocking listener with nobody
  // waiting. The accepted socket is blocking, with Nagle's algorithm off.
  IoResult<std::shared_ptr<TcpSocket>> try_accept();

 private:
  TcpListener(int fd, wire::SocketAddr local) : fd_(fd), local_(local) {}
  int fd_;
  wire::SocketAddr local_;
};

}  // namespace tallwick::transport
