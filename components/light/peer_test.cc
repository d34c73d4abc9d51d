/*
 * Exercises the light client's connection against a scripted fake node, from dialling through
 * requests to closing. Tests that need an answer install a handler in the node's script. It
 * inspects each message the client sends, replies through the connection it is given, and returns
 * whether it took the message. Replies leave together in a fixed order, so the order itself is
 * what several tests check. The last test needs no node and checks the reader's keep-or-drop rule
 * as a plain function.
 */
#include "components/light/peer.h"

#include <gtest/gtest.h>

#include "components/light/fake_node_testing.h"
#include "components/light/headers_testing.h"

namespace tallwick::light {
namespace {

namespace msg = wire::msg;
using testing::FakeConn;
using testing::FakeNode;
using testing::regtest;

// Always the regtest magic, whatever network the node under test runs on; the failed-handshake
// test relies on this.
uint32_t magic() { return wire::magic_from_bytes(regtest().magic); }

// Dials with nonce 1 and role 0, the role that follows the chain.
LightResult<std::shared_ptr<LightPeer>> dial(const FakeNode& n) {
  return peer::connect(n.addr(), magic(), 1, 0);
}

// How a node's version exchange is met.
TEST(LightPeerConnect, VersionExchangeOutcomes) {
  struct Case {
    const char* name;
    FakeNode::Script script;
    // Empty means the connection must succeed; otherwise it is the kind of error expected.
    std::optional<LightError::Kind> kind;
    std::string text_after_address;
  };
  FakeNode::Script v28, v32, marked31, skipped, no_ack;
  v28.hello_version = 28;
  v28.hello_protocol = 0;
  // Base 29 with a mark of 30 or more states the mark's protocol, so this node counts as 32, above
  // the accepted 29 to 31, while the next one counts as 31 and is accepted.
  v32.hello_version = 29;
  v32.hello_protocol = 32;
  marked31.hello_version = 29;
  marked31.hello_protocol = 31;
  // A pong arrives where the version message is due.
  skipped.first_message = wire::Message(msg::Pong{5});
  const Case cases[] = {
      {"protocol 28", v28, LightError::Kind::Network, " speaks protocol 28, this wallet 31"},
      {"protocol 32", v32, LightError::Kind::Network, " speaks protocol 32, this wallet 31"},
      {"marked 31", marked31, std::nullopt, ""},
      {"skipped handshake", skipped, LightError::Kind::Invalid, " skipped the handshake"},
  };
  for (const Case& c : cases) {
    FakeNode node(regtest(), testing::chain(0), c.script);
    auto p = dial(node);
    if (!c.kind) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().text();
      EXPECT_EQ((*p)->protocol(), 31u);
      EXPECT_EQ((*p)->peer_key(), node.key().public_key());
      continue;
    }
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().kind, *c.kind) << c.name;
    // Invalid errors carry a fixed prefix before the address; Network errors start with the
    // address itself.
    const std::string want = (c.kind == LightError::Kind::Invalid ? "a node sent invalid data: " : "") +
                             node.addr().to_string() + c.text_after_address;
    EXPECT_EQ(p.error().text(), want) << c.name;
  }
}

TEST(LightPeerConnect, AnotherNetworkFailsTheHandshake) {
  const auto& testnet = consensus::Params::for_network(consensus::Network::Testnet);
  // The node runs on testnet while dial uses the regtest magic, so the two sides disagree before
  // any version message.
  FakeNode node(testnet, {testing::genesis_entry(testnet)});
  auto p = dial(node);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(),
            node.addr().to_string() + ": the encrypted handshake failed (another network, version or key)");
}

TEST(LightPeerConnect, NothingListeningIsANetworkError) {
  wire::SocketAddr a;
  {
    // The inner scope destroys the node before the dial, leaving an address that was in use a
    // moment ago.
    FakeNode gone(regtest(), testing::chain(0));
    a = gone.addr();
  }
  auto p = peer::connect(a, magic(), 1, 0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, LightError::Kind::Network);
  // rfind with position 0 is a prefix test; the detail after the address is left unchecked.
  EXPECT_EQ(p.error().text().rfind(a.to_string() + ": ", 0), 0u);
}

// A script that answers a request kind with what `answer` makes.
FakeNode::Script answering(std::function<bool(FakeConn&, const wire::Message&)> f) {
  FakeNode::Script s;
  s.on_message = std::move(f);
  return s;
}

msg::Tail tail_for(const Hash32& id) {
  msg::Tail t;
  t.block_id = id;
  return t;
}

TEST(LightPeerRequests, AnswersSentInOneWriteAreAllTaken) {
  const Hash32 id{3};
  // The two answers and the pong leave in one write once the ping arrives.
  FakeNode node2(regtest(), testing::chain(0), answering([&](FakeConn& c, const wire::Message& m) {
                   const auto* ping = m.get<msg::Ping>();
                   // The tail request is taken without a reply, which holds the answers back until
                   // the ping.
                   if (!ping) return m.get<msg::GetTail>() != nullptr;
                   c.send_together({tail_for(id), tail_for(id), msg::Pong{ping->nonce}});
                   return true;
                 }));
  auto p = dial(node2);
  ASSERT_TRUE(p) << p.error().text();
  (*p)->set_request_timeout_for_testing(std::chrono::seconds(5));
  auto got = (*p)->request_tails(msg::GetTail{id}, 99);
  ASSERT_TRUE(got) << got.error().text();
  // Both tails carry the same block id, so a count of 2 also shows that duplicates are kept and
  // that the pong is not part of the result.
  EXPECT_EQ(got->size(), 2u);
}

TEST(LightPeerRequests, APongBeforeTheDataEndsWithNothing) {
  FakeNode node(regtest(), testing::chain(0), answering([&](FakeConn& c, const wire::Message& m) {
                  const auto* ping = m.get<msg::Ping>();
                  if (!ping) return m.get<msg::IdQuery>() != nullptr;
                  // The pong with the request's nonce, 7, ends the collection, so the transaction
                  // behind it comes too late. The result is an empty success, not an error.
                  c.send_together({msg::Pong{ping->nonce}, msg::Tx{consensus::Transaction{}}});
                  return true;
                }));
  auto p = dial(node);
  ASSERT_TRUE(p);
  auto got = (*p)->request_transactions(msg::IdQuery{{Hash32{1}}}, 7);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
}

TEST(LightPeerRequests, LateAnswersAndOtherPongsAreDropped) {
  consensus::Block wanted, other;
  wanted.header.time = 1;
  other.header.time = 2;
  // The two blocks differ only in header time, which is enough to give them different ids.
  const BlockId id = consensus::block::block_id(wanted.header, wanted.proof);
  FakeNode node(regtest(), testing::chain(0), answering([&](FakeConn& c, const wire::Message& m) {
                  if (!m.get<msg::GetData>()) return false;
                  // Neither the block with time 2 nor the unrelated pong may end the wait; taking
                  // the first block to arrive would return the wrong one.
                  c.send_together({msg::Block{other}, msg::Pong{1}, msg::Block{wanted}});
                  return true;
                }));
  auto p = dial(node);
  ASSERT_TRUE(p);
  auto got = (*p)->request_block(id);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->header.time, 1u);
}

TEST(LightPeerRequests, PingsAreAnsweredAndAnnouncementsRaiseTheFlag) {
  // Declared before the node because the handler holds a reference to it, and atomic because the
  // handler runs while the test body is blocked in a request.
  std::atomic<int> pongs{0};
  FakeNode node(regtest(), testing::chain(0), answering([&](FakeConn& c, const wire::Message& m) {
                  if (m.get<msg::Pong>()) {
                    ++pongs;
                    return true;
                  }
                  if (m.get<msg::GetIdList>()) {
                    // The id list goes last, so the reader has already met the ping and the
                    // inventory when the request returns, and the flag can be checked without
                    // waiting.
                    c.send_together({msg::Ping{4}, msg::TxInventory{{Hash32{1}}}, msg::IdList{{Hash32{2}}}});
                    return true;
                  }
                  return false;
                }));
  auto p = dial(node);
  ASSERT_TRUE(p);
  auto ids = (*p)->request_pending_ids();
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, std::vector<Hash32>(1, Hash32{2}));
  EXPECT_TRUE((*p)->take_announced());
  EXPECT_FALSE((*p)->announced());
  // The pong travels back on the same connection; a second request orders it.
  (void)(*p)->request_pending_ids();
  // At least one, not exactly one: the second request draws another ping, whose pong may or may
  // not have been counted yet.
  EXPECT_GE(pongs.load(), 1);
}

TEST(LightPeerRequests, ANodeThatNeverAnswersTimesOutAfterFifteenSeconds) {
  // The handler takes the header request and sends nothing. The timeout is left at its default, so
  // this test really waits the 15 seconds.
  FakeNode node(regtest(), testing::chain(0),
                answering([](FakeConn&, const wire::Message& m) { return m.get<msg::GetHeaderProofs>(); }));
  auto p = dial(node);
  ASSERT_TRUE(p);
  auto got = (*p)->request_headers(msg::GetHeaderProofs{{Hash32{}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), node.addr().to_string() + " did not answer in time");
}

TEST(LightPeerRequests, AClosedConnectionFailsAsDisconnected) {
  FakeNode node(regtest(), testing::chain(0));
  auto p = dial(node);
  ASSERT_TRUE(p);
  (*p)->close();
  auto got = (*p)->request_pending_ids();
  ASSERT_FALSE(got);
  const std::string t = got.error().text();
  // Either text is accepted, since the request may fail as disconnected or with an error detail
  // after the address.
  EXPECT_TRUE(t == node.addr().to_string() + " disconnected" ||
              t.rfind(node.addr().to_string() + ": ", 0) == 0)
      << t;
  EXPECT_TRUE((*p)->closed());
}

TEST(LightPeerReader, OnlyAwaitedKindsAreKept) {
  struct Case {
    uint8_t kind;
    bool busy, transactions, kept;
  };
  // Kind 7 depends on the transactions flag alone: busy without it drops the message. Kinds 3 and
  // 1 are dropped even with both flags set, and kind 12 is kept only while a request is busy.
  const Case cases[] = {{12, true, false, true}, {12, false, false, false}, {7, true, false, false},
                        {7, false, true, true},  {43, true, false, true},   {3, true, true, false},
                        {1, true, true, false}};
  for (const Case& c : cases)
    EXPECT_EQ(peer::forwarded(c.kind, c.busy, c.transactions), c.kept) << int(c.kind);
}

}  // namespace
}  // namespace tallwick::light
