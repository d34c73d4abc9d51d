// A connection's first message and the frames after it, through the node's
// reader over the encrypted stream: the input is the decrypted stream a
// peer sends, sealed into records with a fixed key. The first message is
// read under the 64-byte limit; a Hello must re-encode to its bytes and its
// protocol, when agreed, lies in 29 to 31 and follows the marked nonce;
// later frames are read at that protocol within their kinds' caps.
#include "components/node/peers/frames.h"
#include "components/wire/hello.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using tallwick::fuzz::check;

namespace {

const uint32_t kMagic = wire::magic_from_bytes({'T', 'L', 'W', 'R'});

platform::noise::Secret32 key() {
  ByteArray<32> k;
  k.fill(0x3c);
  return platform::noise::Secret32(k);
}

class Collect : public transport::WriteAll {
 public:
  IoResult<void> write_all(ByteView d) override {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return {};
  }
  Bytes bytes;
};

class Memory : public ReadStream {
 public:
  explicit Memory(Bytes d) : d_(std::move(d)) {}
  IoResult<std::size_t> read(std::span<uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), d_.size() - pos_, std::size_t(1 + pos_ % 13)});
    std::copy_n(d_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes d_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sealed = std::make_shared<Collect>();
  transport::EncryptedSender sender(platform::noise::CipherState(key()), sealed);
  if (size > 0 && !sender.write(ByteView(data, size))) return 0;
  transport::EncryptedReceiver in(platform::noise::CipherState(key()),
                                  std::make_shared<Memory>(sealed->bytes));

  auto first = node::read_message(in, kMagic, node::kFirstMessageLimit, wire::PROTOCOL_VERSION);
  if (!first) return 0;
  check(first->payload_len() <= node::kFirstMessageLimit);
  const wire::msg::Hello* h = first->get<wire::msg::Hello>();
  if (!h) return 0;
  Bytes again = first->encode_payload(wire::PROTOCOL_VERSION);
  check(wire::Message::decode_payload(wire::msg::Hello::kKind, again, wire::PROTOCOL_VERSION).value() ==
        *first);
  check(wire::hello_role(wire::peer_role(*h)) == h->role);
  const std::optional<uint32_t> p = wire::peer_protocol(*h);
  const bool marked =
      h->version == 29 && (h->nonce >> 48) == wire::kHelloMark && ((h->nonce >> 32) & 0xffff) >= 30;
  const uint32_t want = marked ? static_cast<uint32_t>((h->nonce >> 32) & 0xffff) : h->version;
  check(p == (want >= 29 && want <= 31 ? std::optional<uint32_t>(want) : std::nullopt));
  if (!p) return 0;
  for (;;) {
    auto m = node::read_message(in, kMagic, node::kMessageLimit, *p);
    if (!m) return 0;
    check(m->payload_len() <= std::min(wire::payload_cap(m->kind()), node::kMessageLimit) ||
          m->kind() == 34);  // kind 34 is measured at protocol 31
  }
}
