// Sequences of admissions, removals, refreshes and block selections on a
// small mempool over a mined regtest chain: the pool stays within its cap,
// its byte count is the sum of its entries, no coin is spent twice, a
// refused admission removes nothing, and a selection's fees add up.
#include <cstddef>
#include <cstdint>
#include <set>

#include "components/node/pools/mempool.h"
#include "components/node/templates/template_testing.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using node::chain::testing::TemplateMiner;

namespace {

struct Input {
  const uint8_t* p;
  std::size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

TemplateMiner& base() {
  static TemplateMiner* m = [] {
    auto* t = new TemplateMiner;
    if (!t->mine(110)) std::abort();
    return t;
  }();
  return *m;
}

void check_invariants(const node::Mempool& pool) {
  uint64_t bytes = 0;
  std::set<consensus::OutPoint> spent;
  for (const auto& [id, e] : pool.entries()) {
    bytes += e.size;
    for (const consensus::TxInput& in : e.tx.inputs) fuzz::check(spent.insert(in.prev).second);
  }
  fuzz::check(bytes == pool.bytes());
  fuzz::check(pool.bytes() <= pool.max_bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const auto coins = base().spendable();
  TemplateMiner& m = base();
  Input in{data, size};
  // A cap of a few payments, so that admissions have to make room.
  node::Mempool pool(1'000 + in.u16() % 4'000);
  while (in.n > 0) {
    const uint8_t op = in.byte() % 8;
    if (op < 5) {
      const auto& coin = coins[in.byte() % coins.size()];
      const uint64_t fee = 1 + uint64_t{in.u16()} * 7;
      const uint64_t amount = 1'000 + in.u16();
      consensus::Transaction t = m.pay(coin, amount, fee);
      if (in.byte() % 16 == 0) t.outputs.front().amount = coin.second.output.amount * 2;  // spends too much
      const uint64_t before = pool.bytes();
      const std::size_t count = pool.size();
      auto r = pool.admit(t, m.chain());
      // A refused admission removes nothing.
      if (!r) fuzz::check(pool.bytes() == before && pool.size() == count);
    } else if (op == 5 && pool.size() > 0) {
      auto it = pool.entries().begin();
      std::advance(it, in.byte() % pool.size());
      const consensus::Txid id = it->first;
      fuzz::check(pool.remove(id).has_value());
      fuzz::check(!pool.contains(id));
    } else if (op == 6) {
      pool.refresh_after_block({}, {}, m.chain());
    } else {
      const auto chosen = pool.select_for_block(in.u16() * 16, 1 + in.byte());
      uint64_t fees = 0;
      for (const consensus::Transaction& t : chosen.transactions) {
        auto f = pool.fee_of(consensus::tx::txid(t));
        fuzz::check(f.has_value());
        fees += *f;
      }
      fuzz::check(fees == chosen.fees);
    }
    check_invariants(pool);
  }
  return 0;
}
