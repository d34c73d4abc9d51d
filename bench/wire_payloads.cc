// Decoding and framing the largest payloads a peer sends: a full stake page
// (4,629 entries), a 2,000-item list of headers with proofs, and a block of
// many transactions; and framing a message once for a broadcast.
#include <benchmark/benchmark.h>

#include "components/wire/message.h"
#include "components/wire/message_testing.h"

namespace {

using namespace tallwick;
using namespace tallwick::wire;
using M = Message;

Bytes payload_of(const Message& m) { return m.encode_payload(PROTOCOL_VERSION); }

// Encodes m once before the loop, then decodes the same bytes in each iteration. The result is
// destroyed inside the loop, so freeing the decoded message is part of the time.
void decode_bench(benchmark::State& state, const Message& m) {
  const Bytes p = payload_of(m);
  for (auto _ : state) {
    auto r = Message::decode_payload(m.kind(), p, PROTOCOL_VERSION);
    benchmark::DoNotOptimize(r);
  }
  // Counts payload bytes over all iterations, from which the library reports a throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

void BM_DecodeStakePage(benchmark::State& state) {
  M::StakePage page;
  // 4,000 entries here and 629 in the second list make up the 4,629 of a full page.
  page.first.assign(4'000, testing::sample_stake(1));
  page.second.assign(629, testing::sample_stake(2));
  page.delegation = testing::sample_delegation_state();
  page.ffg = testing::sample_ffg_sets();
  decode_bench(state, page);
}
BENCHMARK(BM_DecodeStakePage)->Unit(benchmark::kMicrosecond);

void BM_DecodeProvenHeaders(benchmark::State& state) {
  M::ProvenHeaders h;
  h.headers.assign(2'000, {testing::sample_header(5), consensus::PowProof::native()});
  decode_bench(state, h);
}
BENCHMARK(BM_DecodeProvenHeaders)->Unit(benchmark::kMicrosecond);

void BM_DecodeBlock(benchmark::State& state) {
  M::Block b{testing::sample_block()};
  // Replaces the sample's own transactions and leaves its header as it was, so the block serves
  // for encoding and decoding only.
  b.block.transactions.assign(4'000, testing::sample_tx(3));
  decode_bench(state, b);
}
BENCHMARK(BM_DecodeBlock)->Unit(benchmark::kMicrosecond);

void BM_FrameBlock(benchmark::State& state) {
  M::Block b{testing::sample_block()};
  b.block.transactions.assign(4'000, testing::sample_tx(3));
  // Converted before the loop, so copying the block into the message is not timed.
  const Message m = b;
  const uint32_t magic = magic_from_bytes({'T', 'L', 'W', 'R'});
  for (auto _ : state) {
    auto f = m.encode(magic);
    benchmark::DoNotOptimize(f);
  }
  // Counts the payload alone, without what framing adds to it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.payload_len()));
}
BENCHMARK(BM_FrameBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
