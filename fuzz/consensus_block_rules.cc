// Decodes arbitrary bytes as a block and runs the block rules on it: the
// body check as decoded, then the whole connection over a regtest chain of
// one block whose coins are those the fixture's child spends, with the
// header's parent, bits and roots made to fit so that the input reaches the
// transaction, coinbase, vote and finality rules. The proof is not checked.
// Nothing may fault; a connection passes only where the body check passes,
// the same block gives the same result twice, and what it reports spent and
// created belongs to the block.
#include <algorithm>
#include <set>

#include "components/common/codec.h"
#include "components/consensus/rules/connect_block.h"
#include "components/consensus/rules/validate_block_testing.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

namespace {

const testing::ChainFixture& chain() {
  static const testing::ChainFixture* f = [] {
    auto* made = new testing::ChainFixture;
    (void)made->child(3);  // funds the coins the seed blocks spend
    return made;
  }();
  return *f;
}

void fit_header(const testing::ChainFixture& f, Block& b) {
  b.header.prev_id = f.parent_id;
  if (static_cast<uint8_t>(b.header.algo) < f.params.pow_limit_bits.size())
    b.header.bits = f.params.pow_limit_bits[static_cast<uint8_t>(b.header.algo)];
  b.header.merkle_root = block::merkle_root(b);
  b.header.filter_root = filter::filter_header(b, f.parent_filter_header);
}

void check_effects(const Block& b, const BlockEffects& fx) {
  std::set<OutPoint> inputs;
  for (const Transaction& t : b.transactions)
    for (const TxInput& in : t.inputs) inputs.insert(in.prev);
  for (const auto& [op, coin] : fx.spent) check(inputs.contains(op));
  std::set<OutPoint> spent;
  for (const auto& [op, coin] : fx.spent) check(spent.insert(op).second);
  check(fx.txids.size() == b.transactions.size());
  for (const OutPoint& op : fx.spent_within) check(inputs.contains(op) && !spent.contains(op));
  for (const NewCoin& c : fx.new_coins(b)) {
    check(c.tx < b.transactions.size() && c.outpoint.index < b.transactions[c.tx].outputs.size());
    check(c.outpoint.txid == tx::txid(b.transactions[c.tx]) && !spent.contains(c.outpoint));
  }
  check(fx.reward.total >= fx.fees);
}

void connect_rules(Block b) {
  const testing::ChainFixture& f = chain();
  fit_header(f, b);
  const bool body = validate::check_block_body(b, f.parent_filter_header).has_value();
  const auto first = f.connect(b, nullptr);
  const auto again = f.connect(b, nullptr);
  check(first.has_value() == again.has_value());
  if (!first) {
    check(first.error() == again.error());
    return;
  }
  check(body);
  check(first->ffg_root_before_stakes == again->ffg_root_before_stakes &&
        first->spent_within == again->spent_within);
  check_effects(b, *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto b = common::codec::decode_all(ByteView(data, size), Block::decode);
  if (!b) return 0;
  const Hash32 parent_filter{};
  const auto body = validate::check_block_body(*b, parent_filter);
  const auto again = validate::check_block_body(*b, parent_filter);
  check(body.has_value() == again.has_value());
  if (!body) check(body.error() == again.error());
  connect_rules(std::move(*b));
  return 0;
}
