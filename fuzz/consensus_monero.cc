// The Monero merged-mining readers on arbitrary bytes: the stored proof,
// and the same bytes taken as a miner transaction placed in an otherwise
// consistent proof, so the check gets past its first refusals.
#include <cstdlib>

#include "components/consensus/model/monero.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
namespace codec = tallwick::common::codec;
using tallwick::fuzz::check;

namespace {

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  const Hash32 header = filled(0x5a), tag = filled(0x11);

  codec::Reader r(in);
  auto stored = MoneroProof::decode(r);
  if (stored) {
    Bytes enc;
    stored->encode(enc);
    check(enc.size() == size - r.remaining());
    auto blob = monero_mm::check(*stored, header, tag);
    if (blob) check(blob->size() <= 256 + 32 + 10);
  }

  std::size_t cursor = 0;
  while (cursor < size) {
    std::size_t before = cursor;
    if (!monero_mm::read_varint(in, cursor)) break;
    check(cursor > before && cursor - before <= 10);
  }

  (void)monero_mm::parse_tx_extra(in);
  auto layout = monero_mm::parse_miner_tx(in);
  if (!layout) return 0;
  check(layout->extra_begin <= layout->extra_end && layout->extra_end == layout->prefix_end);
  check(layout->size == layout->prefix_end + 1 && layout->size <= size);
  auto mm =
      monero_mm::parse_tx_extra(in.subspan(layout->extra_begin, layout->extra_end - layout->extra_begin));
  if (!mm) return 0;
  MoneroProof p;
  p.miner_tx.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(layout->size));
  p.tx_count = 1;
  p.aux_count = mm->chain_count;
  p.aux_slot = monero_mm::aux_slot(tag, mm->nonce, mm->chain_count);
  (void)monero_mm::check(p, mm->root, tag);
  return 0;
}
