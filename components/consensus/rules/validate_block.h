// The block rules: a header in the context of its chain and its proof, the
// context-free checks of a body, the timing rule, the coinbase against the
// block's reward, and the chain store's record of an unspent coin.
//
// validate::connect_block (connect_block.h) applies them to a new block in
// the chain store's order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"
#include "components/common/uint256.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/check_pool.h"
#include "components/consensus/model/params.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/pow/pow_engines.h"
#include "components/consensus/pow/pow_history.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/consensus/stake/reward.h"

namespace tallwick::consensus {

// The largest block, measured without its proof.
inline constexpr uint64_t kMaxBlockSize = 1'000'000;
// How many recent block times the median is taken over.
inline constexpr std::size_t kMedianTimeSpan = 11;

// The chain around a new header, as its owner hands it over.
struct HeaderContext {
  std::span<const uint64_t> times;  // times of the recent blocks, oldest first; the newest is the parent's
  const PowHistory& history;        // the tip's; its next_height is the new header's height
  Hash32 chain_seed{};              // the chain's RandomX seed for that height
};

// The chain store's record of one unspent coin.
struct CoinEntry {
  TxOutput output;
  uint64_t height = 0;    // of the block that created it
  bool coinbase = false;  // a coinbase output

  static CoinEntry of(const Coin& coin) { return {coin.output, coin.height, coin.coinbase}; }
  Coin coin() const { return {output, height, coinbase}; }

  void encode(Bytes& out) const;
  Bytes encoded() const;
  static common::codec::CodecResult<CoinEntry> decode(common::codec::Reader& r);
  bool operator==(const CoinEntry&) const = default;
};

namespace validate {

// The median of the last (up to) 11 times, oldest first in the list; for an
// even count the upper middle value. Nothing for an empty list.
std::optional<uint64_t> median_time_past(std::span<const uint64_t> times);

// Parent, version, algorithm, extra field, bits, times, the share cap and a
// merged seed, in that order.
Result<void, BlockRuleError> check_header_context(const BlockHeader& header, const BlockId& expected_parent,
                                                  const HeaderContext& context, uint64_t local_time,
                                                  const Params& params);

// The header in context, then its proof. Gives the hash that met the target,
// or nothing when the proof context deferred the work.
Result<std::optional<Hash32>, BlockRuleError> check_header(const BlockHeader& header, const PowProof& proof,
                                                           const BlockId& expected_parent,
                                                           const HeaderContext& context, uint64_t local_time,
                                                           PowCheckContext& pow_context,
                                                           const Params& params);

// What a block must be regardless of the coins it spends.
Result<void, BlockRuleError> check_block_body(const Block& block, const Hash32& parent_filter_header);
// The same, with the sanity pass over the transactions, the Merkle leaves
// and the filter spread over `pool`; the failure is the one the serial order
// meets first. With `keys`, the witness keys the sanity pass parsed are left
// there by transaction (resized to the block's).
Result<void, BlockRuleError> check_block_body(const Block& block, const Hash32& parent_filter_header,
                                              CheckPool& pool, std::vector<ParsedWitnessKeys>* keys);

// Transactions of a block that passed in full before, found while its
// body is checked: `memo` holds their spends_key under `context`.
struct KnownSpends {
  const CheckedSignatures& memo;
  Hash32 context{};
  std::vector<SpendsChecked> found;  // by transaction, filled by the check
  std::vector<Txid> txids;           // of every transaction, filled by the check
};

// The same; a transaction `known` holds is not put through the sanity pass
// again (it depends on the transaction's bytes alone) and is marked there.
Result<void, BlockRuleError> check_block_body(const Block& block, const Hash32& parent_filter_header,
                                              CheckPool& pool, std::vector<ParsedWitnessKeys>* keys,
                                              KnownSpends* known);

// The work the header adds to its chain (the stake timing rule, unchanged).
Result<uint256_t, BlockRuleError> check_header_timing(const BlockHeader& header, const BlockHeader& parent,
                                                      uint64_t height, const PowHistory& history,
                                                      const Params& params);
Result<uint256_t, BlockRuleError> check_block_timing(const Block& block, const BlockHeader& parent,
                                                     uint64_t height, const PowHistory& history,
                                                     const Params& params);

// The transaction at `index` of a block against the coins it spends; gives
// its fee, or its rule error wrapped with the position and the txid.
Result<uint64_t, BlockRuleError> check_tx_in_block(const Transaction& tx, uint64_t index,
                                                   const CoinView& view, uint64_t height,
                                                   const Params& params);
Result<uint64_t, BlockRuleError> check_tx_in_block(
    const Transaction& tx, const Txid& txid, uint64_t index, const CoinSource& coins, uint64_t height,
    const Params& params, SignatureVerifier& verifier = SignatureVerifier::immediate(),
    SpendsChecked spends = SpendsChecked::No);

// The coinbase of a block at `height` whose reward (fees plus the finder's
// scaled share) is `reward`.
Result<void, BlockRuleError> check_coinbase(const Transaction& coinbase, uint64_t height, uint64_t reward,
                                            const Params& params, const VoterRewards& voters);

}  // namespace validate
}  // namespace tallwick::consensus
