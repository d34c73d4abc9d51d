// A writer connecting blocks and reorganising is killed at random moments;
// every reopen must find a committed tip whose coins, stakes, totals and
// finality state are those of that tip's branch connected from genesis.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "components/node/chain_switch.h"
#include "components/node/chain_switch_testing.h"
#include "components/node/chain_testing.h"

namespace tallwick::node::chain {
namespace {

using consensus::Block;

struct Expected {
  KeyValues utxo;
  KeyValues stakes;
  uint64_t issued = 0;
  uint64_t reserve = 0;
  KeyValues serve;  // light-client pages with their counts
  Bytes ffg;        // the tip's finality record
};

// Main to 40, a side branch from 30 that overtakes it, then main again to 60.
std::vector<Block> sequence() {
  testing::BranchMaker m;
  m.grow_to(40);
  const std::vector<Block> first = m.active_blocks();
  const auto tip = m.chain().tip().id;
  std::vector<Block> side;
  if (m.go_to(m.chain().at(30).id)) side = m.grow_to(43, 2);
  std::vector<Block> rest;
  if (m.go_to(tip)) rest = m.grow_to(60);
  if (!m.failures().empty()) return {};
  std::vector<Block> out = first;
  out.insert(out.end(), side.begin(), side.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void write_all(const std::filesystem::path& folder, const std::vector<Block>& blocks) {
  auto c = Chain::open_at(folder, testing::regtest_params(), block_acceptance());
  if (!c) _exit(2);
  for (const Block& b : blocks)
    if (!store_block(*c, b, b.header.time)) _exit(3);
  _exit(0);
}

TEST(ChainSwitchCrash, EveryReopenFindsACommittedTip) {
  const std::vector<Block> blocks = sequence();
  ASSERT_EQ(blocks.size(), 40u + 13u + 20u);

  // What each tip must hold, from one uninterrupted run in memory.
  std::map<BlockId, Expected> expected;
  {
    Chain c = testing::memory_chain(testing::regtest_params());
    auto note = [&] {
      expected[c.tip()] = {
          *c.store().scan(cf::kUtxo),  *c.store().scan(cf::kStakes),           c.issued(), c.reserve(),
          *c.store().scan(cf::kServe), (*ffg_record_at(c, c.tip()))->encoded()};
    };
    note();
    for (const Block& b : blocks) {
      ASSERT_TRUE(store_block(c, b, b.header.time));
      note();
    }
  }

  testing::TempDir dir;
  const auto folder = dir / "chain";
  std::mt19937_64 rng(20261226);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int kills = 0, reopened = 0;
  std::set<BlockId> tips;
  // How long one whole run takes, so that kills land all over it.
  auto started = std::chrono::steady_clock::now();
  {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) write_all(folder, blocks);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto run_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
          .count();
  std::filesystem::remove_all(folder);

  // On a loaded machine runs are slower and more of them end before their
  // kill: go on past the deadline until enough kills have landed at enough
  // points, up to a hard bound.
  const auto hard_deadline = deadline + std::chrono::seconds(45);
  while (kills < 300 && std::chrono::steady_clock::now() < hard_deadline &&
         (std::chrono::steady_clock::now() < deadline || tips.size() < 10 || kills <= 20)) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) write_all(folder, blocks);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint64_t>(run_us + 1)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    bool done = false;
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      done = true;
    } else {
      ++kills;
    }
    {
      auto c = Chain::open_at(folder, testing::regtest_params());
      ASSERT_TRUE(c) << c.error().text();
      auto it = expected.find(c->tip());
      ASSERT_TRUE(it != expected.end()) << "a tip no run committed";
      EXPECT_TRUE(*c->store().scan(cf::kUtxo) == it->second.utxo) << "height " << c->tip_height();
      EXPECT_TRUE(*c->store().scan(cf::kStakes) == it->second.stakes);
      EXPECT_EQ(c->issued(), it->second.issued);
      EXPECT_EQ(c->reserve(), it->second.reserve);
      EXPECT_TRUE(*c->store().scan(cf::kServe) == it->second.serve) << "height " << c->tip_height();
      // Replayed from the snapshots the store kept.
      auto ffg = ffg_record_at(*c, c->tip());
      ASSERT_TRUE(ffg) << ffg.error().text();
      EXPECT_EQ((*ffg)->encoded(), it->second.ffg) << "height " << c->tip_height();
      ++reopened;
      tips.insert(c->tip());
    }
    // Start over now and then, so that kills land early in a run as well.
    if (done || rng() % 16 == 0) std::filesystem::remove_all(folder);
  }
  EXPECT_GT(kills, 20);
  EXPECT_GE(reopened, kills);
  EXPECT_GE(tips.size(), 10u) << "kills landed at too few points";
  std::printf("%d kills, %d reopens, %zu distinct tips\n", kills, reopened, tips.size());
}

}  // namespace
}  // namespace tallwick::node::chain
