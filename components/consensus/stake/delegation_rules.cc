/*
 * Checks the node and delegation records carried by a transaction and applies them to the
 * registry. decode_record judges form from the transaction alone; its output goes to
 * check_tx_records, which needs the registry, the stakes and the weights at one chain position.
 * Records run in order against the same registry and weights, so a later record is checked against
 * what earlier ones left. The remaining functions compute the heights and limits these checks use,
 * all in integer arithmetic that saturates or widens instead of wrapping.
 */
#include "components/consensus/stake/delegation_rules.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/checked.h"
#include "components/consensus/model/ecdsa.h"
#include "components/consensus/stake/vote.h"

namespace tallwick::consensus {

namespace codec = common::codec;

namespace {

using K = RecordError::Kind;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

RecordError err(K k) { return RecordError{k}; }

// ceil(x / p) * p, saturating.
uint64_t round_up(uint64_t x, uint64_t p) {
  // p must not be zero. With p = 50, 101 gives 150, while 100 is already a multiple and stays 100.
  return saturating::mul<uint64_t>(x / p + (x % p != 0 ? 1 : 0), p);
}

bool in_window(uint32_t expiry, uint64_t height, uint64_t period) {
  // Both ends count: at height 1000 with period 50, expiries 1000 to 1050 pass. The upper bound
  // also stops a signer from making a record that stays valid indefinitely.
  return height <= expiry && expiry <= saturating::add<uint64_t>(height, period);
}

bool node_form_ok(const NodeRecord& r) {
  if (!ecdsa::valid_key(r.node_key)) return false;
  if (r.commission_bps > delegation::kMaxCommissionBps) return false;
  if (r.name.size() > kMaxNodeName) return false;
  // A retirement has no use for terms, so it must leave them zero and empty.
  if (r.action == NodeAction::Retire)
    return delegation::all_zero(r.payout_lock) && r.commission_bps == 0 && r.term_word == 0 && r.name.empty();
  return true;
}

// Covers one list alone. A stake named again in another list of the transaction meets the sequence
// check instead.
bool list_form_ok(const std::vector<DelegationRecord>& list) {
  if (list.empty() || list.size() > kMaxDelegationRecords) return false;
  std::set<OutPoint> seen;
  for (const auto& d : list) {
    if (!seen.insert(d.stake).second) return false;
    // The zero key is a take-back, not a curve point, so it skips the key check.
    if (!delegation::all_zero(d.node_key) && !ecdsa::valid_key(d.node_key)) return false;
  }
  return true;
}

// Writes the registry only once every check has passed, so a refused node record leaves no change
// of its own.
Result<void, RecordError> check_node_record(DelegationRegistry& registry, const NodeRecord& r,
                                            const OutPoint& first_input, const DelegationWeights& weights,
                                            const RecordCheckContext& ctx) {
  const Params& p = ctx.params;
  if (!in_window(r.expiry, ctx.height, p.voting_start_floor)) return fail(err(K::Expired));

  std::optional<ServiceNodeEntry> entry = registry.service_node(r.node_key);
  uint32_t base;
  if (!entry) {
    if (r.action != NodeAction::Register) return fail(err(K::UnknownNode));
    // A key that retired continues its numbering.
    base = registry.tombstone(r.node_key).value_or(0);
  } else {
    if (r.action == NodeAction::Register) return fail(err(K::AlreadyRegistered));
    // A retiring node takes no further Update or Retire, yet a Register still gets
    // AlreadyRegistered for as long as its entry exists.
    if (entry->retiring) return fail(err(K::UnknownNode));
    base = entry->sequence;
  }
  // Must precede the next test: base + 1 would wrap to 0 and let the numbering start over. A key
  // with neither entry nor tombstone starts at 1; a tombstone of 7 requires 8.
  if (base == kU32Max) return fail(err(K::Overflow));
  if (r.sequence != base + 1) return fail(err(K::BadSequence));
  if (!delegation::verify_record_signature(r.node_key, delegation::node_record_hash(r, p.magic, first_input),
                                           r.signature))
    return fail(err(K::BadSignature));

  switch (r.action) {
    case NodeAction::Register:
      if (weights.self_weight(r.node_key) < registry.registry_counter().min_self_stake)
        return fail(err(K::BelowMinimum));
      registry.set_service_node(r.node_key, ServiceNodeEntry::from_register(r));
      break;
    case NodeAction::Update: {
      // The terms in force stay untouched and the new ones wait as pending, replacing any earlier
      // pending Update. The commission is compared with the one in force: at 300 with 500 pending,
      // an Update to 400 is still a raise and its wait is computed afresh.
      ServiceNodeEntry e = *entry;
      e.sequence = r.sequence;
      e.pending_terms = PendingTerms{r.payout_lock, r.term_word, r.name};
      e.pending_commission = PendingCommission{
          r.commission_bps, delegation::commission_height(ctx.height, entry->commission_bps, r.commission_bps,
                                                          p.voting_start_floor, p.unlock_delay_blocks)};
      registry.set_service_node(r.node_key, std::move(e));
      break;
    }
    case NodeAction::Retire: {
      ServiceNodeEntry e = *entry;
      e.sequence = r.sequence;
      // Retiring only marks the entry; it remains in the registry with its terms.
      e.retiring = true;
      registry.set_service_node(r.node_key, std::move(e));
      break;
    }
  }
  return {};
}

Result<void, RecordError> check_delegation(DelegationRegistry& registry, const DelegationRecord& d,
                                           const OutPoint& first_input, const StakeLookup& stakes,
                                           DelegationWeights& weights, const RecordCheckContext& ctx) {
  using Direction = DelegationWeights::Direction;
  const Params& p = ctx.params;
  if (!in_window(d.expiry, ctx.height, p.voting_start_floor)) return fail(err(K::Expired));
  std::optional<StakeInfo> stake = stakes.find_stake(d.stake);
  if (!stake) return fail(err(K::NotAStake));
  // A stake without an entry counts as sequence 0 with no node, so its first record must carry 1.
  const PendingDelegation v = registry.pending_entry(d.stake).value_or(PendingDelegation{});
  if (v.sequence == kU32Max) return fail(err(K::Overflow));
  if (d.sequence != v.sequence + 1) return fail(err(K::BadSequence));
  // The stake's own voting key signs, not the node's.
  if (!delegation::verify_record_signature(
          stake->voting_key, delegation::delegate_record_hash(d, p.magic, first_input), d.signature))
    return fail(err(K::BadSignature));

  // The current node is carried over unchanged; only the requested change and its target are
  // replaced.
  PendingDelegation next{d.sequence, v.current, PendingChange::TakeBack, Key33{}};
  if (!delegation::all_zero(d.node_key)) {
    if (d.node_key == stake->voting_key) return fail(err(K::SelfDelegation));
    std::optional<ServiceNodeEntry> node = registry.service_node(d.node_key);
    if (!node || node->retiring) return fail(err(K::UnknownNode));
    next.change = PendingChange::Delegate;
    next.target = d.node_key;
  }
  // Take out the old pending effect before adding the new one, or a stake that changes its mind
  // would count twice.
  weights.apply_pending(*stake, v, Direction::Remove);
  weights.apply_pending(*stake, next, Direction::Add);
  registry.set_pending(d.stake, next);

  // Runs after the weights are updated because the node's weight must include this stake. A weight
  // equal to the cap passes; on OverCap the registry and weights are already changed.
  if (next.change == PendingChange::Delegate &&
      weights.node_weight(d.node_key) >
          delegation::concentration_cap(ctx.total_stake, registry.registry_counter().node_count))
    return fail(err(K::OverCap));
  return {};
}

}  // namespace

namespace delegation {

Result<std::vector<DecodedRecord>, RecordError> decode_record(const Transaction& tx) {
  std::vector<DecodedRecord> out;
  for (const TxExtension& ext : tx.extensions) {
    if (ext.kind == kNodeRecordExtension) {
      auto rec = codec::decode_all(ext.data, NodeRecord::decode);
      if (!rec) return fail(err(K::Malformed));
      // Tested after decoding, so an undecodable payload reports Malformed even without inputs.
      // The signed hashes need a first input.
      if (tx.inputs.empty()) return fail(err(K::InCoinbase));
      if (!node_form_ok(*rec)) return fail(err(K::Malformed));
      out.emplace_back(std::move(*rec));
    } else if (ext.kind == kDelegationExtension) {
      auto list = codec::decode_all(ext.data, decode_delegation_list);
      if (!list) return fail(err(K::Malformed));
      if (tx.inputs.empty()) return fail(err(K::InCoinbase));
      if (!list_form_ok(*list)) return fail(err(K::Malformed));
      out.emplace_back(std::move(*list));
    }
  }
  return out;
}

Result<void, RecordError> check_tx_records(DelegationRegistry& registry,
                                           const std::vector<DecodedRecord>& records,
                                           const OutPoint& first_input, const StakeLookup& stakes,
                                           DelegationWeights& weights, const RecordCheckContext& ctx) {
  // Comes before the activation test so that transactions without records pass at any height.
  if (records.empty()) return {};
  if (ctx.height < ctx.params.helper_nodes_height) return fail(err(K::NotYetActive));
  for (const DecodedRecord& rec : records) {
    if (const auto* node = std::get_if<NodeRecord>(&rec)) {
      TW_TRY(check_node_record(registry, *node, first_input, weights, ctx));
    } else {
      for (const DelegationRecord& d : std::get<std::vector<DelegationRecord>>(rec))
        TW_TRY(check_delegation(registry, d, first_input, stakes, weights, ctx));
    }
  }
  return {};
}

uint64_t commission_height(uint64_t height, uint16_t old_bps, uint16_t new_bps, uint64_t period,
                           uint64_t unlock_delay_blocks) {
  // Every network has a nonzero period; without one no boundary ever comes.
  if (period == 0) return kU64Max;
  // Period 100, height 250, unlock delay 750: the next boundary is 300, the delay is max(700,
  // 750), and 1050 rounds up to 1100.
  if (new_bps > old_bps) {
    const uint64_t next_boundary =
        saturating::add<uint64_t>(saturating::mul<uint64_t>(height / period, period), period);
    const uint64_t delay = std::max(saturating::mul<uint64_t>(7, period), unlock_delay_blocks);
    return round_up(saturating::add<uint64_t>(next_boundary, delay), period);
  }
  // Also taken when the rate is unchanged. The added 1 keeps the result after the current height:
  // 250 gives 300, and 300 gives 400, not 300.
  return round_up(saturating::add<uint64_t>(height, 1), period);
}

}  // namespace delegation

RecordCheckContext record_context(const Params& params, uint64_t height, const StakeSet& governing) {
  return RecordCheckContext{params, height, vote::total_stake(governing)};
}

namespace delegation {

uint64_t self_stake_floor(uint64_t total_stake) {
  // One coin is 100,000,000 units. The lower bound holds up to a total of 200,000 coins, the upper
  // from 20,000,000 coins.
  return std::clamp<uint64_t>(total_stake / 2000, min_self_stake(), 1'000'000'000'000);
}

uint64_t concentration_cap(uint64_t total_stake, uint32_t node_count) {
  // Doubling a 64-bit total can overflow, hence 128 bits. A node count of 0 is treated as 1. With
  // a total of 1000, 10 nodes give max(50, 200) = 200 and 50 nodes give max(50, 40) = 50; with two
  // nodes or fewer the cap is at least the whole total.
  const uint128_t twice = static_cast<uint128_t>(total_stake) * 2;
  const uint128_t share = twice / std::max<uint32_t>(node_count, 1);
  const uint64_t average = share > kU64Max ? kU64Max : static_cast<uint64_t>(share);
  return std::max(total_stake / 20, average);
}

}  // namespace delegation
}  // namespace tallwick::consensus
