// Encoding and decoding of a 1 MB block and of an undo record with every
// part filled, each beside copying the same bytes into a fresh buffer (the
// bare baseline) in the same run; `ratio` is codec time over copy time.
#include <benchmark/benchmark.h>

#include <chrono>

#include "components/common/codec.h"
#include "components/consensus/model/block_body.h"
#include "components/node/store/undo_records.h"

using namespace tallwick;
using namespace tallwick::consensus;
namespace chain = tallwick::node::chain;
namespace node_deleg = tallwick::node::deleg;

namespace {

using Clock = std::chrono::steady_clock;

// The low four bytes hold i, lowest byte first, so 258 gives 2, 1, 0, 0. The fixed last byte keeps
// even filled(0) from being all zero.
Hash32 filled(uint32_t i) {
  Hash32 h{};
  for (int b = 0; b < 4; ++b) h[b] = static_cast<uint8_t>(i >> (8 * b));
  h[31] = 0x5a;
  return h;
}

// Byte b holds i + b cut to eight bits, so pattern<64>(250) runs 250 to 255 and then starts again
// at 0. Arguments that are 256 apart give the same array.
template <std::size_t N>
ByteArray<N> pattern(uint32_t i) {
  ByteArray<N> a{};
  for (std::size_t b = 0; b < N; ++b) a[b] = static_cast<uint8_t>(i + b);
  return a;
}

// The second number is always one above the halved first one: i = 5 gives 5, 2, filled(5), 3,
// filled(6).
AttestationData attestation_data(uint32_t i) { return {i, i / 2, filled(i), i / 2 + 1, filled(i + 1)}; }

// Ten plain inputs and ten pay outputs per transaction until the block
// passes 1,000,000 bytes; the finality lists at their caps beside them.
Block megabyte_block() {
  Block b;
  b.header.time = 1'700'000'000;
  for (uint32_t v = 0; v < kMaxBlockVotes; ++v)
    b.votes.push_back({{filled(v), v}, filled(99), 1, 0, pattern<64>(v)});
  for (uint32_t i = 0; i < kMaxBlockAttestationItems; ++i)
    b.attestations.push_back({i, attestation_data(i), Bytes(128, 0xf0), pattern<96>(i)});
  for (uint32_t i = 0; i < kMaxBlockEvidenceItems; ++i) {
    Evidence e;
    // Both votes get the same 16 keys, data and signature, since the benchmarks here only encode
    // and decode the item.
    for (EvidenceVote* v : {&e.first, &e.second}) {
      for (uint32_t k = 0; k < 16; ++k) v->keys.push_back(pattern<48>(k));
      v->data = attestation_data(i);
      v->signature = pattern<96>(i);
    }
    for (uint32_t k = 0; k < 16; ++k) e.proofs.push_back({pattern<48>(k), pattern<96>(k)});
    b.evidence.push_back(std::move(e));
  }
  // The lists are measured once, and each transaction then adds its own encoded size. Encoding the
  // whole growing block again in every round would make the setup quadratic.
  std::size_t size = common::codec::to_bytes(b).size();
  // The size is tested before each transaction is built, so the last one added carries the total
  // to the mark or past it.
  for (uint32_t t = 0; size < 1'000'000; ++t) {
    Transaction tx;
    // No two inputs name the same coin: transaction 3, input 4 spends filled(34), index 4.
    for (uint32_t i = 0; i < 10; ++i)
      tx.inputs.push_back(
          {{filled(t * 10 + i), i}, Witness::Plain{1, {pattern<33>(i)}, {{0, pattern<64>(t)}}}});
    for (uint32_t o = 0; o < 10; ++o) tx.outputs.push_back({1000 + o, filled(o), OutputKind{}});
    size += common::codec::to_bytes(tx).size();
    b.transactions.push_back(std::move(tx));
  }
  return b;
}

// Both optional pending parts are set so that their contents are encoded too, not just their
// absence.
ServiceNodeEntry node_entry(uint32_t i) {
  ServiceNodeEntry e;
  e.sequence = i;
  e.payout_lock = filled(i);
  e.name = Bytes(20, 'n');
  e.pending_terms = PendingTerms{filled(i + 1), 7, Bytes(12, 't')};
  e.pending_commission = PendingCommission{250, 1000 + i};
  e.period_mark = i;
  return e;
}

// Node items fill both of their values, while pending items leave the last one empty and
// tombstones the middle one, so both shapes of a half-empty pair are encoded. The offset of 100
// keeps tombstone keys apart from node keys for the small n used here.
node_deleg::RegistryDiff registry_diff(uint32_t n) {
  node_deleg::RegistryDiff d;
  for (uint32_t i = 0; i < n; ++i) {
    d.nodes.push_back({pattern<33>(i), node_entry(i), node_entry(i + 1)});
    d.pending.push_back(
        {{filled(i), i}, PendingDelegation{i, pattern<33>(i), PendingChange::None, {}}, std::nullopt});
    d.tombstones.push_back({pattern<33>(i + 100), std::nullopt, i});
  }
  d.counter = node_deleg::CounterChange{{1, n}, {2, n + 1}};
  return d;
}

// The coins the inputs of the megabyte block spend, with every other part set.
chain::BlockUndo full_undo(const Block& b) {
  chain::BlockUndo u;
  // One spent coin is recorded per input, in block order, so this list grows with the block and
  // makes up the bulk of the record.
  for (const Transaction& t : b.transactions)
    for (const TxInput& in : t.inputs)
      u.spent.push_back({in.prev, {{5000, filled(in.prev.index), {}}, 77, false}});
  u.minted = 1;
  u.taken_in = 2;
  u.paid_out = 3;
  u.per_slot = 4;
  u.fund_cut = 5;
  u.net_reward = 6;
  for (uint32_t i = 0; i < chain::kMaxRecipients; ++i)
    u.recipients.push_back({filled(i), filled(i + 1), 100});
  u.vote_share = chain::VoteShare{4, 5};
  u.consensus_diff = registry_diff(8);
  u.records_diff = registry_diff(8);
  // The flag alternates with i, so both of its values occur 50 times.
  for (uint32_t i = 0; i < 100; ++i)
    u.burned.push_back({{filled(i), i}, {{9000, filled(i), {}}, 12, false}, i % 2 == 0});
  u.burns_diff = registry_diff(4);
  return u;
}

// Times `work` for the loop and a bare copy of `bytes` as often, and reports their ratio.
template <class Work>
void against_copy(benchmark::State& state, const Bytes& bytes, Work&& work) {
  double codec_s = 0, copy_s = 0;
  for (auto _ : state) {
    // The reading at t1 both ends the codec span and starts the copy span. Whatever work() creates
    // is freed before t1 and counts as codec time, while the copy is freed after t2 and counts in
    // neither span.
    auto t0 = Clock::now();
    work();
    auto t1 = Clock::now();
    Bytes copy(bytes.begin(), bytes.end());
    benchmark::DoNotOptimize(copy.data());
    auto t2 = Clock::now();
    codec_s += std::chrono::duration<double>(t1 - t0).count();
    copy_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // Both sums cover the same number of rounds, so the count cancels out: 30 ms of codec over 10 ms
  // of copying gives 3. The library's own time per iteration spans both.
  state.counters["ratio"] = codec_s / copy_s;
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_BlockEncode(benchmark::State& state) {
  const Block b = megabyte_block();
  const Bytes bytes = common::codec::to_bytes(b);
  against_copy(state, bytes, [&] {
    // The buffer starts empty in every round, so growing it is part of the measured cost.
    Bytes out;
    b.encode(out);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_BlockDecode(benchmark::State& state) {
  const Bytes bytes = common::codec::to_bytes(megabyte_block());
  against_copy(state, bytes, [&] {
    auto v = common::codec::decode_all(bytes, Block::decode);
    // A refusal marks the run as failed, so that no speed is reported for input that did not
    // decode.
    if (!v) state.SkipWithError("block refused");
    benchmark::DoNotOptimize(v);
  });
}

void BM_UndoEncode(benchmark::State& state) {
  // The block and its undo record are built before the loop, so only encoded() is timed against
  // the copy.
  const chain::BlockUndo u = full_undo(megabyte_block());
  const Bytes bytes = u.encoded();
  against_copy(state, bytes, [&] {
    Bytes out = u.encoded();
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_UndoDecode(benchmark::State& state) {
  const Bytes bytes = full_undo(megabyte_block()).encoded();
  against_copy(state, bytes, [&] {
    auto v = chain::BlockUndo::decode(bytes);
    if (!v) state.SkipWithError("undo record refused");
    benchmark::DoNotOptimize(v);
  });
}

}  // namespace

BENCHMARK(BM_BlockEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UndoEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UndoDecode)->Unit(benchmark::kMicrosecond);
