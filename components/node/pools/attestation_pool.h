// The finality attestations the node gathered, and the ones a block
// template keeps of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/attestation.h"

namespace tallwick::node {

namespace chain {
class Chain;
}

// An aggregated attestation with its signers' finality keys, in committee order.
struct PoolAttestation {
  consensus::Attestation attestation;
  std::vector<BlsKey48> keys;
  bool operator==(const PoolAttestation&) const = default;
};

class AttestationPool {
 public:
  // Adds an entry unless the same one is held.
  void add(PoolAttestation entry);
  // Drops the entries whose target epoch is below `epoch`.
  void prune_to_epoch(uint64_t epoch);
  const std::vector<PoolAttestation>& entries() const { return entries_; }

 private:
  std::vector<PoolAttestation> entries_;
};

namespace attestation_pool {

// The attestations, in pool order and at most `limit`, that still check at
// the tip with the same signers and bring a vote the tip does not count yet.
// `entries` is compacted in place to the kept ones.
std::vector<consensus::Attestation> keep_for_template(std::vector<PoolAttestation>& entries,
                                                      chain::Chain& chain, std::size_t limit);

}  // namespace attestation_pool
}  // namespace tallwick::node
