// A writer moving the tip over a block whose votes cancel its parent, off it
// onto a branch that keeps the parent and back, is killed at random moments:
// every reopen must find a committed tip holding that tip's coins, stakes and
// totals, with the cancelled parent's body taken back or given back whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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

// What the store must hold at one tip, taken from a run that was not interrupted.
struct Expected {
  KeyValues utxo;
  KeyValues stakes;
  uint64_t issued = 0;
  uint64_t reserve = 0;
};

struct Sequence {
  std::vector<Block> prefix;  // heights 1..149
  std::vector<Block> tail;    // 150..152 (151 cancels 150), 151'..154' keeping 150, then 153..156
};

// Builds the blocks on a scratch chain: main to 152, back to 150 for four blocks of a branch, then
// back to the old tip for four more. A failed step gives an empty sequence, which the test's size
// checks catch.
Sequence sequence() {
  testing::BranchMaker m;
  m.grow_to(152);
  const std::vector<Block> main = m.active_blocks();
  const auto tip = m.chain().tip().id;
  std::vector<Block> kept, rest;
  if (m.go_to(m.chain().at(150).id)) kept = m.grow_to(154, 4);
  if (m.go_to(tip)) rest = m.grow_to(156);
  if (!m.failures().empty() || main.size() != 152) return {};
  Sequence s;
  // The cut is after height 149, so that 150, the block to be cancelled, is the first one a killed
  // writer stores.
  s.prefix.assign(main.begin(), main.begin() + 149);
  s.tail.assign(main.begin() + 149, main.end());
  s.tail.insert(s.tail.end(), kept.begin(), kept.end());
  s.tail.insert(s.tail.end(), rest.begin(), rest.end());
  return s;
}

// Runs in the forked child and leaves by _exit, so neither the parent's exit handlers nor the
// chain's destructor run there. Status 2 means the chain did not open, 3 that a block was refused.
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

TEST(ChainCancelCrash, EveryReopenFindsACommittedTip) {
  const Sequence seq = sequence();
  ASSERT_EQ(seq.prefix.size(), 149u);
  ASSERT_EQ(seq.tail.size(), 3u + 4u + 4u);

  std::map<BlockId, Expected> expected;
  {
    Chain c = testing::memory_chain(testing::regtest_params());
    for (const Block& b : seq.prefix) ASSERT_TRUE(store_block(c, b, b.header.time));
    // Keyed by tip, so a block that does not move the tip just writes that tip's entry again.
    auto note = [&] {
      expected[c.tip()] = {*c.store().scan(cf::kUtxo), *c.store().scan(cf::kStakes), c.issued(), c.reserve()};
    };
    note();
    for (const Block& b : seq.tail) {
      ASSERT_TRUE(store_block(c, b, b.header.time));
      note();
    }
  }

  testing::TempDir dir;
  // The prefix is written once and copied for later runs, which keeps the kills within the eleven
  // tail blocks.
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
  // The length of one whole tail run, opening included; the kill delays are drawn from it.
  const auto run_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
          .count();

  std::mt19937_64 rng(20261227);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto hard_deadline = deadline + std::chrono::seconds(30);
  int kills = 0, reopened = 0;
  std::set<BlockId> tips;
  fresh_copy();
  // Runs for 10 seconds, and on until six tips were seen, but stops at 200 kills or after 40
  // seconds.
  while (kills < 200 && std::chrono::steady_clock::now() < hard_deadline &&
         (std::chrono::steady_clock::now() < deadline || tips.size() < 6)) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) write_all(folder, seq.tail);
    // Anything from 0 to run_us; the + 1 includes the end and keeps the divisor from being zero.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint64_t>(run_us + 1)));
    // A child that has already ended stays a zombie until waitpid, so its pid cannot belong to
    // another process yet.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    bool done = false;
    // The writer finished before the signal, so it must have succeeded, and the pass is not
    // counted as a kill.
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      done = true;
    } else {
      ++kills;
    }
    {
      // Opened in its own scope, so that the chain is closed before the folder is replaced or the
      // next writer starts.
      auto c = Chain::open_at(folder, testing::regtest_params());
      ASSERT_TRUE(c) << c.error().text();
      auto it = expected.find(c->tip());
      ASSERT_TRUE(it != expected.end()) << "a tip no run committed";
      EXPECT_TRUE(*c->store().scan(cf::kUtxo) == it->second.utxo) << "height " << c->tip_height();
      EXPECT_TRUE(*c->store().scan(cf::kStakes) == it->second.stakes) << "height " << c->tip_height();
      EXPECT_EQ(c->issued(), it->second.issued);
      EXPECT_EQ(c->reserve(), it->second.reserve);
      ++reopened;
      tips.insert(c->tip());
    }
    // A finished run leaves nothing to interrupt. Otherwise the folder is mostly kept, so the next
    // writer starts on what the killed one left and passes over blocks already stored.
    if (done || rng() % 8 == 0) fresh_copy();
  }
  EXPECT_GT(kills, 20);
  // Each pass reopens once, also when its writer finished, so reopens cannot fall below kills.
  EXPECT_GE(reopened, kills);
  EXPECT_GE(tips.size(), 6u) << "kills landed at too few points";
  std::printf("%d kills, %d reopens, %zu distinct tips\n", kills, reopened, tips.size());
}

}  // namespace
}  // namespace tallwick::node::chain
