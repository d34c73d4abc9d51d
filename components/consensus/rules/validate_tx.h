// The transaction rules: a context-free sanity check, and the check against
// the coins a transaction spends at a height, which yields its fee.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "base/result.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/subsidy.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_error.h"
#include "components/consensus/model/tx_spend.h"

namespace tallwick::consensus {

inline constexpr uint64_t kMaxTxSize = 100'000;
using subsidy::kMaxSupply;

// An unspent output as the rules see it.
struct Coin {
  TxOutput output;
  uint64_t height = 0;    // of the block whose transaction created it
  bool coinbase = false;  // created by a coinbase
  bool operator==(const Coin&) const = default;
};

// Keyed in outpoint order (txid bytes, then index). The caller owns it and
// keeps it in step with the transactions it has connected.
using CoinView = std::map<OutPoint, Coin>;

// The unspent coins a check reads. A found coin stays valid while the source
// is unchanged.
class CoinSource {
 public:
  virtual ~CoinSource() = default;
  virtual const Coin* find_coin(const OutPoint& outpoint) const = 0;
};

// A CoinView read as a source.
class CoinViewSource final : public CoinSource {
 public:
  explicit CoinViewSource(const CoinView& view) : view_(view) {}
  const Coin* find_coin(const OutPoint& outpoint) const override;

 private:
  const CoinView& view_;
};

// Whether the transaction's spends are known to have passed before: then the
// form and signature work that depends only on its every byte and on the
// outputs its inputs name (one output per outpoint, ever) is not done again.
// What depends on the height or the coins' ages is checked either way.
enum class SpendsChecked : uint8_t { No, Before };

namespace validate {

// What the memo of checked transactions keys a transaction by: its wtxid,
// which commits to every witness byte, under the network's signing context
// (`spends_context`: the magic, the genesis and the finality domain).
Hash32 spends_context(const Params& params);
Hash32 spends_key(const Hash32& context, const Wtxid& wtxid);

const Coin* coin_view_lookup(const CoinView& view, const OutPoint& outpoint);
// Returns the coin it replaced, if any.
std::optional<Coin> coin_view_insert(CoinView& view, const OutPoint& outpoint, Coin coin);
std::optional<Coin> coin_view_remove(CoinView& view, const OutPoint& outpoint);

// The transaction alone; a coinbase passes once its amounts are checked.
// With `keys`, the witness keys it parses are kept there for the signatures.
Result<void, TxRuleError> check_tx_sanity(const Transaction& tx, ParsedWitnessKeys* keys = nullptr);

// The transaction against the coins it spends, checked for a block at
// `height`; returns the fee. The view is only read.
Result<uint64_t, TxRuleError> check_tx_inputs(const Transaction& tx, const CoinView& view, uint64_t height,
                                              const Params& params);
// The same, for a caller that already holds the txid, with the signature
// checks (the inputs' and the stake deposits') going through `verifier`.
// With SpendsChecked::Before the inputs' conditions and signatures (but not
// the hash locks' height rules) and the deposits are taken as passed.
Result<uint64_t, TxRuleError> check_tx_inputs(const Transaction& tx, const Txid& txid,
                                              const CoinSource& coins, uint64_t height, const Params& params,
                                              SignatureVerifier& verifier = SignatureVerifier::immediate(),
                                              SpendsChecked spends = SpendsChecked::No);

}  // namespace validate
}  // namespace tallwick::consensus
