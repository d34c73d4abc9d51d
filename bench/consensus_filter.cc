// Compact filter of a block with 2,000 items (1,000 transactions, each
// spending one outpoint and paying one lock id): building it, decoding it,
// and a wallet's match of 100 lock ids against it.
#include <benchmark/benchmark.h>

#include "components/consensus/model/filter.h"

using namespace tallwick;
using namespace tallwick::consensus;

namespace {

// Times three operations on the compact filter of one synthetic block. fill turns a counter and a
// salt byte into a hash; the block uses salts 1 and 2 and the wallet salt 3, so no wallet item
// equals a block item and match_any has no true match to find. The decode and match benchmarks
// build their filter before the loop, and the match passes the same kPrev the filter was built
// with.
Hash32 fill(uint32_t i, uint8_t salt) {
  Hash32 h{};
  // Low byte first: i = 100000 (0x186a0) fills bytes 0 to 3 with a0 86 01 00.
  for (int k = 0; k < 4; ++k) h[k] = static_cast<uint8_t>(i >> (8 * k));
  h[31] = salt;
  return h;
}

const Hash32 kPrev = fill(7, 0x77);

std::vector<Transaction> block_txs() {
  std::vector<Transaction> txs(1000);
  for (uint32_t i = 0; i < txs.size(); ++i) {
    txs[i].inputs.push_back(TxInput{OutPoint{fill(i, 1), i % 3}, Witness{}});
    txs[i].outputs.push_back(TxOutput{1000, fill(i, 2), OutputKind{}});
  }
  return txs;
}

std::vector<Bytes> wallet_items(int n) {
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) {
    const Hash32 h = fill(static_cast<uint32_t>(100000 + i), 3);
    out.emplace_back(h.begin(), h.end());
  }
  return out;
}

void BM_BuildFilter(benchmark::State& state) {
  const auto txs = block_txs();
  for (auto _ : state) benchmark::DoNotOptimize(filter::block_filter(kPrev, txs));
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_BuildFilter);

void BM_DecodeFilter(benchmark::State& state) {
  const BlockFilter f = filter::block_filter(kPrev, block_txs());
  for (auto _ : state) benchmark::DoNotOptimize(filter::decode_values(f));
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_DecodeFilter);

void BM_MatchFilter(benchmark::State& state) {
  const BlockFilter f = filter::block_filter(kPrev, block_txs());
  const auto items = wallet_items(100);
  // The views refer to the buffers held by items, which must stay alive and unchanged through the
  // loop.
  std::vector<ByteView> views(items.begin(), items.end());
  for (auto _ : state) benchmark::DoNotOptimize(filter::match_any(f, kPrev, views));
}
BENCHMARK(BM_MatchFilter);

}  // namespace
