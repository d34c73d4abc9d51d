// A voter period's stake state worked out again from what the client holds:
// the state stored at the previous period's first block, each block's proven
// tail and the stake transactions proven to be in those blocks. The steps are
// the chain's own (the stake, finality, registry and reward rules the full
// node runs block by block), so the summary reached is the one the header of
// the new period's first block commits to when the blocks are as the nodes say.
//
// A pure computation: no file, no network, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "components/consensus/model/tx.h"
#include "components/consensus/stake/delegation_weights.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/light/branch.h"
#include "components/light/headers.h"

namespace tallwick::light {

// A period's stake transactions by height, in block order.
using StakeTxs = std::map<uint64_t, std::vector<consensus::Transaction>>;

struct Derivation {
  enum class Kind : uint8_t {
    Derived,      // the root equals the header's: `state` is the new period's
    RootDiffers,  // every rule held; `summary` is what was reached
    Mismatch,     // the transactions contradict a proven tail: `text`
    RuleBroken,   // a block breaks a rule: `text`
  };
  Kind kind = Kind::RuleBroken;
  PeriodState state;
  consensus::stake_root::StakeRoot summary;
  std::string text;
  // Derived: the per-key weights the record rules read after the period's
  // last block.
  consensus::DelegationWeights weights;
};

// `tails` are the blocks h - P .. h - 1 in height order, `voters` the set
// their votes were drawn from, `view` the branch's ids and draw seeds.
Derivation derive_period(const PeriodState& previous, std::span<const PeriodTail> tails, const StakeTxs& txs,
                         const consensus::StakeSet& voters, uint64_t h, const Hash32& expected_root,
                         const consensus::FfgChainView& view, const Params& params);

}  // namespace tallwick::light
