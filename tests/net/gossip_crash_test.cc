// B is killed at random moments while A streams blocks to it; every reopen
// finds a committed tip of A's chain whose coins are those of a replay of
// that chain, and B follows A's next blocks once restarted.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "components/node/peers/connections_testing.h"
#include "components/node/templates/template_testing.h"
#include "tests/net/net_process.h"

namespace tallwick::net_test {
namespace {

using node::chain::testing::TemplateMiner;
using node::testing::eventually;

constexpr uint64_t kBase = 105;
constexpr uint64_t kStreamed = 40;

std::string hex_of(const consensus::Block& b) { return hex::encode(common::codec::to_bytes(b)); }

void store_all(const std::filesystem::path& chain_folder, const std::vector<consensus::Block>& blocks) {
  auto c = node::chain::Chain::open_at(chain_folder, node::chain::testing::regtest_params());
  ASSERT_TRUE(c) << c.error().text();
  for (const consensus::Block& b : blocks) {
    if (c->knows_block(b.id())) continue;
    auto r = node::chain::store_block(*c, b, b.header.time);
    ASSERT_TRUE(r) << r.error().text();
  }
}

TEST(NetGossipCrash, BKilledWhileAStreamsHoldsACommittedTip) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(kBase + kStreamed));
  std::vector<consensus::Block> blocks;
  for (uint64_t h = 1; h < m.chain().active().size(); ++h)
    blocks.push_back(*m.chain().load_block(m.chain().active()[h]).value());
  // The coins of every tip, from an uninterrupted replay.
  std::map<Hash32, node::chain::KeyValues> coins_at;
  {
    node::chain::Chain replay = node::chain::testing::memory_chain(node::chain::testing::regtest_params());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_TRUE(node::chain::store_block(replay, blocks[i], blocks[i].header.time));
      if (i + 1 >= kBase) coins_at[replay.tip()] = *replay.store().scan(node::chain::cf::kUtxo);
    }
  }
  const std::vector<consensus::Block> base(blocks.begin(), blocks.begin() + kBase);
  TempDir dir;
  for (const char* n : {"a", "b"}) {
    std::filesystem::create_directories(dir.path() / n);
    store_all(dir.path() / n / "chain", base);
  }
  NodeProcess a(dir.path() / "a", ip(51));
  ASSERT_TRUE(a.started());
  std::mt19937 rng(20261227);
  std::size_t next = kBase;
  int kills = 0;
  while (next < blocks.size()) {
    {
      NodeProcess b(dir.path() / "b", ip(52), {"--dial", a.addr().to_string()});
      ASSERT_TRUE(b.started()) << b.stderr_text();
      ASSERT_TRUE(eventually([&] { return b.result("test_peers").items().size() == 1; }, 20s));
      ASSERT_TRUE(eventually([&] { return a.result("test_peers").items().size() == 1; }, 20s));
      const std::size_t burst = 1 + rng() % 4;
      for (std::size_t i = 0; i < burst && next < blocks.size(); ++i, ++next)
        ASSERT_TRUE(a.call("test_accept_block", "[\"" + hex_of(blocks[next]) + "\"]"));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
      b.kill_now();
      ++kills;
    }
    // Reopened, B holds a tip of A's chain with the replay's coins.
    uint64_t height = 0;
    {
      auto c =
          node::chain::Chain::open_at(dir.path() / "b" / "chain", node::chain::testing::regtest_params());
      ASSERT_TRUE(c) << c.error().text();
      auto want = coins_at.find(c->tip());
      ASSERT_NE(want, coins_at.end()) << "a tip that A never had";
      EXPECT_EQ(*c->store().scan(node::chain::cf::kUtxo), want->second);
      height = c->tip_height();
    }
    // The blocks B missed while it was down reach it before it rejoins:
    // announcements carry only the newest id.
    store_all(dir.path() / "b" / "chain",
              std::vector<consensus::Block>(blocks.begin() + static_cast<std::ptrdiff_t>(height),
                                            blocks.begin() + next));
  }
  EXPECT_GE(kills, 10);
  // Restarted, B follows A's next block.
  ASSERT_TRUE(m.mine(1));
  const consensus::Block last = *m.chain().load_block(m.chain().tip()).value();
  NodeProcess b(dir.path() / "b", ip(52), {"--dial", a.addr().to_string()});
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(eventually([&] { return b.result("test_peers").items().size() == 1; }, 20s));
  ASSERT_TRUE(eventually([&] { return a.result("test_peers").items().size() == 1; }, 20s));
  ASSERT_TRUE(a.call("test_accept_block", "[\"" + hex_of(last) + "\"]"));
  EXPECT_TRUE(eventually(
      [&] { return json::as_string(b.result("getbestblockhash")).value_or("") == hex::encode(last.id()); },
      20s))
      << b.stderr_text();
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace tallwick::net_test
