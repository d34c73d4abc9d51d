// The node's pool of transactions waiting for a block: admission against the
// tip, the relay policy, the choice for a block template, and the re-check
// after the tip moves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_error.h"
#include "components/consensus/rules/validate_block.h"
#include "components/node/store/block_error.h"

namespace tallwick::node {

namespace chain {
class Chain;
}

struct MempoolError {
  enum class Kind : uint8_t {
    Chain,
    AlreadyKnown,
    Conflict,
    FeeTooLow,
    Full,
    NotRelayed,
    Invalid,
    BurnedFinalityKey,
  };
  Kind kind = Kind::AlreadyKnown;
  uint64_t fee = 0, minimum = 0;             // FeeTooLow
  std::string reason;                        // NotRelayed
  std::optional<consensus::TxRuleError> tx;  // Invalid
  std::optional<chain::BlockError> chain;    // Chain

  static MempoolError of(Kind k) { return MempoolError{k, 0, 0, {}, {}, {}}; }
  static MempoolError not_relayed(std::string reason) {
    MempoolError e = of(Kind::NotRelayed);
    e.reason = std::move(reason);
    return e;
  }
  static MempoolError invalid(consensus::TxRuleError t) {
    MempoolError e = of(Kind::Invalid);
    e.tx = std::move(t);
    return e;
  }
  static MempoolError of(chain::BlockError c) {
    MempoolError e = of(Kind::Chain);
    e.chain = std::move(c);
    return e;
  }
  static MempoolError fee_too_low(uint64_t fee, uint64_t minimum) {
    MempoolError e = of(Kind::FeeTooLow);
    e.fee = fee;
    e.minimum = minimum;
    return e;
  }

  std::string text() const;
  bool operator==(const MempoolError&) const = default;
};

// A transaction's input coins as they stood at one tip, and the outcome of
// checking the transaction against them.
struct CoinOffer {
  std::vector<std::pair<consensus::OutPoint, consensus::CoinEntry>> coins;  // in input order
  consensus::Wtxid wtxid{};
  consensus::BlockId tip_id{};
  uint64_t tip_height = 0;
  // Set by mempool::check_with_coins: whether the outcome is this very
  // transaction's, and the fee or the rule it broke.
  bool checked = false;
  bool for_this_tx = false;
  std::variant<uint64_t, consensus::TxRuleError> outcome = uint64_t{0};
};

struct MempoolEntry {
  consensus::Transaction tx;
  consensus::Txid txid{};
  uint64_t fee = 0;
  uint64_t size = 0;
  std::vector<Bytes> claims;  // registry keys its records claim
};

// What the relay policy lets through, for admission to keep.
struct PolicyPass {
  consensus::Txid txid{};
  uint64_t size = 0;
  std::vector<Bytes> claims;
};

struct BlockSelection {
  std::vector<consensus::Transaction> transactions;  // best fee per byte first
  uint64_t fees = 0;
};

class Mempool {
 public:
  static constexpr uint64_t kDefaultCapBytes = 20'000'000;
  explicit Mempool(uint64_t cap_bytes = kDefaultCapBytes) : cap_(cap_bytes) {}

  // Checks the transaction at the tip (the policy, the consensus rules, its
  // records) and keeps it. The caller holds the chain and the pool.
  Result<consensus::Txid, MempoolError> admit(const consensus::Transaction& tx, chain::Chain& chain,
                                              const std::optional<CoinOffer>& offer = std::nullopt);
  // Brings the pool to the new tip of `chain` after a move of the active
  // chain: drops what the connected blocks mined or conflict with and the
  // records that no longer hold together, re-checks every entry only when a
  // block carried evidence or one was disconnected, then takes back the
  // disconnected blocks' transactions that still qualify. Never fails.
  void refresh_after_block(std::span<const consensus::Block> connected,
                           std::span<const consensus::Block> disconnected, chain::Chain& chain);

  // Fee per byte, best first, ties by the smaller txid; an entry is taken
  // when it fits both budgets, otherwise passed over.
  BlockSelection select_for_block(uint64_t byte_budget, uint64_t signature_budget) const;
  std::optional<uint64_t> fee_of(const consensus::Txid& txid) const;
  bool has_room(uint64_t size, uint64_t fee) const;

  bool contains(const consensus::Txid& txid) const { return entries_.contains(txid); }
  bool spends(const consensus::OutPoint& op) const { return spent_.contains(op); }
  bool claims(const Bytes& key) const { return claimed_.contains(key); }
  std::size_t size() const { return entries_.size(); }
  uint64_t bytes() const { return bytes_; }
  const std::map<consensus::Txid, MempoolEntry>& entries() const { return entries_; }
  // Takes an entry out with its index entries; none when it is not pending.
  std::optional<MempoolEntry> remove(const consensus::Txid& txid);
  std::optional<consensus::Transaction> get(const consensus::Txid& txid) const;
  // At most `limit` txids, best fee rate first, ties by the smaller txid.
  std::vector<consensus::Txid> top_txids(std::size_t limit) const;
  uint64_t max_bytes() const { return cap_; }

 private:
  void insert(MempoolEntry e);
  // The entries, cheapest fee rate first, to make room for a newcomer of
  // `size` and `fee`; none when evicting every cheaper one still leaves it
  // without room.
  std::optional<std::vector<consensus::Txid>> room_for(uint64_t size, uint64_t fee) const;
  std::vector<const MempoolEntry*> priority_order() const;

  uint64_t cap_;
  uint64_t bytes_ = 0;
  std::map<consensus::Txid, MempoolEntry> entries_;
  std::map<consensus::OutPoint, consensus::Txid> spent_;
  std::map<Bytes, consensus::Txid> claimed_;
};

namespace mempool {

// The policy, in order: duplicates, kinds, counts, the input coins, the
// context-free rules, conflicts, the fee and the room.
Result<PolicyPass, MempoolError> relay_policy(const Mempool& pool, const consensus::Transaction& tx,
                                              chain::Chain& chain);
// The consensus input checks over the offered coins at the offer's tip
// height + 1. Takes no lock.
CoinOffer check_with_coins(CoinOffer offer, const consensus::Transaction& tx,
                           const consensus::Params& params);

}  // namespace mempool
}  // namespace tallwick::node
