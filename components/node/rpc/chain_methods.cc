// getblockcount and getbestblockhash: the tip's height and id, read under
// the chain lock. The active chain always holds the genesis block.
#include "components/node/rpc/methods.h"

namespace tallwick::node::rpc::methods {

namespace json = common::json;

Answer getblockcount(const std::shared_ptr<Node>& node, ParamList) {
  return json::Value::u64(node->chain.with_lock([](chain::Chain& c) { return c.tip_height(); }));
}

Answer getbestblockhash(const std::shared_ptr<Node>& node, ParamList) {
  const BlockId tip = node->chain.with_lock([](chain::Chain& c) { return c.tip(); });
  return json::Value::string(hex::encode(tip));
}

}  // namespace tallwick::node::rpc::methods
