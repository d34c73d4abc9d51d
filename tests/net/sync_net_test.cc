// Header sync between node processes on loopback: a late node follows the
// headers, then the blocks, of three others and ends with their store; it
// takes each block from one of them only, and from the others when the one
// sending is killed half-way; a
// node that misses a parent catches up by itself; a race of two blocks at
// one height ends on the same tip everywhere; a sync paused on a losing
// branch resumes once that branch overtakes.
#include <gtest/gtest.h>

#include "components/node/peers/connections_testing.h"
#include "components/node/switch/chain_switch_testing.h"
#include "components/node/templates/template_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

using node::chain::testing::TemplateMiner;
using node::testing::eventually;
namespace ct = node::chain::testing;

std::string hex_of(const consensus::Block& b) { return hex::encode(common::codec::to_bytes(b)); }
std::string param(const consensus::Block& b) { return "[\"" + hex_of(b) + "\"]"; }
std::string tip_of(NodeProcess& p) { return json::as_string(p.result("getbestblockhash")).value_or(""); }
// A call that must succeed, whatever its result.
bool ok(NodeProcess& p, const std::string& method, const std::string& params = "[]") {
  return !p.result(method, params).is_null();
}
std::size_t peers_of(NodeProcess& p) { return p.result("test_peers").items().size(); }

std::vector<consensus::Block> active_blocks(TemplateMiner& m) {
  std::vector<consensus::Block> out;
  for (uint64_t h = 1; h < m.chain().active().size(); ++h)
    out.push_back(*m.chain().load_block(m.chain().active()[h]).value());
  return out;
}

void seed_folder(const std::vector<consensus::Block>& blocks, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto c = node::chain::Chain::open_at(folder / "chain", ct::regtest_params());
  ASSERT_TRUE(c) << c.error().text();
  for (const consensus::Block& b : blocks) {
    auto r = node::chain::store_block(*c, b, b.header.time);
    ASSERT_TRUE(r) << r.error().text();
  }
}

std::array<node::chain::KeyValues, node::chain::cf::kCount> families_of(const std::filesystem::path& folder) {
  auto c = node::chain::Chain::open_at(folder / "chain", ct::regtest_params());
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return {};
  }
  return ct::dump(c->store());
}

// Families of the active chain's state equal byte for byte; in the families
// of every block seen, what both hold is the same. A side block may reach
// one node and not another (an equal-work rival that came second is not
// fetched), so holding every block the other saw is not asked.
void expect_same_store(const std::filesystem::path& got, const std::filesystem::path& want, bool exact) {
  namespace cf = node::chain::cf;
  const auto g = families_of(got), w = families_of(want);
  for (uint8_t f = 0; f < cf::kCount; ++f) {
    const std::string_view name = node::chain::kColumnFamilies[f];
    const bool per_block = f == cf::kBlocks || f == cf::kIndex || f == cf::kProofs || f == cf::kSeeds;
    if (exact || !per_block) {
      EXPECT_TRUE(g[f] == w[f]) << name << ": " << g[f].size() << " against " << w[f].size();
      continue;
    }
    const std::map<Bytes, Bytes> all(g[f].begin(), g[f].end());
    for (const auto& [k, v] : w[f]) {
      if (auto it = all.find(k); it != all.end()) {
        EXPECT_EQ(it->second, v) << name;
      }
    }
  }
}

// A second miner on the same chain, for a rival branch: a payment in its
// first block makes its blocks differ from the first miner's, with the same
// work each.
struct Rival {
  TemplateMiner m;
  explicit Rival(const std::vector<consensus::Block>& base) {
    if (!m.feed(base)) ADD_FAILURE() << "the rival did not take the base";
    auto coins = m.spendable();
    if (coins.empty() || !m.mempool().admit(m.pay(coins.front(), 20'000, 5'000), m.chain()))
      ADD_FAILURE() << "no payment for the rival";
  }
  consensus::Block next() {
    const uint64_t now = m.next_now();
    auto b = m.build(now);
    if (!b) {
      ADD_FAILURE() << b.error().text();
      return {};
    }
    if (!m.submit(*b, now)) ADD_FAILURE() << "the rival's block was refused";
    return *m.chain().load_block(m.chain().tip()).value();
  }
};

TEST(NetSync, ALateNodeSyncsHeadersThenBlocksFromThreeAndEndsWithTheirStore) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(1'200));
  const std::vector<consensus::Block> blocks = active_blocks(m);
  const std::string tip = hex::encode(m.chain().tip());
  TempDir dir;
  for (const char* n : {"a", "b", "c"}) seed_folder(blocks, dir.path() / n);
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  std::vector<std::string> dials;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<NodeProcess>(dir.path() / std::string(1, char('a' + i)), ip(180 + i)));
    ASSERT_TRUE(nodes.back()->started());
    dials.insert(dials.end(), {"--dial", nodes.back()->addr().to_string()});
  }
  NodeProcess late(dir.path() / "d", ip(183), dials);
  ASSERT_TRUE(late.started());
  ASSERT_TRUE(eventually([&] { return tip_of(late) == tip; }, 120s)) << late.stderr_text();
  EXPECT_EQ(json::as_u64(late.result("getblockcount")).value(), 1'200u);
  EXPECT_EQ(late.stop(), 0);
  for (auto& n : nodes) EXPECT_EQ(n->stop(), 0);
  for (const char* n : {"a", "b", "c"}) {
    SCOPED_TRACE(n);
    expect_same_store(dir.path() / "d", dir.path() / n, true);
  }
}

uint64_t served_by(NodeProcess& p) { return json::as_u64(p.result("test_blocks_served")).value_or(0); }
uint64_t height_of(NodeProcess& p) { return json::as_u64(p.result("getblockcount")).value_or(0); }

TEST(NetSync, ALateNodeTakesEachBlockOnceFromThreePeersThoughTheOneSendingIsKilledHalfWay) {
  constexpr uint64_t kHeight = 10'000;
  TemplateMiner m;
  ASSERT_TRUE(m.mine(kHeight));
  const std::string tip = hex::encode(m.chain().tip());
  TempDir dir;
  seed_folder(active_blocks(m), dir.path() / "a");
  for (const char* n : {"b", "c"})
    std::filesystem::copy(dir.path() / "a", dir.path() / n, std::filesystem::copy_options::recursive);
  std::vector<std::unique_ptr<NodeProcess>> peers;
  std::vector<std::string> dials;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<NodeProcess>(dir.path() / std::string(1, char('a' + i)), ip(170 + i)));
    ASSERT_TRUE(peers.back()->started());
    dials.insert(dials.end(), {"--dial", peers.back()->addr().to_string()});
  }
  NodeProcess late(dir.path() / "d", ip(173), dials);
  ASSERT_TRUE(late.started());
  ASSERT_TRUE(eventually([&] { return height_of(late) >= kHeight / 2; }, 300s)) << late.stderr_text();

  // The peer that has sent the most goes: its blocks in flight must come
  // from the others. Its count is read right before it is killed.
  std::size_t sender = 0;
  std::vector<uint64_t> served(3, 0);
  for (std::size_t i = 0; i < 3; ++i) served[i] = served_by(*peers[i]);
  for (std::size_t i = 1; i < 3; ++i)
    if (served[i] > served[sender]) sender = i;
  served[sender] = served_by(*peers[sender]);
  peers[sender]->kill_now();
  ASSERT_LT(height_of(late), kHeight) << "killed after the sync had ended";

  ASSERT_TRUE(eventually([&] { return tip_of(late) == tip; }, 300s)) << late.stderr_text();
  uint64_t sum = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != sender) served[i] = served_by(*peers[i]);
    sum += served[i];
  }
  // Within 2 % either way: the killed peer's count was read a moment
  // before it went, and what it had sent by then may not all have come.
  EXPECT_GE(sum, kHeight - kHeight / 50) << served[0] << " + " << served[1] << " + " << served[2];
  EXPECT_LE(sum, kHeight + kHeight / 50) << served[0] << " + " << served[1] << " + " << served[2];
  EXPECT_GT(sum - served[sender], 0u) << "the others took over";
  std::printf("blocks sent for %llu: %llu + %llu + %llu (killed: the %zu.)\n",
              static_cast<unsigned long long>(kHeight), static_cast<unsigned long long>(served[0]),
              static_cast<unsigned long long>(served[1]), static_cast<unsigned long long>(served[2]),
              sender + 1);
  EXPECT_EQ(late.stop(), 0);
}

TEST(NetSync, ANodeMissingAParentCatchesUpByItself) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(110));
  const std::vector<consensus::Block> blocks = active_blocks(m);
  const std::vector<consensus::Block> base(blocks.begin(), blocks.begin() + 105);
  TempDir dir;
  for (const char* n : {"a", "b"}) seed_folder(base, dir.path() / n);
  NodeProcess a(dir.path() / "a", ip(186));
  ASSERT_TRUE(a.started());
  NodeProcess b(dir.path() / "b", ip(187), {"--dial", a.addr().to_string()});
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(eventually([&] { return peers_of(a) == 1 && peers_of(b) == 1; }, 20s));
  // Four blocks that A keeps to itself, then a fifth that it announces.
  for (std::size_t i = 105; i < 109; ++i) ASSERT_TRUE(ok(a, "test_store_block", param(blocks[i])));
  ASSERT_TRUE(ok(a, "test_accept_block", param(blocks[109])));
  EXPECT_TRUE(eventually([&] { return tip_of(b) == hex::encode(blocks[109].id()); }, 30s)) << b.stderr_text();
}

// Two blocks at one height from two ends of a four-node net; the next
// block on one of them decides, and every node ends on it with the same
// chain state.
TEST(NetSync, AForkRaceNearTheTipResolvesTheSameOnAllFour) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(105));
  const std::vector<consensus::Block> base = active_blocks(m);
  Rival r(base);
  TempDir dir;
  const char* names[] = {"a", "b", "c", "d"};
  for (const char* n : names) seed_folder(base, dir.path() / n);
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  nodes.push_back(std::make_unique<NodeProcess>(dir.path() / "a", ip(190)));
  for (int i = 1; i < 4; ++i) {
    std::vector<std::string> dial = {"--dial", nodes[0]->addr().to_string()};
    if (i == 3) dial.insert(dial.end(), {"--dial", nodes[1]->addr().to_string()});
    nodes.push_back(std::make_unique<NodeProcess>(dir.path() / names[i], ip(190 + i), dial));
  }
  for (auto& n : nodes) ASSERT_TRUE(n->started());
  ASSERT_TRUE(eventually([&] { return peers_of(*nodes[0]) == 3 && peers_of(*nodes[3]) == 2; }, 20s));

  ASSERT_TRUE(m.mine(1));
  const consensus::Block ours = *m.chain().load_block(m.chain().tip()).value();
  const consensus::Block theirs = r.next();
  ASSERT_NE(ours.id(), theirs.id());
  // One from A, the other from D right after: D may hold either.
  ASSERT_TRUE(ok(*nodes[0], "test_accept_block", param(ours)));
  ASSERT_TRUE(ok(*nodes[3], "test_accept_block", param(theirs)));
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& n : nodes)
          if (json::as_u64(n->result("getblockcount")).value_or(0) != 106) return false;
        return true;
      },
      30s));
  // The rival's next block on D wins everywhere.
  const consensus::Block decider = r.next();
  ASSERT_TRUE(ok(*nodes[3], "test_accept_block", param(decider)));
  for (auto& n : nodes)
    EXPECT_TRUE(eventually([&] { return tip_of(*n) == hex::encode(decider.id()); }, 30s)) << n->stderr_text();
  for (auto& n : nodes) EXPECT_EQ(n->stop(), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    expect_same_store(dir.path() / names[i], dir.path() / "d", false);
  }
}

// B holds a branch of more work, so A's is followed and set aside:
// B pauses its sync with A. When A's branch overtakes and A announces its
// next block, B resumes and takes it.
TEST(NetSync, ASyncPausedOnALosingBranchResumesWhenThatBranchOvertakes) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(105));
  const std::vector<consensus::Block> base = active_blocks(m);
  Rival r(base);
  TempDir dir;
  for (const char* n : {"a", "b"}) seed_folder(base, dir.path() / n);
  NodeProcess a(dir.path() / "a", ip(196));
  ASSERT_TRUE(a.started());
  NodeProcess b(dir.path() / "b", ip(197), {"--dial", a.addr().to_string()});
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(eventually([&] { return peers_of(a) == 1 && peers_of(b) == 1; }, 20s));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ok(b, "test_store_block", param(r.next())));
  const std::string b_tip = tip_of(b);
  auto work = [](TemplateMiner& x) { return x.chain().index_entry(x.chain().tip())->chain_work; };

  // Three blocks on A, the last announced: less work than B's six, so B
  // follows their headers and stays.
  ASSERT_TRUE(m.mine(3));
  ASSERT_LT(work(m), work(r.m));
  std::vector<consensus::Block> ours = active_blocks(m);
  for (std::size_t i = 105; i < 107; ++i) ASSERT_TRUE(ok(a, "test_store_block", param(ours[i])));
  ASSERT_TRUE(ok(a, "test_accept_block", param(ours[107])));
  // Time for B to follow the three headers and pause; the test passes
  // without it, but only with it does it reach the paused state.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(tip_of(b), b_tip);

  // More blocks, the last announced, until A's branch has the more work.
  while (work(m) <= work(r.m)) ASSERT_TRUE(m.mine(1));
  ours = active_blocks(m);
  for (std::size_t i = 108; i + 1 < ours.size(); ++i) ASSERT_TRUE(ok(a, "test_store_block", param(ours[i])));
  ASSERT_TRUE(ok(a, "test_accept_block", param(ours.back())));
  EXPECT_TRUE(eventually([&] { return tip_of(b) == hex::encode(ours.back().id()); }, 30s)) << b.stderr_text();
}

}  // namespace
}  // namespace tallwick::net_test
