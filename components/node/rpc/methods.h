// The RPC methods, one function each, as the dispatcher's table calls them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "components/consensus/stake/delegation.h"
#include "components/consensus/stake/stake.h"
#include "components/node/rpc/rpc.h"
#include "components/node/services/release_checkpoint.h"
#include "components/node/store/records.h"

namespace tallwick::node::rpc::methods {

using Method = Answer (*)(Connections& node, ParamList params);

// 512-bit chain work as 128 hex digits, most significant first.
std::string work_hex(const uint512_t& work);

// Chain queries: each reads one locked view of the chain.
Answer getblockcount(Connections& node, ParamList params);
Answer getbestblockhash(Connections& node, ParamList params);
Answer getblockhash(Connections& node, ParamList params);
Answer getblock(Connections& node, ParamList params);
Answer getblockfilter(Connections& node, ParamList params);
Answer getblocksummaries(Connections& node, ParamList params);
Answer getblockchaininfo(Connections& node, ParamList params);
// The chain's record of a conflicting final checkpoint, as a warning text.
std::string conflict_warning(const chain::ConflictRecord& record);

// The node's key and its peers.
Answer getnodekey(Connections& node, ParamList params);
Answer getpeerinfo(Connections& node, ParamList params);
Answer addnode(Connections& node, ParamList params);
// This computer's service node, as its rounds recorded it.
Answer getserviceinfo(Connections& node, ParamList params);
// The registry of service nodes with each one's stake totals.
Answer getservicenodes(Connections& node, ParamList params);
// What the stakes give each node: a delegated stake counts for its node and
// for a different pending target, an undelegated one as self stake of a
// registered node with its voting key, and for its pending target. Sums
// saturate.
struct NodeTotals {
  uint64_t self_stake = 0;
  uint64_t claimed = 0;
  uint64_t delegated_stakes = 0;
  uint64_t pending_stakes = 0;
  bool operator==(const NodeTotals&) const = default;
};
std::map<Key33, NodeTotals> node_totals(const consensus::DelegationState& registry,
                                        const std::vector<consensus::StakeEntry>& stakes);

// Coins, funds, the mempool and submitted transactions.
Answer gettxout(Connections& node, ParamList params);
Answer getbalance(Connections& node, ParamList params);
Answer listunspent(Connections& node, ParamList params);
Answer getfundinfo(Connections& node, ParamList params);
Answer getrawmempool(Connections& node, ParamList params);
Answer getmempoolentry(Connections& node, ParamList params);
Answer sendrawtransaction(Connections& node, ParamList params);

// Staking, finality and release checkpoints.
Answer getstakeinfo(Connections& node, ParamList params);
Answer getstakeroot(Connections& node, ParamList params);
Answer choosefinal(Connections& node, ParamList params);
Answer getreleasecheckpoint(Connections& node, ParamList params);
// The checkpoint as lines of the network parameters' source, to paste there.
std::string checkpoint_text(const ReleaseCheckpoint& checkpoint);

// Mining and merged mining: the work server's templates and submissions.
Answer getblocktemplate(Connections& node, ParamList params);
Answer submitblock(Connections& node, ParamList params);
Answer generatetoaddress(Connections& node, ParamList params);
Answer createauxblock(Connections& node, ParamList params);
Answer getauxblock(Connections& node, ParamList params);
Answer submitauxblock(Connections& node, ParamList params);

// Node control.
Answer stop(Connections& node, ParamList params);

}  // namespace tallwick::node::rpc::methods
