#include "components/transport/encrypted_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tallwick::transport {

namespace {
constexpr uint64_t kLastNonce = std::numeric_limits<uint64_t>::max();
constexpr const char* kAlreadyFailed = "the encrypted connection already failed";
constexpr const char* kUsedUp = "connection used up";
// Room for two whole records with their length prefixes.
constexpr std::size_t kCiphertextBuffer = 2 * (2 + 65'535);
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
  if (handed_out_ == plaintext_.size()) return next_record(buf);
  const std::size_t n = std::min(buf.size(), plaintext_.size() - handed_out_);
  std::memcpy(buf.data(), plaintext_.data() + handed_out_, n);
  handed_out_ += n;
  return n;
}

// Makes at least `need` bytes of ciphertext available; false when the
// connection ended first.
IoResult<bool> EncryptedReceiver::fill(std::size_t need) {
  if (in_end_ - in_start_ >= need) return true;
  if (ciphertext_.empty()) ciphertext_.resize(kCiphertextBuffer);
  if (in_start_ == in_end_) in_start_ = in_end_ = 0;
  // Move the partial record to the front only when the rest would not fit.
  if (ciphertext_.size() - in_start_ < need) {
    std::memmove(ciphertext_.data(), ciphertext_.data() + in_start_, in_end_ - in_start_);
    in_end_ -= in_start_;
    in_start_ = 0;
  }
  while (in_end_ - in_start_ < need) {
    auto n = in_->read(std::span<uint8_t>(ciphertext_.data() + in_end_, ciphertext_.size() - in_end_));
    if (!n) {
      if (n.error().kind == IoError::Kind::Interrupted) continue;
      return fail(std::move(n).error());
    }
    if (*n == 0) return false;
    in_end_ += *n;
  }
  return true;
}

// Reads and decrypts the next record: straight into buf when it fits,
// else into the plaintext buffer that later reads are served from. 0 when
// the connection ended cleanly before the record.
IoResult<std::size_t> EncryptedReceiver::next_record(std::span<uint8_t> buf) {
  if (!TW_TRY(fill(1))) return 0;
  const IoError eof = IoError::of(IoError::Kind::UnexpectedEof, "unexpected end of file");
  auto got = fill(2);
  if (!got) return fail(broken(std::move(got).error()));
  if (!*got) return fail(broken(eof));
  const std::size_t len = std::size_t(ciphertext_[in_start_]) << 8 | ciphertext_[in_start_ + 1];
  if (len < kMinRecordLen) return fail(broken(invalid_data("encrypted frame too short")));
  got = fill(2 + len);
  if (!got) return fail(broken(std::move(got).error()));
  if (!*got) return fail(broken(eof));
  ByteView record(ciphertext_.data() + in_start_ + 2, len);
  in_start_ += 2 + len;

  const std::size_t n = len - platform::noise::kTagLen;
  const bool direct = buf.size() >= n;
  if (!direct) plaintext_.resize(n);
  uint8_t* out = direct ? buf.data() : plaintext_.data();
  handed_out_ = plaintext_.size();  // nothing to hand out unless it decrypts
  if (!cipher_.decrypt_at(nonce_, {}, record, out)) {
    return fail(broken(invalid_data("encrypted frame failed to decrypt")));
  }
  if (nonce_ == kLastNonce) return fail(broken(invalid_data(kUsedUp)));
  ++nonce_;
  if (direct) return n;
  const std::size_t first = std::min(buf.size(), n);
  std::memcpy(buf.data(), plaintext_.data(), first);
  handed_out_ = first;
  return first;
}

}  // namespace tallwick::transport
