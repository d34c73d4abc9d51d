// List summaries as a peer sends them: whatever decodes must re-encode to
// the bytes it came from and hold exactly ceil(total / 1,024) hashes.
#include <algorithm>
#include <cstdlib>

#include "components/consensus/model/chunks.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::codec::Reader r(ByteView(data, size));
  auto s = ChunkSummary::decode(r);
  if (!s) return 0;
  check(s->chunk_hashes.size() == (uint64_t{s->total} + 1023) / 1024);
  Bytes again;
  s->encode(again);
  const std::size_t used = size - r.remaining();
  check(fuzz::same_bytes(again, ByteView(data, used)));
  return 0;
}
