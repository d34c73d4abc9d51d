// The writers below the encrypted stream: each takes one whole buffer.
// The light client writes to its socket directly; the full node writes
// under the connection's current message deadline.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "components/transport/socket.h"

namespace tallwick::transport {

class WriteAll {
 public:
  virtual ~WriteAll() = default;
  virtual IoResult<void> write_all(ByteView data) = 0;
};

// Writes straight to the socket; interrupted writes are retried and a
// write that takes no byte ends the call ("failed to write whole buffer").
class SocketWriter final : public WriteAll {
 public:
  explicit SocketWriter(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  IoResult<void> write_all(ByteView data) override;

 private:
  std::shared_ptr<Socket> socket_;
};

// The deadline a full node gives each message it sends to a peer; shared
// between the peer's writer and whoever sets it.
class MessageDeadline {
 public:
  void set(std::optional<std::chrono::steady_clock::time_point> d) {
    std::lock_guard lock(mu_);
    deadline_ = d;
  }
  std::optional<std::chrono::steady_clock::time_point> get() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The write side of a full node's peer connection. Before each single
// write, the time left until the message deadline becomes the socket's write
// time-out, so a peer that stops reading cannot hold the writer past it; with
// none left the write fails as "message deadline passed" (TimedOut). With no
// deadline the time-out stays as the last deadline set it.
class DeadlineStream final : public WriteAll {
 public:
  DeadlineStream(std::shared_ptr<Socket> socket, std::shared_ptr<MessageDeadline> deadline)
      : socket_(std::move(socket)), deadline_(std::move(deadline)) {}
  // One write on the socket: the count it took.
  IoResult<std::size_t> write(ByteView data);
  IoResult<void> write_all(ByteView data) override;

 private:
  std::shared_ptr<Socket> socket_;
  std::shared_ptr<MessageDeadline> deadline_;
};

}  // namespace tallwick::transport
