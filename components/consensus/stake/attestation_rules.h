// The structural checks a block's finality lists pass before any signature
// is looked at: order, repetition, conflict and the signature budget.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/consensus/model/params.h"

namespace tallwick::consensus {

struct Block;

namespace ffg {

// Orders attestations by (target_epoch, committee, slot, source_epoch,
// source_id, target_id); negative, zero or positive.
int compare_attestation_keys(const Attestation& a, const Attestation& b);

// Two votes are slashable together: a double vote or `first` surrounding `second`.
bool votes_conflict(const AttestationData& first, const AttestationData& second);

// Counts, the signature budget, order, repetition, conflict and key naming of
// a block's finality lists. `extra_signatures` counts the block's other
// signatures (one per stake deposit). The failure is a static reason text.
Result<void, const char*> check_evidence_list(std::span<const Attestation> attestations,
                                              std::span<const Evidence> evidence, uint64_t extra_signatures,
                                              const Params& params);

// The same check over a block, with one extra signature per stake output;
// a failure is BadFinalityData with the reason.
Result<void, BlockRuleError> check_block_evidence(const Block& block, const Params& params);

}  // namespace ffg
}  // namespace tallwick::consensus
