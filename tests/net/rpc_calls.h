// The RPC answers of a test node process read as the net tests need them,
// and the hand-over of a block to a node.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "components/node/peers/connections_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }
inline std::string text(const json::Value& v) { return json::as_string(v).value(); }
inline std::string field(const json::Value& o, const char* key) { return text(*o.find(key)); }
inline uint64_t number(const json::Value& v) { return json::as_u64(v).value(); }

inline uint64_t height_of(NodeProcess& p) { return number(p.result("getblockcount")); }

inline std::string block_hex(NodeProcess& p, uint64_t height) {
  const std::string id = text(p.result("getblockhash", "[" + std::to_string(height) + "]"));
  return field(p.result("getblock", "[" + quoted(id) + "]"), "hex");
}

// Submits a block; one the relay brought first counts as taken.
inline bool submitted(NodeProcess& to, const std::string& block_hex) {
  auto a = to.call("submitblock", "[" + quoted(block_hex) + "]");
  if (!a) return false;
  const json::Value* e = a->find("error");
  return !e || field(*e, "message") == "block was already submitted";
}

// Whether `to` comes to hold `from`'s tip by itself, through the relays
// and header sync (bounded).
inline bool reaches(NodeProcess& from, NodeProcess& to) {
  const std::string tip = text(from.result("getbestblockhash"));
  return node::testing::eventually([&] { return text(to.result("getbestblockhash")) == tip; },
                                   std::chrono::seconds(30));
}

}  // namespace tallwick::net_test
