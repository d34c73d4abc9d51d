/*
 * Builds short regtest chains in memory, wraps them in nodes that don't listen, and calls RPC
 * methods on them with parameters parsed from JSON text. The answers are compared with values read
 * from the same chain under its lock or with fixed text. The error kinds and the JSON writer are
 * tested directly, without a node.
 */
#include "components/node/rpc/rpc.h"

#include <gtest/gtest.h>

#include "components/node/peers/connections_testing.h"
#include "components/node/rpc/json_out.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node::rpc {
namespace {

namespace json = common::json;

// The text must be a JSON array; if it doesn't parse, a failure is recorded and the list is empty.
std::vector<json::Value> list(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? v->items() : std::vector<json::Value>{};
}

// A regtest node with its connection layer, not listening.
std::shared_ptr<Connections> node_of_height(uint64_t height) {
  chain::Chain c = chain::testing::memory_chain();
  // Each block is built on the tip left by the pass before. Height 0 skips the loop and leaves the
  // genesis block as the tip.
  for (uint64_t h = 0; h < height; ++h) {
    const consensus::BlockHeader parent = c.index_entry(c.tip())->header;
    auto r = chain::testing::store_and_extend(c, chain::testing::child_block(parent, h));
    EXPECT_TRUE(r) << r.error().text();
  }
  auto node = Node::create(std::move(c), testing::fixed_key(0x31));
  EXPECT_TRUE(node);
  auto net = Connections::create(*node);
  EXPECT_TRUE(net);
  return *net;
}

Answer run(const std::shared_ptr<Connections>& node, std::string_view method,
           std::string_view params = "[]") {
  auto p = list(params);
  return call(*node, method, p);
}

TEST(RpcDispatch, NamesMatchExactly) {
  auto node = node_of_height(0);
  // Near misses of a real name: other case, spaces around or inside it, one character more or
  // fewer, and nothing at all. None may be trimmed, folded or completed to a match.
  for (const char* name : {"GetBlockCount", "getblockcount ", " getblockcount", "", "getblock count",
                           "getblockcountx", "getblockcoun", "zzz", "aaa"}) {
    auto a = run(node, name);
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error().code(), -32601) << name;
    // The name is quoted back unchanged, so stray spaces show and an empty name leaves two
    // adjacent backquotes.
    EXPECT_EQ(a.error().text(), std::string("unknown method `") + name + "`");
  }
}

TEST(RpcDispatch, ErrorCodesByKind) {
  EXPECT_EQ(RpcError::unknown_method("x").code(), -32601);
  EXPECT_EQ(RpcError::invalid_params("x").code(), -32602);
  EXPECT_EQ(RpcError::failed("x").code(), -1);
  EXPECT_EQ(RpcError::failed("block not found").text(), "block not found");
}

TEST(RpcChain, BlockCountIsTheTipHeight) {
  for (uint64_t height : {0, 1, 7}) {
    auto node = node_of_height(height);
    auto a = run(node, "getblockcount");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(write(*a), std::to_string(height));
  }
}

TEST(RpcChain, ParametersNotReadAreIgnored) {
  auto node = node_of_height(3);
  // Neither method reads parameters, so wrong types, nested values and surplus entries can't make
  // it fail.
  for (const char* params : {"[1, \"x\"]", "[null]", "[{\"a\": [1, 2]}, -5, 1.5]"}) {
    auto a = run(node, "getblockcount", params);
    ASSERT_TRUE(a) << params;
    EXPECT_EQ(write(*a), "3");
    auto b = run(node, "getbestblockhash", params);
    ASSERT_TRUE(b) << params;
  }
}

TEST(RpcChain, BestBlockHashIsTheTipIdInStoredOrder) {
  auto node = node_of_height(4);
  const BlockId tip = node->node().chain.with_lock([](chain::Chain& c) { return c.tip(); });
  const BlockId genesis = node->node().chain.with_lock([](chain::Chain& c) { return c.active().front(); });
  // If the tip were the genesis block, the check below couldn't tell which of the two was
  // returned.
  ASSERT_NE(tip, genesis);
  auto a = run(node, "getbestblockhash");
  ASSERT_TRUE(a);
  EXPECT_EQ(write(*a), "\"" + hex::encode(tip) + "\"");

  auto fresh = node_of_height(0);
  // Chains made by the helper share one genesis block, so the id from the first node is what a
  // node without further blocks must answer.
  EXPECT_EQ(run(fresh, "getbestblockhash")->str(), hex::encode(genesis));
}

TEST(RpcWriter, KeysInAscendingByteOrderAtEveryDepth) {
  json::Value inner = json::Value::object();
  inner.add("z", json::Value::u64(1)).add("a", json::Value::u64(2));
  json::Value item = json::Value::object();
  item.add("y", json::Value::null()).add("b", json::Value::boolean(true));
  json::Value v = json::Value::object();
  // Byte order puts Z (0x5a) before _ (0x5f) before a (0x61), and a key before a longer one it
  // begins, so height precedes height_at_connect.
  v.add("height_at_connect", json::Value::u64(5))
      .add("height", json::Value::u64(4))
      .add("algo", json::Value::u64(0))
      .add("_target", json::Value::string("t"))
      .add("Zed", json::Value::u64(9))
      .add("\xc3\xa9t\xc3\xa9", json::Value::u64(8))  // a byte above 0x7f sorts after ASCII
      .add("nested", std::move(inner))
      .add("list", json::Value::array({std::move(item), json::Value::u64(3)}));
  EXPECT_FALSE(in_key_order(v));
  EXPECT_TRUE(in_key_order(sorted(v)));
  // The writer orders the keys itself although v was never sorted in place. Array elements keep
  // their positions, while the object inside the array has its own keys ordered.
  EXPECT_EQ(write(v),
            "{\"Zed\":9,\"_target\":\"t\",\"algo\":0,\"height\":4,\"height_at_connect\":5,"
            "\"list\":[{\"b\":true,\"y\":null},3],\"nested\":{\"a\":2,\"z\":1},\"\xc3\xa9t\xc3\xa9\":8}");
}

}  // namespace
}  // namespace tallwick::node::rpc
