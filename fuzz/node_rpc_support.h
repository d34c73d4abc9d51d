// The node the RPC fuzz targets call: the regtest branch with stakes, a
// cancelled block, final checkpoints, a registered service node and a
// delegation, plus one merged-mining work item served on its tip. Built once
// per process; the checks every RPC answer must pass.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "components/common/address.h"
#include "components/node/rpc/rpc.h"
#include "components/node/switch/regtest_chain_testing.h"
#include "fuzz/fuzz_support.h"

namespace tallwick::fuzz {

struct RpcNode {
  std::shared_ptr<node::Connections> node;
  std::string payout;    // an address of the node's network
  std::string aux_hash;  // the work item's hash as createauxblock answered it
};

inline RpcNode& rpc_node() {
  static RpcNode* n = [] {
    ByteArray<32> k;
    k.fill(0x43);
    auto node = node::Node::create(node::chain::testing::chain_through(node::chain::testing::kMainTip),
                                   transport::StaticKey::from_secret(platform::noise::Secret32(k)));
    if (!node) std::abort();
    auto net = node::Connections::create(*node);
    if (!net) std::abort();
    Hash32 lock{};
    lock.fill(0x21);
    std::string addr =
        common::address::encode(node::chain::testing::regtest_params().address_prefix, lock).value();
    const std::vector<common::json::Value> aux = {common::json::Value::string(addr)};
    auto w = node::rpc::call(**net, "createauxblock", aux);
    if (!w || !w->find("hash")) std::abort();
    return new RpcNode{*net, std::move(addr), w->find("hash")->str()};
  }();
  return *n;
}

// Whether every object, at any depth, has its keys in strictly ascending order.
inline bool keys_ascending(const common::json::Value& v) {
  using Type = common::json::Value::Type;
  if (v.type() == Type::Array)
    for (const auto& item : v.items())
      if (!keys_ascending(item)) return false;
  if (v.type() == Type::Object) {
    const auto& m = v.members();
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i > 0 && !(m[i - 1].first < m[i].first)) return false;
      if (!keys_ascending(m[i].second)) return false;
    }
  }
  return true;
}

// Calls that would leave the process: addnode dials whatever the input
// names, stop ends the node, and a long generation only grows the chain.
inline bool left_out(const std::string& method, node::rpc::ParamList params) {
  if (method == "addnode" || method == "stop") return true;
  if (method != "generatetoaddress" || params.empty()) return false;
  auto n = common::json::as_u64(params[0]);
  return n && *n > 2;
}

// An answer is a value with its keys in order, or an error with one of the
// three codes and a text.
inline void check_answer(const node::rpc::Answer& answer) {
  if (answer) {
    check(keys_ascending(*answer));
    return;
  }
  const int32_t code = answer.error().code();
  check(code == -32601 || code == -32602 || code == -1);
  check(!answer.error().text().empty());
}

}  // namespace tallwick::fuzz
