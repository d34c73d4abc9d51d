// Socket reads bounded by the handshake deadline, then by the pace of the
// messages. The handshake deadline runs from the start of the handshake
// through the first message exchange; the connection's owner then clears it
// and may hand the stream a MessagePace, which bounds each message once it
// has begun.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "components/transport/message_pace.h"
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
  // From now on a message begun must be whole by the pace's deadline. Only
  // the reading thread may call this.
  void set_pace(std::shared_ptr<MessagePace> pace) { pace_ = std::move(pace); }

  // Before each read the time left becomes the socket's read time-out; with
  // no time left the read fails as "handshake deadline passed" (TimedOut).
  // Under a pace the same holds for a message begun ("message read deadline
  // passed"), also for bytes that come after its deadline; the socket waits
  // at most kPaceRecheck at a time, as the pace's clock need not be the
  // steady one.
  IoResult<std::size_t> read(std::span<uint8_t> buf) override;

  static constexpr std::chrono::milliseconds kPaceRecheck{250};

  Socket& socket() { return *socket_; }

 private:
  IoResult<std::size_t> paced_read(std::span<uint8_t> buf);

  std::shared_ptr<Socket> socket_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<MessagePace> pace_;
};

}  // namespace tallwick::transport
