// Socket reads bounded by the handshake deadline. The deadline runs from
// the start of the handshake through the first message exchange; the
// connection's owner then clears it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "components/transport/socket.h"

namespace tallwick::transport {

inline constexpr std::chrono::seconds kFullNodeHandshakeDeadline{10};
inline constexpr std::chrono::seconds kLightClientHandshakeDeadline{5};

class TimedStream final : public ReadStream {
 public:
  explicit TimedStream(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

  void start_deadline(std::chrono::steady_clock::duration d);
  // Removes the deadline and the socket's read time-out.
  void clear_deadline();

  // Before each read the time left becomes the socket's read time-out; with
  // no time left the read fails as "handshake deadline passed" (TimedOut).
  IoResult<std::size_t> read(std::span<uint8_t> buf) override;

  Socket& socket() { return *socket_; }

 private:
  std::shared_ptr<Socket> socket_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace tallwick::transport
