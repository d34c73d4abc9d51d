// Drives the codec readers with a script taken from the input itself: each
// step's first byte picks a reader, the rest of the input feeds it. Every
// value read must re-encode to the bytes it came from.
#include <cstdlib>

#include "components/common/codec.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::common::codec;
using tallwick::fuzz::check;

namespace {
// Exactly eight entries, because the index is masked to three bits; a shorter table would be read
// past its end.
constexpr std::size_t kMaxima[] = {0, 1, 3, 15, 500, 21504, 50'000'000, 0xffffffffu};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(ByteView(data, size));
  while (!r.empty()) {
    // The loop condition guarantees one byte, so value() cannot fail here. Low four bits pick the
    // reader, the next three the maximum: 0x34 reads a vector of at most 15 hashes.
    uint8_t op = read_u8(r).value();
    std::size_t max = kMaxima[(op >> 4) & 7];
    // Taken after the op byte, which is therefore left out of the comparison below.
    const uint8_t* start = r.position();
    Bytes again;
    switch (op & 0x0f) {
      case 0: {
        auto v = read_u32(r);
        // A failed read ends the run, so no step starts from a reader that stopped midway.
        if (!v) return 0;
        write_u32(again, *v);
        break;
      }
      case 1: {
        auto v = read_u64(r);
        if (!v) return 0;
        write_u64(again, *v);
        break;
      }
      case 2: {
        auto v = read_bytes(r, max);
        if (!v) return 0;
        check(v->size() <= max);
        write_bytes(again, *v);
        break;
      }
      case 3: {
        auto v = read_flag(r, "flag");
        if (!v) return 0;
        // Writes only 0 or 1, so a reader that took any other byte as true would fail the
        // comparison.
        write_u8(again, *v ? 1 : 0);
        break;
      }
      case 4: {
        auto v = read_vec(r, max, [](Reader& x) { return read_array<32>(x); });
        if (!v) return 0;
        write_vec(again, *v, [](Bytes& o, const Hash32& h) { write_array(o, h); });
        break;
      }
      case 5: {
        struct Sig {
          uint8_t index;
          Sig64 sig;
        };
        auto v = read_vec(r, max, [](Reader& x) -> CodecResult<Sig> {
          uint8_t i = TW_TRY(read_u8(x));
          Sig64 s = TW_TRY(read_array<64>(x));
          return Sig{i, s};
        });
        if (!v) return 0;
        write_vec(again, *v, [](Bytes& o, const Sig& s) {
          write_u8(o, s.index);
          write_array(o, s.sig);
        });
        break;
      }
      case 6: {
        auto v = read_hashes(r, op >> 4);
        if (!v) return 0;
        // No length is written, since the count comes from the op byte, here with all four high
        // bits.
        for (const auto& h : *v) write_array(again, h);
        break;
      }
      // Low bits 7 to 15 all land here.
      default: {
        auto v = read_len(r, max);
        if (!v) return 0;
        check(*v <= max);
        write_len(again, *v);
        break;
      }
    }
    // The sizes must match first, which keeps std::equal within the bytes just consumed.
    check(static_cast<std::size_t>(r.position() - start) == again.size());
    check(std::equal(again.begin(), again.end(), start));
  }
  return 0;
}
