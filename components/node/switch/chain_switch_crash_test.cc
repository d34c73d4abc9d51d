// Writers connecting blocks and reorganising are killed at random moments;
// every reopen must find a committed tip whose coins, stakes, totals, served
// pages and finality state are those of that tip's branch from genesis.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "components/node/store/chain_testing.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/switch/chain_switch_testing.h"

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

Expected state_of(Chain& c) {
  return {*c.store().scan(cf::kUtxo),  *c.store().scan(cf::kStakes),           c.issued(), c.reserve(),
          *c.store().scan(cf::kServe), (*ffg_record_at(c, c.tip()))->encoded()};
}

// What each tip must hold, from one uninterrupted run in memory over `prefix`
// and then `tail`, noting the tip after the prefix and after each tail block.
std::map<BlockId, Expected> expected_states(const std::vector<Block>& prefix,
                                            const std::vector<Block>& tail) {
  std::map<BlockId, Expected> expected;
  Chain c = testing::memory_chain(testing::regtest_params());
  for (const Block& b : prefix) EXPECT_TRUE(store_block(c, b, b.header.time));
  expected[c.tip()] = state_of(c);
  for (const Block& b : tail) {
    EXPECT_TRUE(store_block(c, b, b.header.time));
    expected[c.tip()] = state_of(c);
  }
  return expected;
}

[[noreturn]] void write_all(const std::filesystem::path& folder, const std::vector<Block>& blocks) {
  auto c = Chain::open_at(folder, testing::regtest_params(), block_acceptance());
  if (!c) _exit(2);
  for (const Block& b : blocks)
    if (!store_block(*c, b, b.header.time)) _exit(3);
  _exit(0);
}

// Runs the writer to its end in a child; false when it failed.
bool run_whole(const std::filesystem::path& folder, const std::vector<Block>& blocks) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) write_all(folder, blocks);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct KillPlan {
  std::chrono::seconds soft;  // kill until then, and past it until
  std::size_t min_tips;       // kills have landed at this many tips
  int min_kills;              // and this many times;
  int max_kills;              // never more than this
  uint64_t restart_odds;      // start over after one run in this many
};

struct KillCount {
  int kills = 0;
  int reopened = 0;
  std::set<BlockId> tips;
};

// Kills the writer of `blocks` at random moments of a run of `run_us`, the
// measured time of a whole run; after each, reopens the store and compares it
// with what its tip must hold. `restart` puts the folder back where a run
// starts.
KillCount kill_and_reopen(const std::filesystem::path& folder, const std::vector<Block>& blocks,
                          const std::map<BlockId, Expected>& expected, int64_t run_us, uint64_t seed,
                          const KillPlan& plan, const std::function<void()>& restart) {
  std::mt19937_64 rng(seed);
  KillCount n;
  const auto deadline = std::chrono::steady_clock::now() + plan.soft;
  // On a loaded machine runs are slower and more of them end before their
  // kill: go on past the deadline until enough kills have landed at enough
  // points, however long a slow machine takes; the rounds stay bounded.
  restart();
  for (int rounds = 0; n.kills < plan.max_kills && rounds < 2 * plan.max_kills; ++rounds) {
    if (n.kills >= plan.min_kills && n.tips.size() >= plan.min_tips &&
        std::chrono::steady_clock::now() >= deadline)
      break;
    const pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid < 0) return n;
    if (pid == 0) write_all(folder, blocks);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint64_t>(run_us + 1)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    bool done = false;
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      if (WEXITSTATUS(status) != 0) return n;
      done = true;
    } else {
      ++n.kills;
    }
    {
      auto c = Chain::open_at(folder, testing::regtest_params());
      EXPECT_TRUE(c) << c.error().text();
      if (!c) return n;
      auto it = expected.find(c->tip());
      EXPECT_TRUE(it != expected.end()) << "a tip no run committed";
      if (it == expected.end()) return n;
      EXPECT_TRUE(*c->store().scan(cf::kUtxo) == it->second.utxo) << "height " << c->tip_height();
      EXPECT_TRUE(*c->store().scan(cf::kStakes) == it->second.stakes) << "height " << c->tip_height();
      EXPECT_EQ(c->issued(), it->second.issued);
      EXPECT_EQ(c->reserve(), it->second.reserve);
      EXPECT_TRUE(*c->store().scan(cf::kServe) == it->second.serve) << "height " << c->tip_height();
      // Replayed from the snapshots the store kept.
      auto ffg = ffg_record_at(*c, c->tip());
      EXPECT_TRUE(ffg) << ffg.error().text();
      if (!ffg) return n;
      EXPECT_EQ((*ffg)->encoded(), it->second.ffg) << "height " << c->tip_height();
      ++n.reopened;
      n.tips.insert(c->tip());
    }
    // Start over now and then, so that kills land early in a run as well.
    if (done || rng() % plan.restart_odds == 0) restart();
  }
  return n;
}

int64_t micros_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count();
}

// Main to 40, a side branch from 30 that overtakes it, then main again to 60.
std::vector<Block> switch_sequence() {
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

TEST(ChainSwitchCrash, EveryReopenFindsACommittedTip) {
  const std::vector<Block> blocks = switch_sequence();
  ASSERT_EQ(blocks.size(), 40u + 13u + 20u);
  const auto expected = expected_states({}, blocks);

  testing::TempDir dir;
  const auto folder = dir / "chain";
  // How long one whole run takes, so that kills land all over it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_whole(folder, blocks));
  const int64_t run_us = micros_since(started);

  const KillCount n =
      kill_and_reopen(folder, blocks, expected, run_us, 20261226, {std::chrono::seconds(15), 10, 21, 300, 16},
                      [&] { std::filesystem::remove_all(folder); });
  EXPECT_GT(n.kills, 20);
  EXPECT_GE(n.reopened, n.kills);
  EXPECT_GE(n.tips.size(), 10u) << "kills landed at too few points";
  std::printf("%d kills, %d reopens, %zu distinct tips\n", n.kills, n.reopened, n.tips.size());
}

struct CancelSequence {
  std::vector<Block> prefix;  // heights 1..149
  std::vector<Block> tail;    // 150..152 (151 cancels 150), 151'..154' keeping 150, then 153..156
};

CancelSequence cancel_sequence() {
  testing::BranchMaker m;
  m.grow_to(152);
  const std::vector<Block> main = m.active_blocks();
  const auto tip = m.chain().tip().id;
  std::vector<Block> kept, rest;
  if (m.go_to(m.chain().at(150).id)) kept = m.grow_to(154, 4);
  if (m.go_to(tip)) rest = m.grow_to(156);
  if (!m.failures().empty() || main.size() != 152) return {};
  CancelSequence s;
  s.prefix.assign(main.begin(), main.begin() + 149);
  s.tail.assign(main.begin() + 149, main.end());
  s.tail.insert(s.tail.end(), kept.begin(), kept.end());
  s.tail.insert(s.tail.end(), rest.begin(), rest.end());
  return s;
}

// The writer moves the tip over a block whose votes cancel its parent, off it
// onto a branch that keeps the parent and back: the cancelled parent's body is
// taken back or given back whole.
TEST(ChainCancelCrash, EveryReopenFindsACommittedTip) {
  const CancelSequence seq = cancel_sequence();
  ASSERT_EQ(seq.prefix.size(), 149u);
  ASSERT_EQ(seq.tail.size(), 3u + 4u + 4u);
  const auto expected = expected_states(seq.prefix, seq.tail);

  testing::TempDir dir;
  const auto base = dir / "base";
  const auto folder = dir / "chain";
  ASSERT_TRUE(run_whole(base, seq.prefix));
  auto fresh_copy = [&] {
    std::filesystem::remove_all(folder);
    std::filesystem::copy(base, folder, std::filesystem::copy_options::recursive);
  };
  fresh_copy();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_whole(folder, seq.tail));
  const int64_t run_us = micros_since(started);

  const KillCount n = kill_and_reopen(folder, seq.tail, expected, run_us, 20261227,
                                      {std::chrono::seconds(10), 6, 21, 200, 8}, fresh_copy);
  EXPECT_GT(n.kills, 20);
  EXPECT_GE(n.reopened, n.kills);
  EXPECT_GE(n.tips.size(), 6u) << "kills landed at too few points";
  std::printf("%d kills, %d reopens, %zu distinct tips\n", n.kills, n.reopened, n.tips.size());
}

}  // namespace
}  // namespace tallwick::node::chain
