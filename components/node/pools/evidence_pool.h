// The node's slashing evidence: the pool of candidates indexed by the keys
// that signed both votes, the batch check against the tip, and the choice
// for a block template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/sync.h"
#include "components/consensus/model/attestation.h"
#include "components/node/store/block_error.h"

namespace tallwick::node {

namespace chain {
class Chain;
}

// The smaller target epoch of the two votes.
uint64_t epoch_floor(const consensus::Evidence& e);
// Keys that both votes name, in the order of the first vote.
std::vector<BlsKey48> double_signing_keys(const consensus::Evidence& e);

class EvidencePool {
 public:
  using KeyFilter = std::function<bool(const BlsKey48&)>;

  // Indexes the item under each of its double-signing keys; false when it
  // names none or is held already.
  bool add(const consensus::Evidence& e);
  // Up to `maximum` items, from the highest key down: none when finality is
  // off; an item below the epoch bound, under a refused key, or already
  // taken is passed over.
  std::vector<consensus::Evidence> select(const KeyFilter& filter, bool finality_on, uint64_t epoch_bound,
                                          std::size_t maximum) const;
  // Takes the rejected candidates out of the candidate index and records
  // them against the tip they failed on.
  void drop_rejected(const consensus::BlockId& tip, const std::vector<consensus::Evidence>& rejected);
  std::size_t size() const;
  const std::map<consensus::BlockId, std::vector<consensus::Evidence>>& rejected() const { return rejected_; }

 private:
  std::map<BlsKey48, std::vector<consensus::Evidence>> candidates_;
  std::map<consensus::BlockId, std::vector<consensus::Evidence>> rejected_;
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
// tip of the locked `chain`; rejected ones leave the pool. The pool's lock is
// taken twice, never across the check. Every failure gives an empty list.
inline constexpr std::size_t kTemplateEvidenceCandidates = 16;
std::vector<consensus::Evidence> evidence_for_template(Guarded<EvidencePool>& pool, chain::Chain& chain);

}  // namespace tallwick::node
