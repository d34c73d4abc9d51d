// Messages on a node connection: one read with the node's limits, one
// write straight to the stream (only before the writer thread exists), and
// the writer thread that drains a peer's send queue from then on.
#pragma once

#include <memory>
#include <thread>

#include "components/node/peers/peer.h"
#include "components/transport/encrypted_stream.h"
#include "components/transport/writer.h"
#include "components/wire/message.h"

namespace tallwick::node {

// The first message of a connection is read with this limit, every later
// one with kMessageLimit; the kind's own cap applies when smaller.
using wire::kFirstMessageLimit;
using wire::kMessageLimit;

// Reads one frame (header, magic, length against the smaller limit, payload
// grown as it arrives, checksum) and decodes it for the protocol. Under the
// receiver's pace the frame is timed from its first byte by its announced
// length.
wire::WireResult<wire::Message> read_message(transport::EncryptedReceiver& in, uint32_t magic, uint64_t limit,
                                             uint32_t protocol);
// Encodes for the protocol and writes the whole frame; nothing is written
// when the encoder refuses.
wire::WireResult<void> write_message(transport::EncryptedSender& out, const wire::Message& m, uint32_t magic,
                                     uint32_t protocol);

// The writer: takes each frame off the peer's queue and writes it under the
// frame's deadline; on any failure, or once the queue is closed, closes the
// queue, shuts the socket down and ends. Throws std::system_error when the
// thread cannot start.
std::thread spawn_writer_thread(std::shared_ptr<Peer> peer, transport::EncryptedSender sender,
                                std::shared_ptr<transport::MessageDeadline> deadline);

}  // namespace tallwick::node
