/*
 * Feeds a connection's send queue for two kinds of sender: one that may wait for room, and one
 * that ends the connection when there is none.
 */
#include "components/node/peers/peer.h"

namespace tallwick::node {

wire::WireResult<void> Peer::send(const wire::Message& m, uint32_t magic) {
  Bytes frame = TW_TRY(m.encode_for_protocol(magic, protocol));
  if (queue.push(std::move(frame)) != PeerSendQueue::Pushed::Queued) {
    return fail(wire::WireError::from_io(IoError::of(IoError::Kind::Other, "the connection is closing")));
  }
  return {};
}

bool Peer::send_frame(Bytes frame) {
  const auto r = queue.try_push(std::move(frame));
  if (r == PeerSendQueue::Pushed::Full) {
    disconnect();
    return false;
  }
  return r == PeerSendQueue::Pushed::Queued;
}

void Peer::disconnect() {
  close();
  queue.close();
  if (socket_) socket_->shutdown();
}

std::chrono::seconds frame_write_deadline(std::size_t frame_len) {
  // Whole division: 16,383 bytes get 30 s, 1,048,576 bytes get 94 s.
  return std::chrono::seconds(30 + frame_len / 16'384);
}

}  // namespace tallwick::node
