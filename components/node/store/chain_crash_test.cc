// Kill test of the chain store: a child process appends blocks, each as one
// synced batch across families (block, index entry, tip, totals, serve
// record, registry records), and is killed with SIGKILL at random moments.
// Every reopen must load, stand on a tip the child had committed (or the one
// in flight) and read every record: a batch is never seen torn.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "components/common/testing/crash.h"
#include "components/node/store/chain_testing.h"
#include "components/node/store/registry.h"

namespace tallwick::node::chain {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

Key33 node_key_of(uint64_t h) {
  Key33 k{};
  k[0] = 2;
  for (int i = 0; i < 8; ++i) k[1 + i] = static_cast<uint8_t>(h >> (8 * i));
  return k;
}

// One block as one batch; the totals, the counter and a registry entry all
// carry the new height, so a torn batch would show.
std::vector<BatchOp> block_batch(const Chain& chain, const consensus::Block& b, const IndexEntry& e) {
  const BlockId id = b.id();
  const Bytes key(id.begin(), id.end());
  std::vector<BatchOp> ops;
  ops.push_back(BatchOp::put(cf::kBlocks, key, common::codec::to_bytes(b)));
  ops.push_back(BatchOp::put(cf::kIndex, key, e.encoded()));
  ops.push_back(
      BatchOp::put(cf::kServe, serve::key(serve::kVotes, id), vote_page_value({}, b.tail(), false)));
  ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kTotals), Totals{e.height, e.height}.encoded()));
  ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kFundTotals), FundTotals{}.encoded(id)));
  deleg::RegistryOverlay overlay;
  consensus::ServiceNodeEntry n;
  n.sequence = static_cast<uint32_t>(e.height);
  overlay.nodes[node_key_of(e.height)] = n;
  if (e.height > 1) overlay.nodes[node_key_of(e.height - 1)] = std::nullopt;
  overlay.counter = consensus::RegistryMeta{e.height, 1};
  for (auto& op : deleg::overlay_ops(overlay)) ops.push_back(std::move(op));
  ops.push_back(BatchOp::put(cf::kMeta, meta::key(meta::kTip), key));
  (void)chain;
  return ops;
}

[[noreturn]] void child(const std::filesystem::path& dir, int report) {
  auto opened = Chain::open_at(dir, regtest());
  if (!opened) ::_exit(3);
  Chain& chain = *opened;
  for (;;) {
    const IndexEntry& parent = *chain.index_entry(chain.tip());
    consensus::Block b = child_block(parent.header, parent.height);
    IndexEntry e = entry_for(b, parent);
    if (!chain.store().write(block_batch(chain, b, e))) ::_exit(4);
    const BlockId id = b.id();
    chain.index().emplace(id, std::move(e));
    chain.active_mut().push_back(id);
    if (::write(report, id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(5);
  }
}

// Checks the reopened store and adds its tip, now known to be durable, to `committed`.
void check_store(const std::filesystem::path& dir, std::vector<BlockId>& committed) {
  auto opened = Chain::open_at(dir, regtest());
  ASSERT_TRUE(opened) << opened.error().text();
  Chain& chain = *opened;
  const uint64_t h = chain.tip_height();
  // The last reported tip, or the one whose batch was being written.
  if (!committed.empty()) {
    const IndexEntry* last = chain.index_entry(committed.back());
    ASSERT_TRUE(last);
    ASSERT_TRUE(chain.tip() == committed.back() ||
                (h == last->height + 1 && chain.active()[last->height] == committed.back()))
        << "tip at " << h << ", last committed at " << last->height;
  }
  EXPECT_EQ(chain.issued(), h);
  EXPECT_EQ(chain.reserve(), h);
  auto reg = chain.delegation_registry();
  ASSERT_TRUE(reg) << reg.error().text();
  if (h > 0) {
    EXPECT_EQ(reg->min_self_stake, h);
    ASSERT_TRUE(reg->service_node(node_key_of(h)));
    EXPECT_EQ(reg->nodes.size(), 1u);
  }
  for (uint64_t i = h > 3 ? h - 3 : 0; i <= h; ++i) {
    const BlockId id = chain.active()[i];
    auto b = chain.load_block(id);
    ASSERT_TRUE(b && *b) << i;
    auto v = chain.served_votes(id);
    ASSERT_TRUE(v && *v) << i;
  }
  committed.push_back(chain.tip());
}

TEST(ChainStoreCrash, KilledWritersLeaveALoadableCommittedTip) {
  TempDir t;
  const auto dir = t / "chain";
  { ASSERT_TRUE(Chain::open_at(dir, regtest())); }
  // Kills land within what an open and twenty blocks take here, so that they
  // fall inside the child's writes however fast or loaded the machine is.
  const auto window = common::crash::time_of([&] {
    auto opened = Chain::open_at(t / "probe", regtest());
    ASSERT_TRUE(opened);
    for (int i = 0; i < 20; ++i) {
      const IndexEntry& parent = *opened->index_entry(opened->tip());
      consensus::Block b = child_block(parent.header, parent.height);
      IndexEntry e = entry_for(b, parent);
      ASSERT_TRUE(opened->store().write(block_batch(*opened, b, e)));
      opened->index().emplace(b.id(), std::move(e));
      opened->active_mut().push_back(b.id());
    }
  });
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> delay_us(0, window.count());
  const auto start = Clock::now();
  int kills = 0;
  std::vector<BlockId> committed;
  // Bounded, but never short of the floor of kills.
  while (kills < 300 && (kills < 50 || Clock::now() - start < std::chrono::seconds(18))) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(dir, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);
    BlockId id;
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fds[0], id.data() + got, id.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got == id.size()) {
        committed.push_back(id);
        got = 0;
      }
    }
    ::close(fds[0]);
    ++kills;
    check_store(dir, committed);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GE(kills, 50);
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace tallwick::node::chain
