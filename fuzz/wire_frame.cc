// Frame reading on arbitrary bytes: the first byte picks the read limit,
// the rest is the stream. Every frame accepted must be within its caps,
// carry its checksum and re-encode to the bytes it came from.
#include <cstdlib>

#include "components/wire/frame.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using tallwick::fuzz::check;

namespace {

class Stream : public ReadStream {
 public:
  explicit Stream(ByteView d) : d_(d) {}
  IoResult<std::size_t> read(std::span<uint8_t> buf) override {
    // Hand out odd-sized pieces so partial reads are exercised.
    std::size_t n = std::min({buf.size(), d_.size() - pos_, std::size_t(1 + pos_ % 7)});
    std::copy_n(d_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  std::size_t pos() const { return pos_; }

 private:
  ByteView d_;
  std::size_t pos_ = 0;
};

const uint32_t kMagic = wire::magic_from_bytes({'T', 'L', 'W', 'R'});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t limit = (data[0] & 1) ? wire::kFirstMessageLimit : wire::kMessageLimit;
  ByteView in(data + 1, size - 1);
  Stream s(in);
  for (;;) {
    const std::size_t start = s.pos();
    auto f = wire::read_frame(s, kMagic, limit);
    if (!f) {
      const auto k = f.error().kind;
      // Only frames that were read whole may be refused for their kind.
      if (k == wire::WireError::Kind::UnknownCommand) continue;
      check(k != wire::WireError::Kind::Malformed && k != wire::WireError::Kind::Unsupported);
      return 0;
    }
    check(f->kind >= wire::kFirstKind && f->kind <= wire::kLastKind);
    check(f->payload.size() <= std::min(wire::payload_cap(f->kind), limit));
    Bytes again = wire::encode_frame(kMagic, f->kind, f->payload).value();
    check(again.size() == s.pos() - start);
    check(std::equal(again.begin(), again.end(), in.begin() + start));
  }
}
