// The message loop against peers the test plays over loopback: what it
// answers, what it asks for, what ends a connection and what a peer's
// misbehaviour costs it, with the token buckets held still.
#include "components/node/peers/message_loop.h"

#include <gtest/gtest.h>

#include "components/common/clock.h"
#include "components/consensus/pow/pow.h"
#include "components/node/peers/connections_testing.h"
#include "components/node/peers/served_kinds.h"
#include "components/node/services/merged_block_testing.h"
#include "components/node/services/tip_services.h"
#include "components/node/templates/template_testing.h"

namespace tallwick::node {
namespace {

using namespace testing;
using chain::testing::TemplateMiner;
using consensus::Block;

// One mined regtest chain for every test of the process.
TemplateMiner& miner() {
  // Built once on first use and never freed, so no static destruction at exit can pull it from
  // under a thread still running. Without a mined chain no test here means anything, so a failure
  // aborts the process.
  static TemplateMiner* m = [] {
    auto* t = new TemplateMiner;
    if (!t->mine(105)) std::abort();
    return t;
  }();
  return *m;
}

// Gives each node its own chain, so what a test stores there leaves the miner's chain alone, while
// blocks and payments made by the miner still fit the node's tip. The replay starts at height 1
// and goes upward because each block needs its parent stored first. A failed load and an absent
// block both abort.
chain::Chain copy_of_miner() {
  chain::Chain c = chain::testing::memory_chain(chain::testing::regtest_params());
  chain::Chain& from = miner().chain();
  for (uint64_t h = 1; h < from.active().size(); ++h) {
    auto b = from.load_block(from.active()[h]);
    if (!b || !*b || !chain::store_block(c, **b, (*b)->header.time)) std::abort();
  }
  return c;
}

// The node's clock lambda keeps its own reference to `shift`, so the counter lives as long as
// either holder. It is atomic because the test may write it while the node's threads read the
// clock.
struct LoopNode {
  // Seconds added to the node's clock, to look past a ban's end.
  std::shared_ptr<std::atomic<int64_t>> shift = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<Node> node;
  std::shared_ptr<Connections> net;
  wire::SocketAddr addr;
};

// A node over a copy of the mined chain whose buckets never refill.
LoopNode start_loop_node(chain::Chain c = copy_of_miner()) {
  LoopNode t;
  auto n = Node::create(std::move(c), fixed_key(0x11), [shift = t.shift] {
    return common::unix_now() + static_cast<uint64_t>(shift->load());
  });
  EXPECT_TRUE(n);
  t.node = *n;
  DispatchServices s;
  // Every reading of the loop's monotonic clock returns this one instant, so no time passes for a
  // bucket to refill from. Ban ends follow the node's wall clock instead, which `shift` moves
  // independently.
  const Instant frozen = std::chrono::steady_clock::now();
  s.mono_clock = [frozen] { return frozen; };
  ConnectionOptions co;
  co.message_loop = message_loop(std::move(s));
  t.net = Connections::create(t.node, std::move(co)).value();
  // Port 0 lets the system pick a free port, so the address to dial is the one returned, not the
  // one passed in.
  t.addr = t.net->listen_v4(wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
  return t;
}

// Reads until a message of kind T, dropping the rest; none after 50 others
// or when the connection ends.
template <class T>
std::optional<T> read_kind(RawPeer& p) {
  for (int i = 0; i < 50; ++i) {
    auto m = p.read();
    if (!m) return std::nullopt;
    // Messages of other kinds are consumed on the way, so a test that wants two kinds must read
    // them in the order they arrive.
    if (const T* v = m->get<T>()) return *v;
  }
  return std::nullopt;
}

// Whether the connection still answers a ping.
bool answers_ping(RawPeer& p, uint64_t nonce = 42) {
  // Also used as a barrier: the ping goes out after the messages under test on the same
  // connection, and the checks of node state that follow rely on those having been handled by the
  // time the pong is back. Matching the nonce keeps a pong to an earlier ping from counting.
  if (!p.send(wire::Message(wire::msg::Ping{nonce}))) return false;
  for (int i = 0; i < 50; ++i) {
    auto m = p.read();
    if (!m) return false;
    if (const auto* pong = m->get<wire::msg::Pong>(); pong && pong->nonce == nonce) return true;
  }
  return false;
}

struct Session {
  LoopNode n = start_loop_node();
  RawPeer peer;
  wire::SocketAddr from;

  explicit Session(uint8_t b = 40) : from(RawPeer::from(b)) {
    peer = RawPeer::dial(n.addr, from);
    TestNode view{n.node, n.net, n.addr};
    EXPECT_TRUE(register_peer(view, peer));
  }
  // Asked by address and not by connection, so it still answers after the connection has been
  // closed.
  bool banned() { return n.net->is_banned(BanKey::ip(from)); }
  // Acquires by the peer's address key, so the test gets the allowance the loop charges for this
  // peer and can spend it from outside.
  std::shared_ptr<PeerAllowance> allowance() {
    return n.node->allowances.with_lock([&](AllowanceTable& t) {
      return t.acquire(allowance_key(from, true), std::chrono::steady_clock::now(), n.node->now());
    });
  }
};

TEST(MessageLoopStart, AnInboundPeerIsAskedForHeadersAndAnswered) {
  Session s;
  auto gh = read_kind<wire::msg::GetHeaders>(s.peer);
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->request_id, 1u);
  EXPECT_FALSE(gh->locator.empty());
  EXPECT_TRUE(answers_ping(s.peer, 7));
  // A second Hello ends the connection, without a ban.
  ASSERT_TRUE(s.peer.send(wire::Message(hello())));
  EXPECT_TRUE(s.peer.closed());
  EXPECT_FALSE(s.banned());
}

// The same huge height is claimed twice, first in the Hello and then in a TipNotice for a hash the
// node does not hold. Neither may move the recorded height, or one peer's bare number could trip
// the finality gap check and set its latch.
TEST(MessageLoopStart, AClaimedHeightNeverRaisesTheHeightHeard) {
  LoopNode n = start_loop_node();
  TestNode view{n.node, n.net, n.addr};
  RawPeer p = RawPeer::dial(n.addr, RawPeer::from(42));
  ASSERT_TRUE(register_peer(view, p, hello(29, wire::hello_nonce(0x79), std::nullopt, 1'000'000'000)));
  Hash32 far{};
  far.fill(0xee);
  ASSERT_TRUE(p.send(wire::Message(wire::msg::TipNotice{far, 1'000'000'000})));
  ASSERT_TRUE(answers_ping(p));
  EXPECT_EQ(n.node->highest_height_heard.load(), 0u);
  EXPECT_FALSE(check_finality_gap(*n.node));
  EXPECT_FALSE(n.node->finality_gap_latch.load());
}

// Bytes 0 and 1 hold the index, low byte first, and the rest hold the tag: index 300 gives 0x2c,
// 0x01. Ids are distinct within a batch up to 65,536, and batches with different tags never
// overlap.
std::vector<Hash32> fresh_ids(std::size_t n, uint8_t tag) {
  std::vector<Hash32> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].fill(tag);
    out[i][0] = static_cast<uint8_t>(i);
    out[i][1] = static_cast<uint8_t>(i >> 8);
  }
  return out;
}

TEST(MessageLoopBlockIds, TheInFlightSetHoldsAThousand) {
  struct Case {
    std::size_t first, second, third;
    bool ends;
  };
  // 500 + 500: asked for; 500 + 1 + 500: one too many.
  for (const Case& c : {Case{500, 500, 0, false}, Case{500, 1, 500, true}}) {
    // The peer never answers a GetData, so what it announced stays in flight. 500 + 500 = 1,000
    // still fits and the ping is answered; 500 + 1 + 500 = 1,001 ends the connection, though
    // without a ban.
    Session s;
    for (auto [n, tag] : {std::pair{c.first, uint8_t(1)}, {c.second, uint8_t(2)}}) {
      ASSERT_TRUE(s.peer.send(wire::Message(wire::msg::TxInventory{fresh_ids(n, tag)})));
      auto asked = read_kind<wire::msg::GetData>(s.peer);
      ASSERT_TRUE(asked);
      EXPECT_EQ(asked->ids, fresh_ids(n, tag));
    }
    if (c.third) {
      ASSERT_TRUE(s.peer.send(wire::Message(wire::msg::TxInventory{fresh_ids(c.third, 3)})));
    }
    if (c.ends) {
      EXPECT_TRUE(s.peer.closed());
    } else {
      EXPECT_TRUE(answers_ping(s.peer));
    }
    EXPECT_FALSE(s.banned());
  }
}

TEST(MessageLoopBlockIds, KnownIdsAreNotAskedFor) {
  Session s;
  const Hash32 known = miner().chain().tip();
  std::vector<Hash32> ids = fresh_ids(2, 9);
  // The known id sits between the two fresh ones, so the check below also shows that leaving it
  // out keeps the order of the others.
  ids.insert(ids.begin() + 1, known);
  ASSERT_TRUE(s.peer.send(wire::Message(wire::msg::TxInventory{ids})));
  auto asked = read_kind<wire::msg::GetData>(s.peer);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->ids, fresh_ids(2, 9));
}

// The next block on the tip, made by the miner's template.
Block next_block() {
  const uint64_t now = miner().next_now();
  Block b = miner().build(now).value();
  EXPECT_TRUE(consensus::pow::grind_nonce(b.header, chain::testing::regtest_params()));
  return b;
}

// A nonce whose hash misses the target.
void miss_target(Block& b) {
  // Only the nonce moves, so the block differs from a valid one in nothing but its proof of work.
  while (consensus::pow::check_target(b.header.hash(), b.header.bits, chain::testing::regtest_params()))
    ++b.header.nonce;
}

// The bit is flipped after signing, so the payment is well formed and fails only on its signature.
// Callers vary the amount to get distinct transactions.
consensus::Transaction broken_payment(uint64_t amount) {
  auto coins = miner().spendable();
  consensus::Transaction t = miner().pay(coins.front(), amount, 5'000);
  std::get<consensus::Witness::Plain>(t.inputs.front().witness.form).signatures.front().signature[5] ^= 1;
  return t;
}

TEST(MessageLoopBans, WhatEachOffenceCosts) {
  struct Case {
    const char* name;
    std::function<std::vector<wire::Message>()> messages;
    bool banned;
    uint64_t ban_secs;
  };
  // The block is built when the case runs, not when the table is filled, so its time is taken
  // close to its use. `spoil` is captured by value because the parameter is gone by then.
  const auto blocks = [](std::function<void(Block&)> spoil) {
    return [spoil] {
      Block b = next_block();
      spoil(b);
      return std::vector<wire::Message>{wire::Message(wire::msg::Block{b})};
    };
  };
  const auto txs = [](int n) {
    return [n] {
      std::vector<wire::Message> out;
      for (int i = 0; i < n; ++i) out.emplace_back(wire::msg::Tx{broken_payment(10'000 + i)});
      return out;
    };
  };
  const auto finality_votes = [](int n) {
    return [n] {
      std::vector<wire::Message> out;
      for (int i = 0; i < n; ++i) {
        consensus::Attestation a;
        a.data.slot = i;  // no committee bit set: not a single vote
        out.emplace_back(wire::msg::FinalityVote{a, BlsKey48{}});
      }
      return out;
    };
  };
  const Case cases[] = {
      {"a block breaking a rule", blocks([](Block& b) {
         // The proof must still hold after the change, so that the block fails on a rule and not
         // on its work, which the next case covers with its own ban length.
         b.transactions.front().outputs.front().amount += 1;
         (void)consensus::pow::grind_nonce(b.header, chain::testing::regtest_params());
       }),
       true, kBanSecs},
      {"a block whose proof of work fails", blocks(miss_target), true, kBadProofBanSecs},
      {"a block from the future", blocks([](Block& b) {
         // One day ahead. Changing the time changes the header's hash, so without a new nonce the
         // block could be banned for its proof instead.
         b.header.time += 86'400;
         (void)consensus::pow::grind_nonce(b.header, chain::testing::regtest_params());
       }),
       false, 0},
      {"ten transactions with broken signatures", txs(10), false, 0},
      {"eleven transactions with broken signatures", txs(11), true, kBanSecs},
      {"twenty invalid finality votes", finality_votes(20), false, 0},
      {"twenty-one invalid finality votes", finality_votes(21), true, kBanSecs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case, so neither offence counts nor bans carry over to the next.
    Session s;
    for (const wire::Message& m : c.messages()) ASSERT_TRUE(s.peer.send(m));
    if (c.banned) {
      EXPECT_TRUE(s.peer.closed());
      EXPECT_TRUE(s.banned());
      // The ban holds a little short of its length and is gone after it.
      s.n.shift->store(static_cast<int64_t>(c.ban_secs) - 5);
      EXPECT_TRUE(s.banned());
      s.n.shift->store(static_cast<int64_t>(c.ban_secs) + 5);
      EXPECT_FALSE(s.banned());
    } else {
      EXPECT_TRUE(answers_ping(s.peer));
      EXPECT_FALSE(s.banned());
    }
  }
}

// A merged RandomX block whose new seed finds the inbound peers' allowance
// spent waits for later: not stored, not blamed.
TEST(MessageLoopBlocks, ANewSeedWaitsWhileTheInboundAllowanceIsSpent) {
  LoopNode n = start_loop_node(chain::testing::memory_chain());
  TestNode view{n.node, n.net, n.addr};
  const wire::SocketAddr from = RawPeer::from(47);
  RawPeer p = RawPeer::dial(n.addr, from);
  ASSERT_TRUE(register_peer(view, p));
  Hash32 seed{};
  seed.fill(0x5d);
  const Block b = merged_block_one(n.node->params(), seed).value();
  // Takes the allowance before the block arrives; the assertion makes sure there was one to take.
  ASSERT_TRUE(n.node->inbound_seed_allowance.take(std::chrono::steady_clock::now()));
  ASSERT_TRUE(p.send(wire::Message(wire::msg::Block{b})));
  ASSERT_TRUE(answers_ping(p));
  EXPECT_FALSE(n.net->is_banned(BanKey::ip(from)));
  EXPECT_FALSE(n.node->chain.with_lock([&](const chain::Chain& c) { return c.knows_block(b.id()); }));
  // No machine built shows that the block was put off before the costly work for its seed began.
  EXPECT_EQ(n.node->chain.with_lock([](chain::Chain& c) {
    return c.pow_engines().engines.with_lock([](consensus::PowEngines& e) { return e.machines_built(); });
  }),
            0u);
}

TEST(MessageLoopAllowance, WithoutTokensAFloodIsDroppedUncounted) {
  // Finality votes: with bucket 1 spent, 30 invalid votes cost nothing.
  {
    Session s;
    auto a = s.allowance();
    int drained = 0;
    // The loop's clock is frozen at the node's start; a later clock here
    // refills first, so drain with a far-future time to empty it for good.
    const Instant far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    while (a->take_token(PeerAllowance::FinalityVotes, far)) ++drained;
    EXPECT_EQ(drained, 60'000);
    // Thirty is past the twenty invalid votes tolerated elsewhere in this file, so a ban would
    // follow if the dropped ones were counted.
    for (int i = 0; i < 30; ++i) {
      consensus::Attestation att;
      att.data.slot = i;
      ASSERT_TRUE(s.peer.send(wire::Message(wire::msg::FinalityVote{att, BlsKey48{}})));
    }
    EXPECT_TRUE(answers_ping(s.peer));
    EXPECT_FALSE(s.banned());
  }
  // Transactions: with the minute's 16 MiB spent, a valid payment is dropped.
  {
    Session s;
    auto a = s.allowance();
    ASSERT_TRUE(a->charge_transactions(s.n.node->now(), PeerAllowance::kTxLimit));
    auto coins = miner().spendable();
    const consensus::Transaction pay = miner().pay(coins.front(), 20'000, 5'000);
    ASSERT_TRUE(s.peer.send(wire::Message(wire::msg::Tx{pay})));
    EXPECT_TRUE(answers_ping(s.peer));
    EXPECT_EQ(s.n.node->mempool.with_lock([](const Mempool& p) { return p.size(); }), 0u);
  }
  // And the same payment within the window's limit is pooled.
  {
    Session s;
    auto coins = miner().spendable();
    const consensus::Transaction pay = miner().pay(coins.front(), 20'000, 5'000);
    ASSERT_TRUE(s.peer.send(wire::Message(wire::msg::Tx{pay})));
    EXPECT_TRUE(answers_ping(s.peer));
    EXPECT_EQ(s.n.node->mempool.with_lock([](const Mempool& p) { return p.size(); }), 1u);
  }
}

TEST(LoadBlockForPeer, ActiveBlocksOnlyChargedEvenOverBudget) {
  LoopNode n = start_loop_node();
  const BlockId fork_id = miner().chain().active()[50];
  // A child of the block at height 50, far below the tip: the node stores it, but it is not on the
  // active chain. It gets the same answer as an unknown id, and neither is charged.
  Block side = chain::testing::child_block(miner().chain().index_entry(fork_id)->header, 7);
  side.header.prev_id = fork_id;
  ASSERT_TRUE(n.node->chain.with_lock([&](chain::Chain& c) { return chain::testing::store_side(c, side); }));
  PeerAllowance a(std::chrono::steady_clock::now(), n.node->now());
  const serving::Window w = serving::allowance_window(a, *n.node);
  EXPECT_EQ(serving::load_block_for_peer(*n.node, w, side.id()), nullptr);
  Hash32 unknown{};
  unknown.fill(3);
  EXPECT_EQ(serving::load_block_for_peer(*n.node, w, unknown), nullptr);
  EXPECT_EQ(a.serving().charged, 0u);

  const Hash32 tip = miner().chain().tip();
  const uint64_t size = common::codec::to_bytes(*miner().chain().load_block(tip).value()).size();
  // Leaves room for size - 1 bytes, one too few for the tip. The load is refused, yet its bytes
  // are charged: (limit - size + 1) + size = limit + 1, which leaves the window spent.
  ASSERT_TRUE(a.charge_serving(n.node->now(), PeerAllowance::kServingLimit - size + 1));
  EXPECT_EQ(serving::load_block_for_peer(*n.node, w, tip), nullptr);
  EXPECT_EQ(a.serving().charged, PeerAllowance::kServingLimit + 1);
  EXPECT_TRUE(w.spent());
  PeerAllowance fresh(std::chrono::steady_clock::now(), n.node->now());
  auto found = serving::load_block_for_peer(*n.node, serving::allowance_window(fresh, *n.node), tip);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->block.id(), tip);
  EXPECT_EQ(fresh.serving().charged, size);
}

TEST(MessageLoopAllowance, TwoConnectionsFromOneAddressShareTheServingWindow) {
  LoopNode n = start_loop_node();
  TestNode view{n.node, n.net, n.addr};
  const wire::SocketAddr from = RawPeer::from(41);
  RawPeer first = RawPeer::dial(n.addr, from), second = RawPeer::dial(n.addr, from);
  ASSERT_TRUE(register_peer(view, first));
  // A different nonce keeps this Hello distinct from the first connection's.
  ASSERT_TRUE(register_peer(view, second, hello(29, wire::hello_nonce(0x78))));
  const Hash32 tip = miner().chain().tip();
  const std::size_t size = common::codec::to_bytes(*miner().chain().load_block(tip).value()).size();
  for (RawPeer* p : {&first, &second}) {
    ASSERT_TRUE(p->send(wire::Message(wire::msg::GetData{{tip}})));
    auto b = read_kind<wire::msg::Block>(*p);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->block.id(), tip);
  }
  auto a = n.node->allowances.with_lock([&](AllowanceTable& t) {
    // One entry for two connections: the table is keyed by address, so a second connection brings
    // no second budget.
    EXPECT_EQ(t.size(), 1u);
    return t.acquire(allowance_key(from, true), std::chrono::steady_clock::now(), n.node->now());
  });
  EXPECT_EQ(a->serving().charged, 2 * size);
}

}  // namespace
}  // namespace tallwick::node
