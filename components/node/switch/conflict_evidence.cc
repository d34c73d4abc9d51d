// The conflict evidence of a checked plan, from the signers of its blocks.
#include <algorithm>
#include <set>

#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {

// Keeps a record only when every signer key belongs to the tip state's validator set, walking the
// plan's connected blocks in order.
ChainResult<std::vector<AttestationSigners>> gather_conflict_evidence(Chain& chain, const SwitchPlan& plan) {
  const FfgRecordPtr tip = TW_TRY(ffg_record_at(chain, chain.tip(), PendingOverlay{}));
  const std::set<BlsKey48> ours = validator_keys(tip->state);
  std::vector<AttestationSigners> out;
  for (const BlockId& id : plan.connected) {
    // Stops before another block is read once the cap is met.
    if (out.size() >= kMaxConflictEvidence) break;
    for (AttestationSigners& rec : TW_TRY(block_attestation_signers(chain, id, &plan)))
      if (std::all_of(rec.keys.begin(), rec.keys.end(), [&](const BlsKey48& k) { return ours.contains(k); }))
        out.push_back(std::move(rec));
  }
  // One block can add several records after that check and overshoot, hence the trim.
  if (out.size() > kMaxConflictEvidence) out.resize(kMaxConflictEvidence);
  return out;
}

}  // namespace tallwick::node::chain
