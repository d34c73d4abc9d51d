// The core over its node: development mining, the sync round over a node
// that closes and reopens, and a wallet that is ahead of its node.
#include <gtest/gtest.h>

#include <algorithm>

#include "apps/wallet/app-core/app_core.h"
#include "apps/wallet/app-core/app_core_testing.h"
#include "apps/wallet/app-core/approval_testing.h"
#include "apps/wallet/app-core/records_testing.h"
#include "components/common/address.h"
#include "components/consensus/pow/pow.h"
#include "components/node/runtime/chain_open.h"

namespace tallwick::app_core {
namespace {

using namespace testing;
using approval::testing::FakeMonotonic;

// Folds the height or the error text into one string, so that a table of cases can hold either.
std::string said(const Result<uint64_t, std::string>& r) { return r ? std::to_string(*r) : r.error(); }

uint64_t wallet_height(AppCore& core) {
  return *core.with_wallet([](wallet_core::store::Wallet& w) { return *w.tip(); });
}

// Matches the whole line, not a part of it.
bool logged(AppCore& core, std::string_view line) {
  for (const LogLine& l : core.log().entries())
    if (l.text == line) return true;
  return false;
}

std::size_t count_logged(AppCore& core, std::string_view line) {
  std::size_t n = 0;
  for (const LogLine& l : core.log().entries()) n += l.text == line;
  return n;
}

// Mining is refused off regtest and while locked. After that the counts add up on one chain, so
// the order of the cases matters.
TEST(DevMine, RefusalsAndCounts) {
  CoreFolder test("dev-testnet");
  {
    // A testnet core of its own, over a testnet node.
    const stdfs::path root = fresh_dir("dev-testnet-node");
    auto node = disk_node(root / "chain", common::Network::Testnet);
    auto core = AppCore::new_full(node, root / "wallet", kFastKdf, folder_pins(root / "pins"));
    confirmed_wallet(*core);
    EXPECT_EQ(said(core->dev_mine(1)), "Test blocks can only be created on the regtest network.");
    // The refusal must come before any work: the testnet chain is still at its genesis block.
    EXPECT_EQ(node->chain.with_lock([](node::chain::Chain& c) { return c.tip_height(); }), 0u);
    // The core lets go of the node and the node of its files before the folder is removed.
    core.reset();
    node.reset();
    stdfs::remove_all(root);
  }
  AppCore& core = *test.core;
  EXPECT_EQ(said(core.dev_mine(1)), kLocked);
  confirmed_wallet(core);
  struct Case {
    uint32_t count;
    const char* want;
  };
  // The wanted text is the chain height after the call, not the number mined. 201 is cut to 200, a
  // count of 0 leaves the height at 200, and 3 more give 203.
  const Case cases[] = {{0, "0"}, {201, "200"}, {0, "200"}, {3, "203"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(said(core.dev_mine(c.count)), c.want);
    EXPECT_EQ(std::to_string(wallet_height(core)), c.want);
  }
  EXPECT_TRUE(logged(core, "Synced to block 200: checked 200 block filters"));
  auto info = core.node_info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->chain_height, 203u);
  EXPECT_EQ(info->wallet_height, 203u);
  ASSERT_TRUE(info->last_sync);
  EXPECT_EQ(info->last_sync->height, 203u);
  // The record is that of the latest round alone: from 200 to 203 it checked 3 blocks, not 203.
  EXPECT_EQ(info->last_sync->blocks_checked, 3u);
  EXPECT_EQ(info->waiting_transactions, 0u);
  EXPECT_FALSE(info->last_sync_error);
  EXPECT_EQ(testing::keys(records::to_json(*info)), testing::kNodeInfoKeys);
  // A round with nothing new logs nothing and keeps the record.
  const std::size_t lines = core.log().entries().size();
  ASSERT_TRUE(core.sync_tick());
  EXPECT_EQ(core.log().entries().size(), lines);
  EXPECT_EQ(core.last_sync(), info->last_sync);
  // Locked: the round answers the locked sentence and keeps no error.
  core.closed();
  EXPECT_EQ(core.sync_tick().error(), kLocked);
  EXPECT_FALSE(core.last_sync_error());
}

// One wallet folder is opened over three nodes in turn. Each block scope destroys its core and
// then its node, so the store is closed before the next scope opens it.
TEST(SyncRound, TheNodeReopensOverItsStoreAndAWalletAheadWaits) {
  const stdfs::path root = fresh_dir("reopen");
  FakeMonotonic clock;
  CoreOptions o = folder_pins(root / "pins");
  o.monotonic_now = clock.fn();
  o.step_pause = std::chrono::milliseconds(0);
  const auto open_node = [&](const stdfs::path& data) {
    auto opened = node::runtime::open_chain_store(data, common::Network::Regtest);
    // EXPECT and not ASSERT, since gtest's ASSERT returns without a value and this lambda has to
    // return a node.
    EXPECT_TRUE(opened) << opened.error().text();
    return std::make_shared<node::Node>(std::move(opened->chain));
  };
  {
    auto node = open_node(root);
    auto core = AppCore::new_full(node, root / "wallet", kFastKdf, o);
    confirmed_wallet(*core);
    EXPECT_EQ(said(core->dev_mine(5)), "5");
    core->closed();
  }
  // The same chain store again: the wallet goes on from where it was.
  {
    auto node = open_node(root);
    EXPECT_EQ(node->chain.with_lock([](node::chain::Chain& c) { return c.tip_height(); }), 5u);
    auto core = AppCore::new_full(node, root / "wallet", kFastKdf, o);
    ASSERT_TRUE(core->unlock(kPassword));
    // The count goes on from the stored height: 5 and 2 make 7, which is also where the last part
    // finds the wallet.
    EXPECT_EQ(said(core->dev_mine(2)), "7");
    EXPECT_EQ(wallet_height(*core), 7u);
    core->closed();
  }
  // A node of a fresh store is behind the wallet and does not know its
  // last block: the round waits, logs it once, and after 600 s without
  // progress follows the node.
  {
    // An empty store in a folder of its own, at height 0, while the wallet stands at 7. The wallet
    // folder and its pins stay the same.
    auto node = open_node(root / "other");
    auto core = AppCore::new_full(node, root / "wallet", kFastKdf, o);
    ASSERT_TRUE(core->unlock(kPassword));
    const char* waiting = "Waiting for the built-in node to catch up with the wallet";
    const char* following = "The built-in node stopped short of the wallet's last block; following the node";
    ASSERT_TRUE(core->sync_tick());
    ASSERT_TRUE(core->sync_tick());
    EXPECT_EQ(count_logged(*core, waiting), 1u);
    EXPECT_EQ(wallet_height(*core), 7u);
    // The limit is tested on both sides: at 599 s the wallet still waits at 7, and one second
    // later, at exactly 600 s, it follows the node. The fake clock makes this possible without a
    // real wait.
    clock.advance(std::chrono::seconds(599));
    ASSERT_TRUE(core->sync_tick());
    EXPECT_FALSE(logged(*core, following));
    EXPECT_EQ(wallet_height(*core), 7u);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(core->sync_tick());
    EXPECT_TRUE(logged(*core, following));
    // The two chains share only the genesis block, so following the node undoes all 7 blocks.
    EXPECT_EQ(wallet_height(*core), 0u);
    EXPECT_TRUE(logged(*core, "Chain reorganisation: undid 7 blocks"));
    core->closed();
  }
  stdfs::remove_all(root);
}

// A failing wallet step is logged once while its text stays the same; a
// new text, or the same one after a good round, is logged again.
TEST(SyncRound, AFailingStepIsLoggedOncePerNewError) {
  CoreFolder f("sync-error");
  AppCore& core = *f.core;
  confirmed_wallet(core);
  ASSERT_EQ(said(core.dev_mine(2)), "2");
  // Makes the wallet's database fail on demand: an SQLite trigger aborts each insert into the
  // blocks table with the given text. The old trigger is dropped first, so that the text can
  // change between steps. The text goes into the SQL as it stands and must hold no single quote.
  const auto refuse_rows = [&](const std::string& why) {
    auto done = core.with_wallet([&](wallet_core::store::Wallet& w) {
      return w.db()
          .exec(
              "DROP TRIGGER IF EXISTS refuse; CREATE TRIGGER refuse BEFORE INSERT ON blocks BEGIN SELECT "
              "RAISE(ABORT, '" +
              why + "'); END;")
          .has_value();
    });
    ASSERT_TRUE(done && *done);
  };
  // Adds a block straight to the node, past the wallet. dev_mine would not do here, because it
  // syncs the wallet itself. The reward goes to a fixed lock that has nothing to do with the
  // wallet.
  const auto mine_on_node = [&] {
    Hash32 lock{};
    lock.fill(0x33);
    auto b = f.node->block_template(lock);
    ASSERT_TRUE(b) << b.error().text();
    // The template comes without a valid proof of work, so a nonce is sought before the node is
    // given the block.
    ASSERT_TRUE(consensus::pow::grind_nonce(b->header, f.node->params()));
    ASSERT_TRUE(f.node->accept_block(*b));
  };
  const char* failed = "Sync failed; it is retried every few seconds (see the Node tab)";
  struct Step {
    const char* refusal;  // none: the rows are written again
    std::size_t logged;
  };
  // The counts run on through the steps. "disk full" is logged once and its repeat is not; "disk
  // gone" is a new text and makes 2; the good round adds nothing but clears the memory, so the
  // same "disk gone" is logged again and makes 3.
  const Step steps[] = {{"disk full", 1}, {"disk full", 1}, {"disk gone", 2}, {nullptr, 2}, {"disk gone", 3}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.refusal ? s.refusal : "written");
    // Each step needs a new block: with nothing to write, the trigger would not fire and the round
    // would succeed.
    mine_on_node();
    if (s.refusal) {
      refuse_rows(s.refusal);
      auto r = core.sync_tick();
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(s.refusal), std::string::npos) << r.error();
      EXPECT_EQ(core.last_sync_error(), r.error());
    } else {
      ASSERT_TRUE(
          core.with_wallet([](wallet_core::store::Wallet& w) { (void)w.db().exec("DROP TRIGGER refuse"); }));
      // With the trigger gone, this round also writes the blocks that the failed steps left
      // behind.
      ASSERT_TRUE(core.sync_tick());
      EXPECT_FALSE(core.last_sync_error());
    }
    EXPECT_EQ(count_logged(core, failed), s.logged);
  }
}

// The overview's network figures over the node's own chain: every block a
// SHA-256d one, the genesis block counted in the walk, and the rows walked
// again once the tip moves.
TEST(OverviewNetwork, TheLanesOfTheNodesChainFollowTheTip) {
  CoreFolder f("overview-network");
  AppCore& core = *f.core;
  confirmed_wallet(core);
  ASSERT_EQ(said(core.dev_mine(30)), "30");
  struct Step {
    uint32_t mine;
    uint32_t blocks, samples;
  };
  // 30 mined blocks and the genesis block make 31, with one sample fewer. The second step repeats
  // the first with the tip unmoved. Two more blocks give 33 and 32. 80 more make 113, past both
  // limits, so the figures stop at 100 and 60.
  const Step steps[] = {{0, 31, 30}, {0, 31, 30}, {2, 33, 32}, {80, 100, 60}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.blocks);
    if (s.mine) {
      ASSERT_TRUE(core.dev_mine(s.mine));
    }
    auto o = core.overview();
    ASSERT_TRUE(o) << o.error();
    ASSERT_TRUE(o->network);
    const NetworkFigures& n = *o->network;
    ASSERT_EQ(n.lanes.size(), 4u);
    EXPECT_EQ(n.lanes[0].algo, "sha256d");
    EXPECT_EQ(n.lanes[0].blocks_of_last_100, s.blocks);
    EXPECT_EQ(n.lanes[0].sample_blocks, s.samples);
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_EQ(n.lanes[i].blocks_of_last_100, 0u);
      EXPECT_EQ(n.lanes[i].hashes_per_second, "0");
    }
    EXPECT_FALSE(n.cap_in_force);
    EXPECT_EQ(n.shares_from, FiguresSource::Verified);
    // Nothing is staked on this chain yet.
    EXPECT_EQ(n.staked_share_bp, std::optional<uint32_t>(0));
    EXPECT_EQ(n.voting_share_bp, std::optional<uint32_t>(0));
    const auto json = records::to_json(*o);
    ASSERT_TRUE(json.find("network"));
    EXPECT_EQ(testing::keys(*json.find("network")), testing::kNetworkFiguresKeys);
  }
}

TEST(Receiving, ReceiveAndCheckAddress) {
  CoreFolder f("receive");
  AppCore& core = *f.core;
  EXPECT_EQ(core.receive().error(), kLocked);
  const auto other = consensus::Params::for_network(common::Network::Testnet).address_prefix;
  // check_address needs no wallet.
  struct Case {
    std::string text;
    bool valid;
    std::optional<std::string> problem;
  };
  auto words = core.create_wallet(kPassword);
  ASSERT_TRUE(words);
  // A wallet exists and is open, but its phrase is not confirmed yet, so no address is given out.
  EXPECT_EQ(core.receive().error(), "confirm your recovery phrase before receiving money");
  // Locked and unlocked before the quiz, so the backup can still be confirmed in a later session.
  core.closed();
  ASSERT_TRUE(core.unlock(kPassword));
  auto quiz = core.backup_quiz();
  ASSERT_TRUE(quiz);
  std::vector<std::string> answers;
  // The quiz counts positions from 1: position 1 is the first word, at index 0.
  for (std::size_t p : *quiz) answers.push_back((*words)[p - 1]);
  ASSERT_TRUE(core.confirm_backup(answers));
  auto r = core.receive();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->address.rfind("rtlwk1", 0), 0u);
  // The smallest QR code is 21 modules wide.
  EXPECT_GE(r->qr.size(), 21u);
  core.closed();
  auto test_address = common::address::encode(other, Hash32{});
  ASSERT_TRUE(test_address);
  std::string damaged = r->address;
  // Always a different character: a final q becomes p, anything else becomes q. One wrong
  // character is enough to break the checksum.
  damaged.back() = damaged.back() == 'q' ? 'p' : 'q';
  const std::vector<Case> cases = {
      {"  " + r->address + "\n", true, std::nullopt},
      {*test_address, false, "address is for a different network (expected prefix `rtlwk`)"},
      {damaged, false, "not a valid Tallwick address (bad characters or checksum)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AddressCheck a = core.check_address(c.text);
    EXPECT_EQ(a.valid, c.valid);
    EXPECT_EQ(a.problem, c.problem);
  }
}

}  // namespace
}  // namespace tallwick::app_core
