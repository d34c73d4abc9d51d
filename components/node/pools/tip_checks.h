// Checks of transactions against the chain's tip: the coins, the consensus
// rules at the next height, the finality state, and the delegation and
// service-node records they carry. None of them writes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "components/consensus/model/tx.h"
#include "components/consensus/stake/vote.h"
#include "components/node/pools/mempool.h"
#include "components/node/store/block_error.h"
#include "components/node/store/chain.h"

namespace tallwick::node::chain {

// Whether the transaction's records hold one by one against the tip's
// registry as stored: timing, the stake behind a delegation, sequence
// numbers, signatures and the named node. Nothing is applied.
ChainResult<bool> records_hold_at_tip(Chain& chain, const consensus::Transaction& tx);

// The block a list of transactions is checked for: its votes and time.
struct NextBlock {
  std::vector<consensus::Vote> votes;
  uint64_t time = 0;
};

// The ids of the transactions, in list order, whose records do not hold on
// the tip once the ones before them are applied, and of their dependants.
ChainResult<std::set<consensus::Txid>> check_delegation_records(Chain& chain,
                                                                const std::optional<NextBlock>& next,
                                                                std::span<const consensus::Transaction> txs);

// The input coins at the tip, after the relay policy.
Result<CoinOffer, MempoolError> offer_at_tip(const Mempool& pool, const consensus::Transaction& tx,
                                             Chain& chain);
// Whether a checked offer still describes the tip and this transaction.
ChainResult<bool> offer_matches_tip(const CoinOffer& offer, const consensus::Transaction& tx, Chain& chain);
// The fee of the transaction in a block on the tip, or why it cannot be.
Result<uint64_t, MempoolError> check_tx_at_tip(const consensus::Transaction& tx, Chain& chain,
                                               const std::optional<CoinOffer>& offer = std::nullopt);

}  // namespace tallwick::node::chain
