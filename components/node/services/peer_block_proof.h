// The proof of work of a block from a peer, checked before the block is
// stored and without the chain lock, so that other connections use the
// chain while a RandomX blob is hashed. Only RandomX blocks are checked here,
// native and Monero-merged; the results go to the kept records that storing
// the block replays instead of hashing again.
//
// Thread contract: any peer thread. Takes the chain lock (and the engines'
// under it) for the cheap checks, then the allowance alone, then the engines
// and the kept records without the chain lock.
#pragma once

#include "base/result.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_rule_error.h"
#include "components/node/services/node.h"
#include "components/node/store/pow_contexts.h"

namespace tallwick::node {

// Passes for a block whose proof passed, or that is not checked here.
// A block that would make the node build a cache for a new seed first takes
// `allowance`, the connection's own for an outbound peer and the node's
// inbound one otherwise; an engine error (the allowance used up among them)
// means the block can't be checked now.
Result<void, consensus::BlockRuleError> check_peer_block_proof(Node& node, const consensus::Block& block,
                                                               chain::SeedAllowance& allowance,
                                                               chain::SeedAllowance::Clock::time_point now);

}  // namespace tallwick::node
