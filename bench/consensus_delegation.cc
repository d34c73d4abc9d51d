// The registry at its largest: the root over full lists (streamed once, node
// entries hashed first) beside bare SHA-256 over the same number of bytes,
// and snapshot decoding. Lists are sized by the argument.
#include <benchmark/benchmark.h>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/stake/delegation.h"

using namespace tallwick;
using namespace tallwick::consensus;

namespace {

Key33 numbered_key(uint32_t i) {
  Key33 k{};
  k[0] = 2;
  for (int b = 0; b < 4; ++b) k[32 - b] = static_cast<uint8_t>(i >> (8 * b));
  return k;
}

DelegationState state_of(uint32_t n) {
  DelegationState s;
  ServiceNodeEntry e;
  e.name.assign(16, 'n');
  e.joining = true;
  for (uint32_t i = 0; i < n; ++i) {
    e.sequence = i + 1;
    s.nodes.set(numbered_key(i), e);
    OutPoint o{};
    o.txid[0] = static_cast<uint8_t>(i >> 24);
    o.txid[1] = static_cast<uint8_t>(i >> 16);
    o.txid[2] = static_cast<uint8_t>(i >> 8);
    o.txid[3] = static_cast<uint8_t>(i);
    s.pending.set(o, PendingDelegation{1, numbered_key(i), PendingChange::None, {}});
    s.tombstones.set(numbered_key(i), i);
  }
  return s;
}

void BM_RegistryRoot(benchmark::State& st) {
  const DelegationState s = state_of(static_cast<uint32_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(delegation::registry_root(delegation::registry_summary(s)));
  st.SetItemsProcessed(st.iterations() * st.range(0) * 3);
}
BENCHMARK(BM_RegistryRoot)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// The same bytes the root hashes (entries, leaf hashes, pending items and
// tombstones), hashed in one SHA-256 stream: the floor the root sits on.
void BM_RegistryRootBaseline(benchmark::State& st) {
  const DelegationState s = state_of(static_cast<uint32_t>(st.range(0)));
  Bytes all;
  for (const auto& [k, e] : s.nodes) {
    all.insert(all.end(), k.begin(), k.end());
    e.encode(all);
    all.resize(all.size() + 32);
  }
  all.resize(all.size() + s.pending.size() * 107 + s.tombstones.size() * 37);
  for (auto _ : st) benchmark::DoNotOptimize(common::hash::sha256(all));
  st.SetItemsProcessed(st.iterations() * st.range(0) * 3);
}
BENCHMARK(BM_RegistryRootBaseline)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_SnapshotDecode(benchmark::State& st) {
  Bytes b;
  delegation::encode_registry_snapshot(b, state_of(static_cast<uint32_t>(st.range(0))));
  for (auto _ : st) {
    auto r = common::codec::decode_all(b, delegation::decode_registry_snapshot);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_SnapshotDecode)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
