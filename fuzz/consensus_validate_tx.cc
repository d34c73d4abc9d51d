// Runs the transaction rules on arbitrary decoded transactions. Every input
// is given a coin whose lock is the condition its witness reveals, so the
// signature, hash-lock and staking paths are reached, not only MissingInput.
// A pass must be consistent: within the limits, and a fee no larger than the
// coins spent.
#include <cstdlib>

#include "components/common/codec.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/rules/validate_tx.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

namespace {

OutputKind kind_for(std::size_t i, const OutPoint& prev) {
  switch (prev.index % 4) {
    case 1: {
      OutputKind::Stake s;
      s.finality_key[0] = static_cast<uint8_t>(i % 2);
      return s;
    }
    case 2:
      return OutputKind::Unbonding{};
    default:
      return OutputKind::Pay{};
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = common::codec::decode_all(ByteView(data, size), Transaction::decode);
  if (!t) return 0;
  const auto sane = validate::check_tx_sanity(*t);
  if (sane) {
    check(tx::encoded_size(*t) <= kMaxTxSize);
    check(t->inputs.size() <= kMaxTxInputs && t->outputs.size() <= kMaxTxOutputs);
  }
  CoinView view;
  uint64_t total = 0;
  for (std::size_t i = 0; i < t->inputs.size(); ++i) {
    const OutPoint& prev = t->inputs[i].prev;
    const uint64_t amount = prev.txid[0] * uint64_t{1'000'000'000};
    const Coin c{TxOutput{amount, tx::condition_lock_id(t->inputs[i].witness), kind_for(i, prev)},
                 prev.txid[1], prev.txid[2] == 0};
    if (!validate::coin_view_insert(view, prev, c)) total += amount;
  }
  const CoinView before = view;
  const auto fee = validate::check_tx_inputs(*t, view, 200, Params::for_network(Network::Regtest));
  check(view == before);
  if (fee && sane) check(*fee <= total);
  return 0;
}
