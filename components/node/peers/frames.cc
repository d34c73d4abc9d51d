/*
 * Moves wire messages across one encrypted connection: the reading side parses and decodes a frame
 * at a time, and the writing side sends either directly or from a thread that owns the sender.
 */
#include "components/node/peers/frames.h"

namespace tallwick::node {

wire::WireResult<wire::Message> read_message(transport::EncryptedReceiver& in, uint32_t magic, uint64_t limit,
                                             uint32_t protocol) {
  transport::MessagePace* pace = in.pace();
  if (!pace) return wire::read_message(in, magic, limit, protocol);
  pace->await(in.buffered() > 0);
  // The destructor runs on each way out, including the early returns inside TW_TRY, so a failed
  // header, body or decode also ends the timing.
  struct Finish {
    transport::MessagePace& pace;
    ~Finish() { pace.finish(); }
  } finish{*pace};
  const wire::FrameHeader h = TW_TRY(wire::read_frame_header(in, magic, limit));
  // The length is known only once the header is in; the total counts the header as well.
  pace->announce(wire::kHeaderLen + uint64_t{h.length});
  const wire::Frame f = TW_TRY(wire::read_frame_body(in, h));
  return wire::Message::decode_payload(f.kind, f.payload, protocol);
}

wire::WireResult<void> write_message(transport::EncryptedSender& out, const wire::Message& m, uint32_t magic,
                                     uint32_t protocol) {
  Bytes frame = TW_TRY(m.encode_for_protocol(magic, protocol));
  auto w = out.write(frame);
  if (!w) return fail(wire::WireError::from_io(std::move(w).error()));
  return {};
}

namespace {

void write_loop(const std::shared_ptr<Peer>& peer, transport::EncryptedSender& sender,
                transport::MessageDeadline& deadline) {
  for (;;) {
    std::optional<Bytes> frame = peer->queue.pop();
    if (!frame) break;
    // Set afresh from each frame's size, so a long queue does not share one allowance.
    deadline.set(std::chrono::steady_clock::now() + frame_write_deadline(frame->size()));
    if (!sender.write(*frame) || sender.failed()) break;
  }
  // Reached after a closed queue and a failed write alike, so the connection does not stay up with
  // nobody writing.
  peer->disconnect();
}

}  // namespace

std::thread spawn_writer_thread(std::shared_ptr<Peer> peer, transport::EncryptedSender sender,
                                std::shared_ptr<transport::MessageDeadline> deadline) {
  // The thread owns the sender and shares the peer and deadline, so all three outlive the loop.
  return std::thread([peer = std::move(peer), sender = std::move(sender),
                      deadline = std::move(deadline)]() mutable { write_loop(peer, sender, *deadline); });
}

}  // namespace tallwick::node
