/*
 * Stores single-member votes in groups keyed by target epoch, slot and attested data, and turns
 * each group into one aggregate on request. Votes enter through insert and leave through
 * remove_included once a block has them, or through prune by age; total_ must match the members of
 * all groups after each of these. The history per key is kept apart from the votes, so removing a
 * vote leaves it in place. keep_for_template then tests finished aggregates against the chain and
 * does not touch the pool.
 */
#include "components/node/pools/attestation_pool.h"

#include <bit>

#include "base/checked.h"
#include "components/consensus/model/bls.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node {

using consensus::Attestation;
using consensus::AttestationData;

std::optional<uint64_t> single_member(const Bytes& bits) {
  std::optional<uint64_t> found;
  for (std::size_t j = 0; j < bits.size(); ++j) {
    const int n = std::popcount(bits[j]);
    if (n == 0) continue;
    if (n > 1 || found) return std::nullopt;
    // For the bytes 00 04 the bit is found at j = 1 with two zeros below it, giving 8 * 1 + 2 =
    // 10.
    found = 8 * uint64_t{j} + static_cast<uint64_t>(std::countr_zero(bits[j]));
  }
  return found;
}

// The target epoch stands twice: first so that groups sort by it and prune can read it, then again
// in its place among the data's fields, where data_of takes it from.
AttestationPool::GroupKey AttestationPool::group_key(uint32_t slot, const AttestationData& d) {
  return {d.target_epoch, slot, d.slot, d.source_epoch, d.source_id, d.target_epoch, d.target_id};
}

AttestationData AttestationPool::data_of(const GroupKey& k) {
  return AttestationData{std::get<2>(k), std::get<3>(k), std::get<4>(k), std::get<5>(k), std::get<6>(k)};
}

bool AttestationPool::contains(uint32_t slot, const AttestationData& data, uint64_t position) const {
  auto it = groups_.find(group_key(slot, data));
  return it != groups_.end() && it->second.members.contains(position);
}

bool AttestationPool::insert(const Attestation& a, const BlsKey48& key, uint64_t position,
                             uint64_t committee_bits) {
  // Tested before groups_ is indexed, because indexing creates the group: a full pool would
  // otherwise gain an empty one with each refused vote.
  if (total_ >= kMaxVotes) return false;
  Group& g = groups_[group_key(a.committee, a.data)];
  g.committee_bits = committee_bits;
  if (!g.members.emplace(position, Member{key, a.signature}).second) return false;
  ++total_;
  return true;
}

void AttestationPool::remove_included(const BlsKey48& key, const AttestationData& data) {
  // The slot sorts ahead of most data fields, so groups with equal data need not be neighbours and
  // the whole map is walked.
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (data_of(it->first) == data) {
      total_ -= std::erase_if(it->second.members, [&](const auto& m) { return m.second.key == key; });
      if (it->second.members.empty()) {
        it = groups_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void AttestationPool::record_history(const BlsKey48& key, const AttestationData& d) {
  std::set<DataKey>& seen = history_[key];
  seen.emplace(d.slot, d.source_epoch, d.source_id, d.target_epoch, d.target_id);
  // The set sorts by slot first, so what goes is the smallest entry, which can be the one just
  // added.
  if (seen.size() > kHistoryPerKey) seen.erase(seen.begin());
}

void AttestationPool::prune(uint64_t pool_epoch) {
  // The subtraction stops at zero, so at epoch 0 nothing is dropped, where a wrapped value would
  // empty the pool.
  const uint64_t keep_from = saturating::sub<uint64_t>(pool_epoch, 1);
  std::erase_if(groups_, [&](const auto& g) { return std::get<0>(g.first) < keep_from; });
  // Whole groups went without counting their members, so the total is summed again from what is
  // left.
  total_ = 0;
  for (const auto& [k, g] : groups_) total_ += g.members.size();
  const uint64_t history_from = saturating::sub<uint64_t>(pool_epoch, 4);
  for (auto it = history_.begin(); it != history_.end();) {
    std::erase_if(it->second, [&](const DataKey& d) { return std::get<3>(d) < history_from; });
    it = it->second.empty() ? history_.erase(it) : std::next(it);
  }
}

std::vector<PoolAttestation> AttestationPool::aggregate(const MemberFilter& keep) const {
  std::vector<PoolAttestation> out;
  for (const auto& [k, g] : groups_) {
    PoolAttestation p;
    p.attestation.committee = std::get<1>(k);
    p.attestation.data = data_of(k);
    // Rounded up to whole bytes: a committee of 10 bits takes (10 + 7) / 8 = 2 bytes.
    p.attestation.bits.assign((g.committee_bits + 7) / 8, 0);
    std::vector<BlsSig96> signatures;
    for (const auto& [position, m] : g.members) {
      if (!keep(m.key)) continue;
      // A position past the committee is not for this attestation.
      if (position / 8 >= p.attestation.bits.size()) continue;
      p.attestation.bits[position / 8] |= static_cast<uint8_t>(1u << (position % 8));
      // Members come in position order, so the keys line up with the set bits from lowest to
      // highest; keep_for_template compares them one by one on that basis.
      p.keys.push_back(m.key);
      signatures.push_back(m.signature);
    }
    if (signatures.empty()) continue;
    auto sum = consensus::ffg::bls_aggregate(signatures);
    if (!sum) continue;
    p.attestation.signature = *sum;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::pair<Attestation, BlsKey48>> AttestationPool::all_votes() const {
  std::vector<std::pair<Attestation, BlsKey48>> out;
  for (const auto& [k, g] : groups_)
    for (const auto& [position, m] : g.members) {
      Attestation a;
      a.committee = std::get<1>(k);
      a.data = data_of(k);
      a.bits.assign((g.committee_bits + 7) / 8, 0);
      if (position / 8 < a.bits.size()) a.bits[position / 8] = static_cast<uint8_t>(1u << (position % 8));
      a.signature = m.signature;
      out.emplace_back(std::move(a), m.key);
    }
  return out;
}

std::vector<AttestationData> AttestationPool::history_of(const BlsKey48& key) const {
  std::vector<AttestationData> out;
  auto it = history_.find(key);
  if (it == history_.end()) return out;
  for (const auto& [slot, se, sid, te, tid] : it->second) out.push_back({slot, se, sid, te, tid});
  return out;
}

namespace attestation_pool {

std::vector<Attestation> keep_for_template(const std::vector<PoolAttestation>& aggregates,
                                           chain::Chain& chain, std::size_t limit) {
  std::vector<Attestation> out;
  for (const PoolAttestation& p : aggregates) {
    if (out.size() >= limit) break;
    auto members = chain::check_attestation_at_tip(chain, p.attestation);
    // Equal sizes are also what keeps the index into p.keys within range in the loop below.
    if (!members || members->empty() || members->size() != p.keys.size()) continue;
    bool same = true, brings_new = false;
    for (std::size_t k = 0; k < members->size(); ++k) {
      same = same && (*members)[k].key == p.keys[k];
      // One member the tip has not counted is enough to keep the aggregate, even if the others are
      // counted already.
      brings_new = brings_new || !(*members)[k].counted;
    }
    if (same && brings_new) out.push_back(p.attestation);
  }
  return out;
}

}  // namespace attestation_pool
}  // namespace tallwick::node
