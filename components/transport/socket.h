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

class TcpSocket final : public Socket {
 public:
  explicit TcpSocket(int fd) : fd_(fd) {}
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket() override;

  // Connects to 127.0.0.1 on the port.
  static IoResult<std::shared_ptr<TcpSocket>> connect_loopback(uint16_t port);

  IoResult<std::size_t> read(std::span<uint8_t> buf) override;
  IoResult<std::size_t> write(ByteView data) override;
  void set_read_timeout(std::optional<std::chrono::nanoseconds> t) override;
  void set_write_timeout(std::optional<std::chrono::nanoseconds> t) override;
  void shutdown() override;
  int fd() const { return fd_; }

 private:
  // Waits for the fd to become ready within the time-out; false on time-out.
  IoResult<bool> wait(short events, int64_t timeout_ns);

  int fd_;
  // Nanoseconds, or -1 for none; each is set and read by its own half.
  std::atomic<int64_t> read_timeout_ns_{-1};
  std::atomic<int64_t> write_timeout_ns_{-1};
};

// A listening socket on 127.0.0.1; port 0 picks a free port.
class TcpListener {
 public:
  static IoResult<TcpListener> bind_loopback(uint16_t port = 0);
  TcpListener(TcpListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  TcpListener(const TcpListener&) = delete;
  ~TcpListener();

  uint16_t port() const { return port_; }
  // Waits at most `timeout` for a connection.
  IoResult<std::shared_ptr<TcpSocket>> accept(std::chrono::milliseconds timeout);

 private:
  TcpListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

}  // namespace tallwick::transport
