// The node's slashing evidence: per finality key the item worth carrying, in
// a burn tier (verified to burn at the tip), a reserve tier (burned but did
// not fit, unverified, or waiting for a re-check) and a pending tier (may
// burn later); the record of recent votes per key that turns a conflicting
// vote into evidence; the checks against the tip and the choice for a block
// template.
//
// Every member of EvidencePool runs with the pool's lock held by the caller
// and neither blocks nor does input or output. Items are shared between
// slots and never changed once shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/params.h"
#include "components/node/store/block_error.h"
#include "components/node/store/ffg_store.h"

namespace tallwick::node {

namespace chain {
class Chain;
}

using EvidencePtr = std::shared_ptr<const consensus::Evidence>;
using ValidatorSet = chain::KeySetPtr;

// The smaller target epoch of the two votes.
uint64_t epoch_floor(const consensus::Evidence& e);
// Keys that both votes name, in the order of the first vote.
std::vector<BlsKey48> double_signing_keys(const consensus::Evidence& e);

// The tip's view of one item, computed before the pool is locked.
struct EvidenceVerdict {
  enum class Kind : uint8_t { Burns, NoBurnNow, NotValidators, NoFinalityView };
  Kind kind = Kind::NoBurnNow;
  std::map<BlsKey48, uint64_t> burns;  // Burns: what the item burns per key
};

struct BurnSlot {
  std::optional<std::pair<consensus::BlockId, uint64_t>> recheck_mark;  // (tip, generation) last picked
  std::optional<uint64_t> picked_generation;
  EvidencePtr evidence;
  uint64_t amount = 0;  // 0: not verified at the current tip
  uint64_t epoch = 0;   // the item's lower target epoch
  bool second_chance = false;
};

class EvidencePool {
 public:
  static constexpr std::size_t kBurnCapacity = 4'096;
  static constexpr std::size_t kReserveCapacity = 4'096;
  static constexpr std::size_t kPendingCapacity = 64;
  static constexpr std::size_t kVotesPerKey = 16;
  static constexpr uint64_t kRecordedVotes = 100'000;
  static constexpr std::size_t kRecheckPerRefresh = 16;

  using KeyFilter = std::function<bool(const BlsKey48&)>;

  // Admission of an item with its verdict; true when the burn or the
  // reserve tier took it for at least one key.
  bool check_evidence(consensus::Evidence item, const EvidenceVerdict& verdict, bool finality_on,
                      uint64_t floor, const ValidatorSet& validators);
  void put_pending(const BlsKey48& key, consensus::Evidence item, bool finality_on, uint64_t floor,
                   const ValidatorSet& validators, bool hold_back);
  bool offer_reserve(const BlsKey48& key, BurnSlot slot, bool replace_equal);
  // Writes back a slot just taken out, with amount 0; no capacity check.
  void put_burn_slot(const BlsKey48& key, BurnSlot slot);
  // The upkeep after a new tip: demotes what no longer counts, promotes
  // pending items that now do, and hands back at most 16 items to verify.
  std::vector<consensus::Evidence> refresh(const consensus::BlockId& tip_id, bool finality_on, uint64_t floor,
                                           const ValidatorSet& validators, bool clear_held_back);
  // The offending keys whose burn slot holds an item equal to this one.
  std::vector<BlsKey48> keys_holding(const consensus::Evidence& item) const;
  // Up to `limit` burning items, best first; none while finality is off.
  std::vector<consensus::Evidence> select_burning(const KeyFilter& keep, bool finality_on, uint64_t floor,
                                                  std::size_t limit) const;
  // Every offending key has a counted burning slot in the burn or reserve tier.
  bool covers_all_keys(const consensus::Evidence& item, uint64_t floor) const;
  // Items a template could not carry sink to amount 0 until a re-check.
  void demote_refused(const consensus::BlockId& tip_id, const std::vector<consensus::Evidence>& refused);

  // The vote record. Returns the counted evidence the vote makes with votes
  // seen before, and whether the vote is in the record when the call ends.
  std::pair<std::vector<consensus::Evidence>, bool> process_block(const consensus::EvidenceVote& vote,
                                                                  const consensus::Params& params,
                                                                  bool finality_on, uint64_t floor,
                                                                  const ValidatorSet& validators);
  // A finality vote by the key adds nothing to the pool.
  bool vote_is_redundant(const BlsKey48& key, const consensus::AttestationData& data, bool finality_on,
                         uint64_t floor) const;

  std::size_t burn_size() const { return burn_.size(); }
  std::size_t reserve_size() const { return reserve_.size(); }
  std::size_t pending_size() const { return pending_.size(); }
  uint64_t recorded_votes() const { return recorded_; }
  const std::map<BlsKey48, BurnSlot>& burn_tier() const { return burn_; }
  const std::map<BlsKey48, BurnSlot>& reserve_tier() const { return reserve_; }
  const std::map<BlsKey48, consensus::Evidence>& pending_tier() const { return pending_; }
  bool held_back(const BlsKey48& key) const { return held_back_.contains(key); }
  uint64_t generation() const { return generation_; }
  std::size_t votes_of(const BlsKey48& key) const;

 private:
  using Rank = std::tuple<uint64_t, uint64_t, BlsKey48>;  // amount, epoch, key
  using VoteRef = std::shared_ptr<const consensus::EvidenceVote>;

  void erase_slot(std::map<BlsKey48, BurnSlot>& tier, std::set<Rank>& index, const BlsKey48& key);
  bool slot_burns_counted(const std::map<BlsKey48, BurnSlot>& tier, const BlsKey48& key, bool finality_on,
                          uint64_t floor) const;

  std::map<BlsKey48, std::map<uint64_t, VoteRef>> votes_;
  uint64_t recorded_ = 0;
  std::map<BlsKey48, BurnSlot> burn_;
  std::set<Rank> burn_index_;
  std::map<BlsKey48, BurnSlot> reserve_;
  std::set<Rank> reserve_index_;
  std::map<BlsKey48, consensus::Evidence> pending_;
  std::set<BlsKey48> held_back_;
  uint64_t generation_ = 0;
};

namespace chain {

struct EvidenceBatch {
  std::vector<consensus::Evidence> accepted;
  std::vector<consensus::Evidence> rejected;
};

// Applies the candidates one after another to the tip's finality state as a
// block would, stopping once the block's evidence limit is accepted.
ChainResult<EvidenceBatch> check_evidence_batch(Chain& chain,
                                                const std::vector<consensus::Evidence>& candidates);

}  // namespace chain

// The candidates a template carries: chosen from the pool and checked at the
// tip of the locked `chain`; refused ones sink in the pool. The pool's lock
// is taken twice, never across the check. Every failure gives an empty list.
inline constexpr std::size_t kTemplateEvidenceCandidates = 16;
std::vector<consensus::Evidence> evidence_for_template(Guarded<EvidencePool>& pool, chain::Chain& chain);

}  // namespace tallwick::node
