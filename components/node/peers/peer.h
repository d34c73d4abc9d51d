// One registered connection: what the handshake and the Hello settled, its
// send queue and a second handle on its socket to end it from any thread.
//
// Thread contract: the connection thread builds it; any thread may send,
// read the fields or disconnect; only the writer thread pops the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "components/node/peers/send_queue.h"
#include "components/node/services/tip_state.h"
#include "components/transport/message_pace.h"
#include "components/transport/socket.h"
#include "components/wire/message.h"

namespace tallwick::node {

struct PeerSettings {
  wire::SocketAddr addr;
  Hash32 static_key{};
  uint64_t connected_at = 0;
  uint64_t start_height = 0;
  uint32_t protocol = 0;
  bool inbound = false;
  bool client = false;
  bool relay_client = false;
};

class Peer final : public PeerHandle {
 public:
  Peer(const PeerSettings& s, std::shared_ptr<transport::Socket> socket)
      : PeerHandle(s.static_key, s.addr),
        connected_at(s.connected_at),
        start_height(s.start_height),
        protocol(s.protocol),
        inbound(s.inbound),
        client(s.client),
        relay_client(s.relay_client),
        socket_(std::move(socket)) {}

  // Encodes for the peer's protocol and queues, waiting while the queue is
  // over its soft limit. The encoder's refusal, or "the connection is
  // closing" (an I/O error of kind other) once the queue is closed.
  wire::WireResult<void> send(const wire::Message& m, uint32_t magic);
  // Queues a frame encoded once for many peers, never waiting; a frame that
  // does not fit under the hard limit is dropped and the peer disconnected
  // (false).
  bool send_frame(Bytes frame) override;
  bool is_client() const override { return client; }
  bool is_relay_client() const override { return relay_client; }
  std::optional<uint32_t> peer_protocol() const override { return protocol; }
  void drop() override { disconnect(); }
  // Closes the queue and shuts the socket down both ways; the connection
  // thread's next read then fails.
  void disconnect();

  PeerSendQueue queue;
  // Unix seconds of the last message read (registration at first).
  std::atomic<uint64_t> connected_at;
  // Unix seconds at which the peer last delivered something new; 0 never.
  std::atomic<uint64_t> last_block_at{0};
  const uint64_t start_height;
  const uint32_t protocol;
  const bool inbound;
  const bool client;
  const bool relay_client;
  // The deadline of the message being read, once the hello is done; set
  // before the peer is registered.
  std::shared_ptr<const transport::MessagePace> pace;

 private:
  std::shared_ptr<transport::Socket> socket_;
};

// A write of this many bytes must be done within this time.
std::chrono::seconds frame_write_deadline(std::size_t frame_len);

}  // namespace tallwick::node
