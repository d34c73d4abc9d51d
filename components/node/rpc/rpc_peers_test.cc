// The RPC methods of the peer layer over real loopback nodes: the node key,
// the peer list of both sides of a connection, addnode's refusals, and stop.
#include <gtest/gtest.h>

#include "components/node/peers/connections_testing.h"
#include "components/node/rpc/json_out.h"
#include "components/node/rpc/rpc.h"

namespace tallwick::node::rpc {
namespace {

namespace json = common::json;
using testing::eventually;
using testing::TestNode;

// Calls the method straight on the node's connection layer, so these tests see the answer as a
// JSON value, with no HTTP or request text between.
Answer run(TestNode& n, std::string_view method, const std::vector<json::Value>& params = {}) {
  return call(*n.net, method, params);
}

std::vector<json::Value> text_param(std::string s) { return {json::Value::string(std::move(s))}; }

// Each pass reads the tip's header again, because the block stored by the pass before has moved
// the tip. The whole growth runs under one hold of the chain lock. An ASSERT in the lambda leaves
// the lambda, not the calling test.
void grow(TestNode& n, uint64_t blocks) {
  n.node->chain.with_lock([&](chain::Chain& c) {
    for (uint64_t h = 0; h < blocks; ++h) {
      const consensus::BlockHeader parent = c.index_entry(c.tip())->header;
      ASSERT_TRUE(chain::testing::store_and_extend(c, chain::testing::child_block(parent, h)));
    }
  });
}

TEST(RpcPeers, NodeKeyIsTheStaticPublicKey) {
  TestNode n = testing::start_node({}, 0x42);
  // getnodekey needs no parameter; the number passed here must not disturb the answer.
  auto a = run(n, "getnodekey", {json::Value::u64(1)});
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->str(), hex::encode(testing::fixed_key(0x42).public_key()));
  EXPECT_EQ(a->str().size(), 64u);
}

TEST(RpcPeers, AddnodeThenBothSidesListTheOther) {
  TestNode a = testing::start_node({}, 0x11);
  TestNode b = testing::start_node({}, 0x22);
  // Only a grows, and before the connection is made, so the two sides must report different values
  // of height_at_connect: 3 for a, 0 for b.
  grow(a, 3);
  ASSERT_EQ(write(*run(a, "getpeerinfo")), "[]");

  auto added = run(b, "addnode", text_param(a.addr.to_string()));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(write(*added), "null");
  // Each side keeps its own count, so both are awaited before element 0 of either snapshot is
  // read.
  ASSERT_TRUE(eventually([&] { return a.peer_count() == 1 && b.peer_count() == 1; }));

  const std::string a_key = run(a, "getnodekey")->str(), b_key = run(b, "getnodekey")->str();
  // A dialler shows a key of its own for each connection, not its node key.
  const PeerInfo seen_by_a = a.net->peer_snapshot()[0];
  const std::string dialler_key = hex::encode(seen_by_a.static_key);
  EXPECT_NE(dialler_key, b_key);
  // The whole text is compared, which also pins the key order and that numbers stand without
  // quotes. The address and id come from the snapshot because they aren't known before the
  // connection exists.
  EXPECT_EQ(write(*run(a, "getpeerinfo")),
            "[{\"address\":\"" + seen_by_a.addr.to_string() +
                "\",\"chat\":false,\"client\":false,\"height_at_connect\":0,\"id\":" +
                std::to_string(seen_by_a.id) + ",\"inbound\":true,\"key\":\"" + dialler_key +
                "\",\"protocol\":31}]");
  // Seen from the dialling side the address is the one that was dialled, and the key is a's node
  // key, the same that getnodekey gives.
  const PeerInfo seen_by_b = b.net->peer_snapshot()[0];
  EXPECT_EQ(write(*run(b, "getpeerinfo")),
            "[{\"address\":\"" + a.addr.to_string() +
                "\",\"chat\":false,\"client\":false,\"height_at_connect\":3,\"id\":" +
                std::to_string(seen_by_b.id) + ",\"inbound\":false,\"key\":\"" + a_key +
                "\",\"protocol\":31}]");
}

TEST(RpcPeers, PeerListShowsAClientsRoleAndProtocol) {
  TestNode n = testing::start_node();
  testing::RawPeer relay = testing::RawPeer::dial(n.addr, testing::RawPeer::from(3));
  // The hello carries 29 in one place and 30 in its nonce; the list below must show 30. The 12
  // comes back as height_at_connect.
  ASSERT_TRUE(testing::register_peer(
      n, relay,
      testing::hello(29, wire::hello_nonce(9, 30), wire::hello_role(wire::PeerRole::RelayClient), 12)));
  auto list = run(n, "getpeerinfo");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items().size(), 1u);
  const json::Value& p = list->items()[0];
  // For an inbound peer the address listed is the remote end, which is the relay socket's local
  // address.
  EXPECT_EQ(p.find("address")->str(), relay.socket->local_address()->to_string());
  EXPECT_TRUE(p.find("chat")->bool_value());
  EXPECT_TRUE(p.find("client")->bool_value());
  EXPECT_TRUE(p.find("inbound")->bool_value());
  EXPECT_EQ(p.find("height_at_connect")->str(), "12");
  EXPECT_EQ(p.find("protocol")->str(), "30");
  EXPECT_EQ(p.find("key")->str(), hex::encode(testing::fixed_key(0x99).public_key()));
}

TEST(RpcPeers, AddnodeRefusals) {
  TestNode n = testing::start_node();
  TestNode banned = testing::start_node({}, 0x23);
  n.net->ban(BanKey::exact(banned.addr), kBanSecs);
  // A port nothing listens on: the listener of a node that has stopped.
  wire::SocketAddr closed;
  {
    TestNode gone = testing::start_node({}, 0x24);
    closed = gone.addr;
  }
  const std::string example = "peer address must look like 127.0.0.1:39333";
  // Code -32602 goes with a parameter that isn't a string or doesn't parse as an address and port:
  // 65536 is one above the largest port, ::1 lacks its brackets, [::1] lacks a port, and a leading
  // space isn't trimmed. Code -1 goes with a well-formed address that is banned or refuses the
  // connection.
  struct Case {
    std::vector<json::Value> params;
    int32_t code;
    std::string text;
  } cases[] = {
      {{}, -32602, "parameter 0 (peer address) must be a string"},
      {{json::Value::u64(39333)}, -32602, "parameter 0 (peer address) must be a string"},
      {text_param("localhost:39333"), -32602, example},
      {text_param("127.0.0.1"), -32602, example},
      {text_param("127.0.0.1:65536"), -32602, example},
      {text_param("::1:39333"), -32602, example},
      {text_param("[::1]"), -32602, example},
      {text_param(" 127.0.0.1:39333"), -32602, example},
      {text_param(banned.addr.to_string()), -1, "that peer is banned"},
      {text_param(closed.to_string()), -1, IoError::from_errno(ECONNREFUSED).text()},
  };
  for (const auto& c : cases) {
    auto a = run(n, "addnode", c.params);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().code(), c.code) << c.text;
    EXPECT_EQ(a.error().text(), c.text);
  }
  EXPECT_EQ(n.peer_count(), 0u);
}

TEST(RpcControl, StopAnswersAtOnceAndEndsEveryConnection) {
  {
    // With no peers there is no connection to end, and stop must still answer and set the flag.
    TestNode alone = testing::start_node();
    auto a = run(alone, "stop");
    ASSERT_TRUE(a);
    EXPECT_EQ(write(*a), "\"Tallwick node stopping\"");
    EXPECT_TRUE(alone.node->shutting_down());
  }
  TestNode a = testing::start_node({}, 0x11);
  TestNode b = testing::start_node({}, 0x22);
  TestNode c = testing::start_node({}, 0x33);
  ASSERT_TRUE(run(b, "addnode", text_param(a.addr.to_string())));
  ASSERT_TRUE(run(c, "addnode", text_param(a.addr.to_string())));
  // All connections must be registered before the stop, or the later wait for zero could pass
  // without any having ended.
  ASSERT_TRUE(eventually([&] { return a.peer_count() == 2 && b.peer_count() == 1 && c.peer_count() == 1; }));
  auto stopped = run(a, "stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->str(), "Tallwick node stopping");
  // The flag is checked without waiting, as it must be set by the time stop answers; the ends of
  // the connections are awaited instead.
  EXPECT_TRUE(a.node->shutting_down());
  // The peers see their connections end; the stopped node registers no one.
  EXPECT_TRUE(eventually([&] { return b.peer_count() == 0 && c.peer_count() == 0 && a.peer_count() == 0; }));
  (void)run(b, "addnode", text_param(a.addr.to_string()));
  // The answer to the addnode above is dropped, so the check rests on a's count, which must stay
  // at 0 for the full 300 ms.
  EXPECT_FALSE(eventually([&] { return a.peer_count() > 0; }, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace tallwick::node::rpc
