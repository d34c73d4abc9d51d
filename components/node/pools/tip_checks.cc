/*
 * Checks transactions against the tip of the chain, as candidates for the next block, whose height
 * is active().size(). Records are checked in two ways: records_hold_at_tip compares one
 * transaction with the stored registry, while check_delegation_records walks a list in order and
 * judges each against what the accepted ones before it changed. For the inputs, offer_at_tip runs
 * the relay policy and collects the coins, the offer's outcome is filled in elsewhere, and
 * check_tx_at_tip uses that outcome if the offer still matches the tip, or else does the input
 * check itself.
 */
#include "components/node/pools/tip_checks.h"

#include <algorithm>
#include <limits>
#include <map>

#include "components/consensus/model/signature_memo.h"
#include "components/consensus/rules/validate_tx.h"
#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/consensus/stake/delegation_weights.h"
#include "components/node/store/ffg_store.h"
#include "components/node/store/registry.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {

using consensus::OutPoint;
using consensus::StakeEntry;
using consensus::Transaction;
using consensus::TxRuleError;
using Code = consensus::RecordError::Kind;

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Goes by the extension kind alone, so a record that doesn't decode still counts as one.
bool carries_records(const Transaction& tx) {
  return std::any_of(tx.extensions.begin(), tx.extensions.end(), [](const consensus::TxExtension& e) {
    return e.kind == consensus::delegation::kNodeRecordExtension ||
           e.kind == consensus::delegation::kDelegationExtension;
  });
}

// True for n <= expiry <= n + voting_start_floor: with n = 1,000 and a floor of 50, 1,000 and
// 1,050 hold while 999 and 1,051 don't. If the sum overflows, the upper bound becomes the largest
// value, as a wrapped one would refuse valid expiries.
bool expiry_holds(uint32_t expiry, uint64_t n, const consensus::Params& p) {
  uint64_t last = 0;
  if (__builtin_add_overflow(n, p.voting_start_floor, &last)) last = std::numeric_limits<uint64_t>::max();
  return n <= expiry && expiry <= last;
}

// The first record of the list that fails against the stored registry, or none.
std::optional<Code> precheck_records(deleg::RegistryView& view,
                                     const std::vector<consensus::DecodedRecord>& records,
                                     const OutPoint& first_input, Chain& chain, uint64_t n) {
  const consensus::Params& p = chain.params();
  // Comes before the activation height, so a transaction without records passes at any height.
  if (records.empty()) return std::nullopt;
  if (n < p.helper_nodes_height) return Code::NotYetActive;
  for (const consensus::DecodedRecord& rec : records) {
    if (const auto* r = std::get_if<consensus::NodeRecord>(&rec)) {
      if (!expiry_holds(r->expiry, n, p)) return Code::Expired;
      const auto node = view.service_node(r->node_key);
      uint32_t base = 0;
      if (!node) {
        if (r->action != consensus::NodeAction::Register) return Code::UnknownNode;
        // A node not in the registry continues from its tombstone's sequence: after a tombstone of
        // 7 its registration must carry 8, and without a tombstone 1.
        base = view.tombstone(r->node_key).value_or(0);
      } else {
        if (r->action == consensus::NodeAction::Register) return Code::AlreadyRegistered;
        // A retiring node is still stored but takes no further records, and its key can't be
        // registered again while it is there.
        if (node->retiring) return Code::UnknownNode;
        base = node->sequence;
      }
      // Tested before the addition, because base + 1 would wrap to 0 and let a sequence of 0
      // through.
      if (base == kU32Max) return Code::Overflow;
      if (r->sequence != base + 1) return Code::BadSequence;
      // The signed hash takes in the network magic and the first input, so a record copied into a
      // transaction with another first input fails here.
      if (!consensus::delegation::verify_record_signature(
              r->node_key, consensus::delegation::node_record_hash(*r, p.magic, first_input), r->signature))
        return Code::BadSignature;
      continue;
    }
    for (const consensus::DelegationRecord& d : std::get<std::vector<consensus::DelegationRecord>>(rec)) {
      if (!expiry_holds(d.expiry, n, p)) return Code::Expired;
      auto coin = chain.coin(d.stake);
      const consensus::OutputKind::Stake* stake =
          coin && *coin ? (*coin)->output.kind.get<consensus::OutputKind::Stake>() : nullptr;
      if (!stake) return Code::NotAStake;
      const uint32_t previous = view.pending_entry(d.stake).value_or(consensus::PendingDelegation{}).sequence;
      if (previous == kU32Max) return Code::Overflow;
      if (d.sequence != previous + 1) return Code::BadSequence;
      // The key comes from the stake's own output and not from the record, so only the holder of
      // the voting key can delegate the stake.
      if (!consensus::delegation::verify_record_signature(
              stake->voting_key, consensus::delegation::delegate_record_hash(d, p.magic, first_input),
              d.signature))
        return Code::BadSignature;
      // Skips the tests on the target node only; expiry, stake, sequence and signature have been
      // checked by now.
      if (consensus::delegation::all_zero(d.node_key)) continue;
      if (d.node_key == stake->voting_key) return Code::SelfDelegation;
      const auto node = view.service_node(d.node_key);
      if (!node || node->retiring) return Code::UnknownNode;
    }
  }
  return std::nullopt;
}

// The stake map as the record rules read it.
class MapStakes final : public consensus::StakeLookup {
 public:
  // Keeps a reference, so the map must outlive the lookup, and changes to the map show through it.
  explicit MapStakes(const std::map<OutPoint, StakeEntry>& map) : map_(map) {}
  std::optional<consensus::StakeInfo> find_stake(const OutPoint& stake) const override {
    auto it = map_.find(stake);
    if (it == map_.end()) return std::nullopt;
    return consensus::StakeInfo{it->second.amount, it->second.voting_key};
  }

 private:
  const std::map<OutPoint, StakeEntry>& map_;
};

MempoolError chain_error(BlockError e) { return MempoolError::of(std::move(e)); }

}  // namespace

ChainResult<bool> records_hold_at_tip(Chain& chain, const Transaction& tx) {
  auto records = consensus::delegation::decode_record(tx);
  // Without inputs or a decodable list there is nothing to check, so the answer is true only if
  // the transaction carries no record extension at all.
  if (tx.inputs.empty() || !records) return !carries_records(tx);
  deleg::RegistryOverlay overlay;
  deleg::RegistryView view(chain.store(), overlay);
  const auto code = precheck_records(view, *records, tx.inputs.front().prev, chain, chain.active().size());
  // Closing the view reports its storage errors. They are looked at before the verdict, which
  // might rest on a read that failed.
  auto closed = std::move(view).into_diff();
  if (!closed) return fail(BlockError::storage(std::move(closed).error()));
  return !code.has_value();
}

ChainResult<std::set<consensus::Txid>> check_delegation_records(Chain& chain,
                                                                const std::optional<NextBlock>& next,
                                                                std::span<const Transaction> txs) {
  std::set<consensus::Txid> rejected;
  // One record anywhere in the list means that every transaction is walked, the plain ones
  // included, since their stakes change the totals too.
  if (std::none_of(txs.begin(), txs.end(), carries_records)) return rejected;
  const consensus::Params& p = chain.params();
  const uint64_t n = chain.active().size();

  // A template's records meet the registry after its block's consensus step
  // (duties, the epoch step); where that step cannot be worked out they are
  // checked as the pool's are.
  deleg::RegistryOverlay overlay;
  if (next) {
    if (!chain.index_entry(chain.tip())) return fail(BlockError::corrupt("the tip isn't indexed"));
    auto stepped = registry_for_next_block(chain, next->votes, next->time);
    if (stepped && *stepped) overlay = std::move(**stepped);
  }

  std::map<OutPoint, StakeEntry> stakes;
  const consensus::StakeSet tip_set = TW_TRY(stakes_at_tip(chain));
  for (const StakeEntry& e : tip_set.entries) stakes.emplace(e.outpoint, e);
  const auto governing = TW_TRY(governing_voters(chain, chain.tip(), n, PendingOverlay{}));
  const consensus::RecordCheckContext ctx = consensus::record_context(p, n, *governing);

  consensus::DelegationWeights weights;
  {
    deleg::RegistryView view(chain.store(), overlay);
    weights = view.delegation_totals(tip_set.entries);
    auto closed = std::move(view).into_diff();
    if (!closed) return fail(BlockError::storage(std::move(closed).error()));
  }

  for (const Transaction& t : txs) {
    const consensus::Txid id = consensus::tx::txid(t);
    // The id of a dependant joins the set as well, so a whole chain falls: if A is rejected, B
    // spending A goes, and then C spending B.
    if (std::any_of(t.inputs.begin(), t.inputs.end(),
                    [&](const consensus::TxInput& in) { return rejected.contains(in.prev.txid); })) {
      rejected.insert(id);
      continue;
    }
    auto records = consensus::delegation::decode_record(t);
    if (!records) {
      rejected.insert(id);
      continue;
    }
    // A transaction is tried on three things together: the registry through staging, the weights
    // after begin_changes, and the stakes map, whose changes are noted in removed and added. They
    // must be kept or undone as one.
    deleg::RegistryView staging(chain.store(), overlay);
    weights.begin_changes();
    std::vector<StakeEntry> removed;
    std::vector<OutPoint> added;
    const bool unstakes = !t.inputs.empty() &&
                          std::any_of(t.outputs.begin(), t.outputs.end(), [](const consensus::TxOutput& o) {
                            return o.kind.is<consensus::OutputKind::Unbonding>();
                          });
    if (unstakes) {
      for (const consensus::TxInput& in : t.inputs) {
        if (auto it = stakes.find(in.prev); it != stakes.end()) {
          // Read before clear_pending below, as the weight has to be taken from where the pending
          // delegation put it. The entry is also copied to removed before the erase, which ends
          // the iterator.
          const auto pending = staging.pending_entry(in.prev);
          weights.apply_pending({it->second.amount, it->second.voting_key},
                                pending.value_or(consensus::PendingDelegation{}),
                                consensus::DelegationWeights::Direction::Remove);
          removed.push_back(it->second);
          stakes.erase(it);
        }
        staging.clear_pending(in.prev);
      }
    }
    // The new stakes enter the map before the records are checked, so the lookup below already has
    // this transaction's own stakes and no longer those it unstakes.
    for (uint32_t k = 0; k < t.outputs.size(); ++k) {
      const auto* s = t.outputs[k].kind.get<consensus::OutputKind::Stake>();
      if (!s) continue;
      StakeEntry e = consensus::stake::entry_of({id, k}, t.outputs[k], *s, n);
      weights.add_new_stake({e.amount, e.voting_key});
      stakes.insert_or_assign(e.outpoint, e);
      added.push_back(e.outpoint);
    }
    bool holds = true;
    if (!records->empty()) {
      // The check needs the first input, and front() on an empty list is undefined, so records
      // without inputs are rejected here.
      if (t.inputs.empty()) {
        holds = false;
      } else {
        const MapStakes lookup(stakes);
        holds = consensus::delegation::check_tx_records(staging, *records, t.inputs.front().prev, lookup,
                                                        weights, ctx)
                    .has_value();
      }
    }
    // Undoes everything the transaction did, so that the next one sees the state from before it.
    // Its new stakes are erased first and the ones it removed are then put back.
    if (!holds) {
      auto dropped = std::move(staging).discard();
      if (!dropped) return fail(BlockError::storage(std::move(dropped).error()));
      weights.rollback_changes();
      for (const OutPoint& o : added) stakes.erase(o);
      for (const StakeEntry& e : removed) stakes.insert_or_assign(e.outpoint, e);
      rejected.insert(id);
      continue;
    }
    // Transactions without records get here too: their stake changes count for the later ones in
    // the list.
    auto kept = std::move(staging).into_diff();
    if (!kept) return fail(BlockError::storage(std::move(kept).error()));
    weights.commit_changes();
  }
  return rejected;
}

Result<CoinOffer, MempoolError> offer_at_tip(const Mempool& pool, const Transaction& tx, Chain& chain) {
  TW_TRY(mempool::relay_policy(pool, tx, chain));
  CoinOffer offer;
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    auto coin = chain.coin(tx.inputs[i].prev);
    if (!coin) return fail(chain_error(std::move(coin).error()));
    if (!*coin) return fail(MempoolError::invalid(TxRuleError::at(TxRuleError::Kind::MissingInput, i)));
    offer.coins.emplace_back(tx.inputs[i].prev, **coin);
  }
  // These tie the offer to one transaction and one tip. The coins and the tip must describe the
  // same state, so the chain may not move during this call. checked stays false, so the offer
  // can't be used until its outcome is set.
  offer.wtxid = consensus::tx::wtxid(tx);
  offer.tip_id = chain.tip();
  offer.tip_height = chain.tip_height();
  return offer;
}

// False is no error; it sends check_tx_at_tip to the full input check. The comparisons that need
// no coin reads come first.
ChainResult<bool> offer_matches_tip(const CoinOffer& offer, const Transaction& tx, Chain& chain) {
  if (!offer.checked || offer.wtxid != consensus::tx::wtxid(tx) || offer.tip_id != chain.tip()) return false;
  for (const auto& [op, offered] : offer.coins) {
    auto coin = TW_TRY(chain.coin(op));
    if (!coin || *coin != offered) return false;
  }
  return true;
}

Result<uint64_t, MempoolError> check_tx_at_tip(const Transaction& tx, Chain& chain,
                                               const std::optional<CoinOffer>& offer) {
  consensus::CoinView view;
  for (const consensus::TxInput& in : tx.inputs) {
    auto coin = chain.coin(in.prev);
    if (!coin) return fail(chain_error(std::move(coin).error()));
    // A missing coin is left out of the view instead of being refused here; the input check gets
    // the view without it.
    if (*coin) view.emplace(in.prev, (*coin)->coin());
  }
  std::optional<uint64_t> fee;
  if (offer) {
    auto matches = offer_matches_tip(*offer, tx, chain);
    if (!matches) return fail(chain_error(std::move(matches).error()));
    if (*matches) {
      if (const auto* e = std::get_if<TxRuleError>(&offer->outcome)) return fail(MempoolError::invalid(*e));
      fee = std::get<uint64_t>(offer->outcome);
    }
  }
  if (!fee) {
    // The verifier works over the shared signature memo, so signatures verified here need not be
    // verified again when a block or template carries the transaction.
    consensus::RememberingVerifier verifier(consensus::SignatureMemo::shared());
    auto f =
        consensus::validate::check_tx_inputs(tx, consensus::tx::txid(tx), consensus::CoinViewSource(view),
                                             chain.active().size(), chain.params(), verifier);
    if (!f) return fail(MempoolError::invalid(std::move(f).error()));
    fee = *f;
  }
  // Runs for a matching offer too, since its outcome covers the inputs only and not the finality
  // state: banned keys and withdrawals.
  auto tip = tip_view(chain);
  if (!tip) return fail(chain_error(std::move(tip).error()));
  const consensus::FfgState& ffg = tip->ffg->state;
  for (const consensus::TxOutput& o : tx.outputs)
    if (const auto* s = o.kind.get<consensus::OutputKind::Stake>(); s && ffg.banned.contains(s->finality_key))
      return fail(MempoolError::of(MempoolError::Kind::BurnedFinalityKey));
  // The epoch of the next block: height 250 with a length of 100 gives 2. max keeps a length of 0
  // from dividing by zero.
  const uint64_t epoch = chain.active().size() / std::max<uint64_t>(chain.params().ffg_epoch_length, 1);
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    auto it = view.find(tx.inputs[i].prev);
    if (it == view.end() || !it->second.output.kind.is<consensus::OutputKind::Unbonding>()) continue;
    if (!ffg.is_withdrawable(tx.inputs[i].prev, epoch))
      return fail(MempoolError::invalid(TxRuleError::at(TxRuleError::Kind::StillUnbonding, i)));
  }
  return *fee;
}

}  // namespace tallwick::node::chain
