// The RPC methods, one function each, as the dispatcher's table calls them.
#pragma once

#include <string>

#include "components/node/rpc/rpc.h"
#include "components/node/store/records.h"

namespace tallwick::node::rpc::methods {

using Method = Answer (*)(Connections& node, ParamList params);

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

// Coins, funds, the mempool and submitted transactions.
Answer gettxout(Connections& node, ParamList params);
Answer getbalance(Connections& node, ParamList params);
Answer listunspent(Connections& node, ParamList params);
Answer getfundinfo(Connections& node, ParamList params);
Answer getrawmempool(Connections& node, ParamList params);
Answer getmempoolentry(Connections& node, ParamList params);
Answer sendrawtransaction(Connections& node, ParamList params);

// Staking.
Answer getstakeinfo(Connections& node, ParamList params);
Answer getstakeroot(Connections& node, ParamList params);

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
