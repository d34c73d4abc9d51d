// The evidence pool's record of recent finality votes per key, and the
// evidence a new vote makes with one seen before.
#include <algorithm>

#include "components/consensus/stake/attestation_rules.h"
#include "components/node/pools/evidence_pool.h"

namespace tallwick::node {

using consensus::AttestationData;
using consensus::Evidence;
using consensus::EvidenceVote;

namespace {

// A recorded vote and a new one that contradict each other. The votes are held by shared pointer,
// so a pair stays valid whatever happens to the record it came from.
struct ConflictPair {
  bool counted = false;
  uint64_t lower_epoch = 0;
  std::shared_ptr<const EvidenceVote> a, b;
};

// Vote A is always the surrounding vote, as the evidence rules require.
std::optional<ConflictPair> classify_pair(const std::shared_ptr<const EvidenceVote>& r,
                                          const std::shared_ptr<const EvidenceVote>& n, bool finality_on,
                                          uint64_t floor) {
  const AttestationData &rd = r->data, &nd = n->data;
  ConflictPair p;
  if (rd == nd) return std::nullopt;
  // Two different votes for one target epoch conflict whatever else differs. Neither surrounds the
  // other, so only the flag below decides which comes first.
  if (rd.target_epoch == nd.target_epoch) {
    const bool same_ids_differ = rd.slot == nd.slot && rd.source_epoch == nd.source_epoch;
    p.a = same_ids_differ ? n : r;
    p.b = same_ids_differ ? r : n;
  } else if (nd.target_epoch < rd.target_epoch && rd.source_epoch < nd.source_epoch) {
    // Surrounding is strict at both ends: a vote from epoch 3 to 8 surrounds one from 4 to 7, but
    // not one from 3 to 7. The lower target, 7 here, is what the floor is compared with.
    p.a = r;
    p.b = n;
  } else if (rd.target_epoch < nd.target_epoch && nd.source_epoch < rd.source_epoch) {
    p.a = n;
    p.b = r;
  } else {
    return std::nullopt;
  }
  p.lower_epoch = std::min(rd.target_epoch, nd.target_epoch);
  p.counted = finality_on && p.lower_epoch >= floor;
  return p;
}

std::optional<Evidence> first_valid_pair(const std::vector<ConflictPair>& pairs,
                                         const consensus::Params& params) {
  for (const ConflictPair& p : pairs) {
    Evidence e{*p.a, *p.b, {}};
    // Each pair is checked as a list of one, so a pair that fails does not spoil the rest. The
    // caller's sort order decides which valid pair wins.
    if (consensus::ffg::check_evidence_list({}, std::span<const Evidence>(&e, 1), 0, params)) return e;
  }
  return std::nullopt;
}

}  // namespace

// Takes a single vote, compares it with the recorded votes of each of its keys, then records it.
// Returns the evidence that counts now, and whether this very vote is still on record for at least
// one key.
std::pair<std::vector<Evidence>, bool> EvidencePool::process_block(const EvidenceVote& vote,
                                                                   const consensus::Params& params,
                                                                   bool finality_on, uint64_t floor,
                                                                   const ValidatorSet& validators) {
  std::vector<Evidence> candidates;
  if (vote.keys.empty() || vote.keys.size() > params.max_evidence_keys) return {candidates, false};
  // One copy is shared by all the keys, and its address identifies the vote in the last check.
  const auto v = std::make_shared<const EvidenceVote>(vote);
  const uint64_t t = vote.data.target_epoch;
  std::vector<BlsKey48> recorded_under;
  for (const BlsKey48& k : vote.keys) {
    if (slot_burns_counted(burn_, k, finality_on, floor) ||
        slot_burns_counted(reserve_, k, finality_on, floor))
      continue;
    std::vector<ConflictPair> pairs;
    if (auto it = votes_.find(k); it != votes_.end())
      for (const auto& [epoch, r] : it->second)
        if (auto p = classify_pair(r, v, finality_on, floor)) pairs.push_back(std::move(*p));
    // Counted first, then the higher lower target epoch; equal ones keep
    // their target epoch order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const ConflictPair& x, const ConflictPair& y) {
      if (x.counted != y.counted) return x.counted;
      return x.lower_epoch > y.lower_epoch;
    });
    if (auto item = first_valid_pair(pairs, params)) {
      if (finality_on && epoch_floor(*item) >= floor) {
        if (std::none_of(candidates.begin(), candidates.end(), [&](const Evidence& c) { return c == *item; }))
          candidates.push_back(std::move(*item));
        // The vote is not recorded under a key whose evidence is handed back, so evidence can be
        // returned together with a false flag.
        continue;
      }
      // Evidence that does not count yet is set aside for the key, and the vote is still recorded
      // so that later votes can be compared with it.
      put_pending(k, std::move(*item), finality_on, floor, validators, false);
    }
    auto& mine = votes_[k];
    // The first vote per target epoch stays; the counter must grow only when something was
    // inserted.
    if (mine.emplace(t, v).second) {
      ++recorded_;
      recorded_under.push_back(k);
    }
    // The lowest target epochs go first, which may be the vote just added.
    while (mine.size() > kVotesPerKey) {
      mine.erase(mine.begin());
      --recorded_;
    }
  }
  // Over the total limit, the oldest target epoch is dropped for all keys at once. Several keys
  // may lose a vote in one pass, so the total is counted afresh.
  while (recorded_ > kRecordedVotes) {
    uint64_t oldest = UINT64_MAX;
    for (const auto& [k, m] : votes_)
      if (!m.empty()) oldest = std::min(oldest, m.begin()->first);
    recorded_ = 0;
    for (auto it = votes_.begin(); it != votes_.end();) {
      it->second.erase(oldest);
      if (it->second.empty()) {
        it = votes_.erase(it);
        continue;
      }
      recorded_ += it->second.size();
      ++it;
    }
  }
  const bool kept = std::any_of(recorded_under.begin(), recorded_under.end(), [&](const BlsKey48& k) {
    auto it = votes_.find(k);
    if (it == votes_.end()) return false;
    auto e = it->second.find(t);
    // Compares addresses, not contents: an equal vote recorded earlier does not make this one
    // kept.
    return e != it->second.end() && e->second == v;
  });
  return {std::move(candidates), kept};
}

// A vote for a recorded target epoch with different data is not redundant, since that is a
// conflict process_block has to see.
bool EvidencePool::vote_is_redundant(const BlsKey48& key, const AttestationData& data, bool finality_on,
                                     uint64_t floor) const {
  if (slot_burns_counted(burn_, key, finality_on, floor) ||
      slot_burns_counted(reserve_, key, finality_on, floor))
    return true;
  auto it = votes_.find(key);
  if (it == votes_.end()) return false;
  auto e = it->second.find(data.target_epoch);
  return e != it->second.end() && e->second->data == data;
}

}  // namespace tallwick::node
