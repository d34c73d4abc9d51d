// getblockcount and getbestblockhash: the tip's height and id, read under
// the chain lock. The active chain always holds the genesis block.
#include "components/node/rpc/methods.h"

namespace tallwick::node::rpc::methods {

namespace json = common::json;

Answer getblockcount(Connections& node, ParamList) {
  return json::Value::u64(node.node().chain.with_lock([](chain::Chain& c) { return c.tip_height(); }));
}

Answer getbestblockhash(Connections& node, ParamList) {
  const BlockId tip = node.node().chain.with_lock([](chain::Chain& c) { return c.tip(); });
  return json::Value::string(hex::encode(tip));
}

}  // namespace tallwick::node::rpc::methods
