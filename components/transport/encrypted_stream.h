// The connection after the handshake: records of a 2-byte big-endian length
// L (17 to 65,535) and L bytes of ChaCha20-Poly1305 ciphertext with its tag.
// Each direction counts its own nonces from 0; the nonce is not sent.
#pragma once

#include <memory>

#include "components/transport/message_pace.h"
#include "components/transport/writer.h"
#include "components/wire/frame.h"
#include "platform/noise/cipher_state.h"

namespace tallwick::transport {

inline constexpr std::size_t kMaxRecordPlaintext = 65'519;
inline constexpr std::size_t kMinRecordLen = 17;

// An I/O error of kind "invalid data" with one of the stream's texts.
IoError invalid_data(const char* text);

class EncryptedSender {
 public:
  EncryptedSender(platform::noise::CipherState cipher, std::shared_ptr<WriteAll> out)
      : cipher_(std::move(cipher)), out_(std::move(out)) {}

  // Writes all of data as records of at most 65,519 plaintext bytes, each in
  // one write-all call. Any failure leaves the sender failed for good.
  IoResult<void> write(ByteView data);
  // Frames a payload (the frame header's caps apply) and writes it.
  wire::WireResult<void> send_frame(uint32_t magic, uint8_t kind, ByteView payload);

  bool failed() const { return failed_; }
  uint64_t nonce() const { return nonce_; }
  void set_nonce_for_testing(uint64_t n) { nonce_ = n; }

 private:
  platform::noise::CipherState cipher_;
  std::shared_ptr<WriteAll> out_;
  uint64_t nonce_ = 0;
  bool failed_ = false;
  Bytes record_;
};

class EncryptedReceiver final : public ReadStream {
 public:
  EncryptedReceiver(platform::noise::CipherState cipher, std::shared_ptr<ReadStream> in)
      : cipher_(std::move(cipher)), in_(std::move(in)) {}

  // The decrypted data as one byte stream: 0 only at a clean end between
  // records. A broken record leaves the receiver failed for good.
  IoResult<std::size_t> read(std::span<uint8_t> buf) override;
  // Reads one frame from the decrypted stream.
  wire::WireResult<wire::Frame> read_frame(uint32_t magic, uint64_t limit) {
    return wire::read_frame(*this, magic, limit);
  }

  // Bytes already taken from the socket that no read has handed out yet:
  // plaintext left over and ciphertext read ahead. A caller that waits for
  // the socket before reading must read first while this is not 0, or it
  // waits for data it already holds.
  std::size_t buffered() const { return (plaintext_.size() - handed_out_) + (in_end_ - in_start_); }

  bool failed() const { return failed_; }
  uint64_t nonce() const { return nonce_; }
  void set_nonce_for_testing(uint64_t n) { nonce_ = n; }

  // The pace of the messages read through this receiver, which the stream
  // below enforces; the message reader tells it where each message stands.
  void set_pace(std::shared_ptr<MessagePace> pace) { pace_ = std::move(pace); }
  MessagePace* pace() const { return pace_.get(); }

 private:
  IoResult<std::size_t> next_record(std::span<uint8_t> buf);
  IoResult<bool> fill(std::size_t need);
  IoError broken(IoError e) {
    failed_ = true;
    return e;
  }

  platform::noise::CipherState cipher_;
  std::shared_ptr<ReadStream> in_;
  uint64_t nonce_ = 0;
  bool failed_ = false;
  // Ciphertext as it came from the socket; reads take what is there, so a
  // record usually costs one read call rather than three.
  Bytes ciphertext_;
  std::size_t in_start_ = 0, in_end_ = 0;
  Bytes plaintext_;
  std::size_t handed_out_ = 0;
  std::shared_ptr<MessagePace> pace_;
};

// Both halves with what the handshake established. Split it to give the
// halves to their threads.
struct EncryptedStream {
  EncryptedSender sender;
  EncryptedReceiver receiver;
  platform::noise::PublicKey remote_static{};
  Hash32 handshake_hash{};

  IoResult<void> write(ByteView data) { return sender.write(data); }
  IoResult<std::size_t> read(std::span<uint8_t> buf) { return receiver.read(buf); }
};

}  // namespace tallwick::transport
