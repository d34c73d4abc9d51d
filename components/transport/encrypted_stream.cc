#include "components/transport/encrypted_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tallwick::transport {

namespace {
constexpr uint64_t kLastNonce = std::numeric_limits<uint64_t>::max();
constexpr const char* kAlreadyFailed = "the encrypted connection already failed";
constexpr const char* kUsedUp = "connection used up";
}  // namespace

IoError invalid_data(const char* text) { return IoError::of(IoError::Kind::InvalidData, text); }

IoResult<void> EncryptedSender::write(ByteView data) {
  if (failed_) return fail(invalid_data(kAlreadyFailed));
  while (!data.empty()) {
    const std::size_t chunk = std::min(data.size(), kMaxRecordPlaintext);
    const std::size_t len = chunk + platform::noise::kTagLen;
    // One buffer of exactly length prefix, ciphertext and tag.
    record_.resize(2 + len);
    record_[0] = static_cast<uint8_t>(len >> 8);
    record_[1] = static_cast<uint8_t>(len);
    if (!cipher_.encrypt_at(nonce_, {}, data.first(chunk), record_.data() + 2)) {
      failed_ = true;
      return fail(invalid_data("could not encrypt a frame"));
    }
    if (nonce_ == kLastNonce) {
      failed_ = true;
      return fail(invalid_data(kUsedUp));
    }
    ++nonce_;
    auto w = out_->write_all(record_);
    if (!w) {
      failed_ = true;
      return w;
    }
    data = data.subspan(chunk);
  }
  return {};
}

wire::WireResult<void> EncryptedSender::send_frame(uint32_t magic, uint8_t kind, ByteView payload) {
  Bytes frame = TW_TRY(wire::encode_frame(magic, kind, payload));
  auto w = write(frame);
  if (!w) return fail(wire::WireError::from_io(std::move(w).error()));
  return {};
}

IoResult<std::size_t> EncryptedReceiver::read(std::span<uint8_t> buf) {
  if (failed_) return fail(invalid_data(kAlreadyFailed));
  if (buf.empty()) return 0;
  while (handed_out_ == plaintext_.size()) {
    std::size_t got = TW_TRY(next_record());
    if (got == 0) return 0;
  }
  const std::size_t n = std::min(buf.size(), plaintext_.size() - handed_out_);
  std::memcpy(buf.data(), plaintext_.data() + handed_out_, n);
  handed_out_ += n;
  return n;
}

// Reads and decrypts the next record into the plaintext buffer; 0 when the
// connection ended cleanly before it.
IoResult<std::size_t> EncryptedReceiver::next_record() {
  uint8_t first = 0;
  for (;;) {
    auto n = in_->read(std::span<uint8_t>(&first, 1));
    if (n) {
      if (*n == 0) return 0;
      break;
    }
    if (n.error().kind != IoError::Kind::Interrupted) return fail(std::move(n).error());
  }
  uint8_t second = 0;
  if (auto r = wire::read_exact(*in_, std::span<uint8_t>(&second, 1)); !r) {
    return fail(broken(std::move(r).error()));
  }
  const std::size_t len = std::size_t(first) << 8 | second;
  if (len < kMinRecordLen) return fail(broken(invalid_data("encrypted frame too short")));
  ciphertext_.resize(len);
  if (auto r = wire::read_exact(*in_, ciphertext_); !r) return fail(broken(std::move(r).error()));
  plaintext_.resize(len - platform::noise::kTagLen);
  handed_out_ = plaintext_.size();  // nothing to hand out unless it decrypts
  if (!cipher_.decrypt_at(nonce_, {}, ciphertext_, plaintext_.data())) {
    return fail(broken(invalid_data("encrypted frame failed to decrypt")));
  }
  if (nonce_ == kLastNonce) return fail(broken(invalid_data(kUsedUp)));
  ++nonce_;
  handed_out_ = 0;
  return plaintext_.size();
}

}  // namespace tallwick::transport
