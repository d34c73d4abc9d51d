// Decodes arbitrary bytes as a stored merged-seed state. What decodes must
// re-encode to the bytes it was read from, and the seed rules must run over
// it at any height without fault and keep the state decodable.
#include <cstdlib>

#include "components/common/codec.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow_history.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  common::codec::Reader r(in);
  auto s = MergedSeedState::decode(r);
  if (!s) return 0;
  const std::size_t used = size - r.remaining();
  Bytes again = s->encode();
  check(fuzz::same_bytes(again, in.first(used)));

  // The rest of the input picks a seed and a height for the seed rules.
  ByteView rest = r.rest();
  Hash32 seed{};
  uint64_t height = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i < 32)
      seed[i] = rest[i];
    else
      height = height << 8 | rest[i];
  }
  auto update = merged::check_merged_seed_update(*s, seed, height);
  if (!update) return 0;
  check(update->state.recent.size() <= s->recent.size() + 1);
  auto verdict = merged::check_merged_seed(*s, seed, height);
  check(verdict.has_value() && *verdict == update->verdict);
  if (update->state.recent.size() <= MergedSeedState::kMaxRecent &&
      update->state.history.size() <= MergedSeedState::kMaxHistory) {
    Bytes stored = update->state.encode();
    auto back = common::codec::decode_all(stored, MergedSeedState::decode);
    check(back.has_value() && *back == update->state);
  }
  return 0;
}
