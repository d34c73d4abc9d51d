/*
 * Runs ChainFollower over in-memory regtest chains and checks both the progress it reports and the
 * rows it leaves in the wallet. The main yardstick is a second wallet with the same seed that
 * syncs the same source from nothing: after reorganisations, false answers, deadlines and errors,
 * the rows of both must be equal. The fixture holds chain, source, wallet and follower; Lying sits
 * between source and follower to change answers or move the chain in the middle of a call. The
 * later tests use made-up blocks to check which ones are downloaded.
 */
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/store/db_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "components/chain-source/chain_source_testing.h"
#include "components/wallet-core/ledger/sync_testing.h"
#include "components/wallet-core/safety/state.h"
#include "platform/bitcoin/bip39.h"

namespace tallwick::wallet_core::ledger {
namespace {

using chain_source::SourceResult;
using consensus::BlockId;
namespace ct = consensus::chain_testing;

constexpr auto kNet = common::Network::Regtest;

// The seed is fixed so that separately opened wallets derive the same addresses; without that,
// comparing rows between two wallets would mean nothing.
ByteArray<64> test_seed() {
  return *platform::bitcoin::bip39::phrase_to_seed(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
}

// Each ":memory:" connection is a database of its own, so two wallets opened here share no rows,
// just the seed.
Wallet in_memory() {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  return std::move(store::Wallet::open_database(store::Db(raw), kNet, test_seed(), true, true).value());
}

// Stands in for the stored chain clock. The count of saves lets a test tell a sync that reached
// its end from one that stopped early.
struct MemoryClock : ChainClockStore {
  safety::SafetyState clock;
  int saves = 0;
  WalletResult<void> apply_chain_time(uint64_t t, bool reorganised) override {
    clock.apply_chain_time(t, reorganised);
    ++saves;
    return {};
  }
};

// Forwards to the in-memory source; each answer can be replaced.
struct Lying : chain_source::testing::ForwardingSource {
  using ForwardingSource::ForwardingSource;
  // Called before the source answers, so a hook that reorganises the chain changes the very answer
  // about to be given.
  std::function<void()> on_tip;
  // This hook and the ones for filters and blocks get the honest answer and return what the
  // follower sees instead. They are skipped when the source itself reports an error; an empty
  // optional means an answer without data.
  std::function<std::optional<chain_source::HeaderInfo>(std::optional<chain_source::HeaderInfo>)> header;
  std::function<std::optional<consensus::BlockFilter>(const BlockId&, std::optional<consensus::BlockFilter>)>
      filter;
  std::function<std::optional<consensus::Block>(std::optional<consensus::Block>)> blk;
  // Unlike the other replacements, this one answers by itself and does not ask the inner source.
  std::function<bool(const BlockId&)> cancelled;

  SourceResult<chain_source::Tip> tip() override {
    if (on_tip) on_tip();
    return inner.tip();
  }
  std::function<void()> on_id_at;
  SourceResult<std::optional<BlockId>> id_at(uint64_t h) override {
    if (on_id_at) on_id_at();
    return inner.id_at(h);
  }
  SourceResult<std::optional<chain_source::HeaderInfo>> header_info(const BlockId& id) override {
    auto r = inner.header_info(id);
    if (r && header) return header(*r);
    return r;
  }
  SourceResult<std::optional<consensus::BlockFilter>> block_filter(const BlockId& id) override {
    auto r = inner.block_filter(id);
    if (r && filter) return filter(id, *r);
    return r;
  }
  SourceResult<std::optional<consensus::Block>> block(const BlockId& id) override {
    auto r = inner.block(id);
    if (r && blk) return blk(*r);
    return r;
  }
  SourceResult<bool> block_votes(const BlockId& id) override {
    if (cancelled) return cancelled(id);
    return inner.block_votes(id);
  }
};

// Every row the chain gives a wallet, as text.
std::string rows_of(Wallet& w) {
  // Each query has a fixed order and blobs are printed as hex, so two wallets compare equal
  // whatever order their rows were written in. The query is printed too, which shows the table in
  // a failed comparison.
  std::ostringstream out;
  for (const char* sql : {
           "SELECT hex(txid), vout, amount, hex(lock), height, coinbase, kind, hex(output), hex(spent_txid), "
           "spent_height, reward FROM coins ORDER BY txid, vout",
           "SELECT hex(txid), height, time, received, sent, fee, change, label, moved FROM history ORDER BY "
           "txid",
           "SELECT height, hex(hash), hex(filter_root) FROM blocks ORDER BY height",
           "SELECT chain, idx, hex(lock), used FROM addresses ORDER BY chain, idx",
           "SELECT hex(key), height FROM burned_keys ORDER BY key",
           "SELECT hex(txid), vout, epoch FROM withdrawable ORDER BY txid, vout",
       }) {
    out << sql << "\n";
    out << store::rows_text(w.db(), sql) << "\n";
  }
  return out.str();
}

// The order of the members matters: source refers to chain, follower to w and clock, and ours is
// read from w, so each must be declared after what it uses.
struct Sync : ::testing::Test {
  ct::Chain chain{consensus::Params::for_network(kNet)};
  chain_source::testing::MemoryChainSource source{chain};
  Wallet w = in_memory();
  MemoryClock clock;
  ChainFollower follower{w, &clock};
  Hash32 ours = w.receive_address().value();
  Hash32 theirs{0x77};

  void mine(int n, const Hash32& to) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(chain_source::testing::mine_block(chain, to), std::nullopt);
  }
  // Mines a branch from `fork` and returns the old tip's id; the chain is left on the new branch.
  BlockId branch_from(uint64_t fork, int n, const Hash32& to) {
    // Read before the chain moves, as afterwards tip() is on the new branch. The block at fork
    // stays common to both: fork 3 with n 4 replaces heights 4 and up and ends at height 7.
    const BlockId old_tip = chain.tip().id;
    EXPECT_TRUE(chain.reorganise_to(chain.at(fork).id));
    mine(n, to);
    return old_tip;
  }
  // Uses a new wallet and follower, without the fixture's clock, so neither the fixture's rows nor
  // its saved times are touched. The source must show the same chain as it did to the wallet being
  // compared.
  std::string from_scratch(ChainSource& s) {
    Wallet fresh = in_memory();
    ChainFollower f(fresh);
    auto r = f.apply_blocks(s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return rows_of(fresh);
  }
  // On failure the error is recorded and an empty progress returned, so the test goes on to its
  // other checks instead of reading a missing value.
  SyncProgress sync(ChainSource& s) {
    auto r = follower.apply_blocks(s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : SyncProgress{};
  }
  int64_t coins() {
    return w.db().query_row<int64_t>("SELECT COUNT(*) FROM coins", {}, store::read_integer).value();
  }
};

// The progress values are height, inspected, downloaded, unwound and caught_up. The first call
// reads 5 blocks and downloads all 5, as each pays the wallet; the second finds the same tip and
// reads none.
TEST_F(Sync, NoChangeReadsNoBlockAndStaysCaughtUp) {
  mine(5, ours);
  EXPECT_EQ(sync(source), (SyncProgress{5, 5, 5, 0, true}));
  EXPECT_EQ(coins(), 5);
  const std::string before = rows_of(w);
  EXPECT_EQ(sync(source), (SyncProgress{5, 0, 0, 0, true}));
  EXPECT_EQ(rows_of(w), before);
  EXPECT_EQ(rows_of(w), from_scratch(source));
  EXPECT_TRUE(follower.last_caught_up());
}

// All 4 filters are inspected, but just block 4 pays the wallet, so one download is expected.
TEST_F(Sync, BlocksNotPayingTheWalletAreCheckedButNotDownloaded) {
  mine(3, theirs);
  mine(1, ours);
  EXPECT_EQ(sync(source), (SyncProgress{4, 4, 1, 0, true}));
  EXPECT_EQ(coins(), 1);
}

// Heights 4, 5 and 6 are unwound and the new branch ends at 3 + 4 = 7. Blocks 1 to 3 still pay the
// wallet, which leaves 3 of the 6 coins.
TEST_F(Sync, ThreeDeepReorganisationUnwindsRescansAndMatchesAFreshSync) {
  mine(6, ours);
  sync(source);
  const uint64_t time_before = clock.clock.chain_time;
  branch_from(3, 4, theirs);
  const auto p = sync(source);
  EXPECT_EQ(p.unwound, 3u);
  EXPECT_EQ(p.height, 7u);
  EXPECT_TRUE(p.caught_up);
  // The common block 3 is dropped and scanned again with the new branch.
  EXPECT_EQ(p.inspected, 5u);
  EXPECT_EQ(coins(), 3);
  EXPECT_FALSE(w.meta_value("reorg_unclocked").value());
  EXPECT_NE(clock.clock.chain_time, 0u);
  // The new branch must not set the chain time back behind what the wallet had already reached.
  EXPECT_GE(clock.clock.chain_time, time_before);
  EXPECT_EQ(rows_of(w), from_scratch(source));
}

// The chain is the same at both syncs, so the stored record is the one reason to read blocks
// again. It must be gone afterwards, and a count of still 6 coins shows that reading a block twice
// adds no second row.
TEST_F(Sync, AClaimLockSeenAgainReadsItsBlocksAgain) {
  mine(6, ours);
  sync(source);
  const Bytes from{3, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(w.put_meta("claim_rescan_from", from));
  const auto p = sync(source);
  EXPECT_EQ(p.height, 6u);
  EXPECT_TRUE(p.caught_up);
  EXPECT_FALSE(w.claim_rescan_from().value());
  EXPECT_EQ(coins(), 6);
  EXPECT_EQ(rows_of(w), from_scratch(source));
}

// The tip is at kKeptBlocks + 6. Kept are the row at height 0 and heights 6 up to the tip, which
// makes kKeptBlocks + 2 rows.
TEST_F(Sync, ReorganisationDeeperThanTheKeptWindowRescansFromHeightOne) {
  mine(static_cast<int>(kKeptBlocks) + 5, theirs);
  mine(1, ours);
  sync(source);
  EXPECT_EQ(w.db().query_row<int64_t>("SELECT COUNT(*) FROM blocks", {}, store::read_integer).value(),
            static_cast<int64_t>(kKeptBlocks) + 2);
  EXPECT_EQ(
      w.db()
          .query_row<int64_t>("SELECT MIN(height) FROM blocks WHERE height > 0", {}, store::read_integer)
          .value(),
      6);
  // The fork at height 2 lies below the lowest kept height, 6, so no kept block above 0 is on the
  // new branch. All kKeptBlocks + 1 of them are unwound, and heights 1 to kKeptBlocks + 7 are
  // inspected anew.
  branch_from(2, static_cast<int>(kKeptBlocks) + 5, ours);
  const auto p = sync(source);
  EXPECT_EQ(p.unwound, kKeptBlocks + 1);
  EXPECT_EQ(p.inspected, kKeptBlocks + 7);
  EXPECT_EQ(rows_of(w), from_scratch(source));
}

TEST_F(Sync, CancelledTipLosesItsCoinsButKeepsItsRow) {
  mine(3, ours);
  Lying lying(source);
  const BlockId second = chain.at(2).id;
  // Block 2 is reported as cancelled; the blocks before and after it count as usual, so 2 of the 3
  // coins remain.
  lying.cancelled = [&](const BlockId& id) { return id == second; };
  sync(lying);
  EXPECT_EQ(coins(), 2);
  EXPECT_EQ(w.db()
                .query_row<int64_t>("SELECT COUNT(*) FROM coins WHERE height = 2", {}, store::read_integer)
                .value(),
            0);
  EXPECT_EQ(w.db()
                .query_row<int64_t>("SELECT COUNT(*) FROM blocks WHERE height = 2", {}, store::read_integer)
                .value(),
            1);
  // The comparison has to go through the same replaced answers: the plain source does not report
  // block 2 as cancelled, and a wallet synced from it would hold that coin.
  EXPECT_EQ(rows_of(w), from_scratch(lying));
}

TEST_F(Sync, LyingSourcesGiveTheirTextsAndLeaveNothingThatAFreshSyncWouldNot) {
  mine(4, ours);
  struct Case {
    const char* name;
    std::function<void(Lying&)> lie;
    std::string text;
  };
  // The lie is told at height 3, so blocks 1 and 2 are stored before it. The hooks capture h by
  // reference, which works because it outlives every Lying made below.
  const uint64_t h = 3;
  const Case cases[] = {
      {"header not hashing to its id",
       [&](Lying& l) {
         // One second more in the time changes the header's hash, while the id asked for stays the
         // same.
         l.header = [&](auto info) {
           if (info && info->height == h) info->header.time += 1;
           return info;
         };
       },
       "the chain data received does not check out (header does not match its hash); not using it"},
      {"proof hash not the block's",
       [&](Lying& l) {
         l.header = [&](auto info) {
           if (info && info->height == h) info->proof_hash[0] ^= 1;
           return info;
         };
       },
       "the chain data received does not check out (header does not match its hash); not using it"},
      {"filter that does not chain",
       [&](Lying& l) {
         // Hands out block 2's filter for block 3: well formed in itself, but not the one the
         // header of block 3 commits to.
         l.filter = [&](const BlockId& id, auto f) {
           if (id == chain.at(h).id)
             return std::optional<consensus::BlockFilter>(
                 consensus::filter::block_filter(chain.at(h - 1).block));
           return f;
         };
       },
       "the chain data received does not check out (block filter does not match the header); not using it"},
      {"block that differs from its header",
       [&](Lying& l) {
         // This hook gets no id, so the block is recognised by its header. The header stays as it
         // was and just an amount changes, so the contents no longer fit it.
         l.blk = [&](auto b) {
           if (b && b->header == chain.at(h).block.header) b->transactions[0].outputs.back().amount -= 1;
           return b;
         };
       },
       "the chain data received does not check out (block does not match its header); not using it"},
      {"no header",
       [&](Lying& l) {
         // An empty answer is not a source error, yet it must end the sync with a network text and
         // not be taken for false data.
         l.header = [&](auto info) {
           if (info && info->height == h) info.reset();
           return info;
         };
       },
       "could not reach the network: the network did not return a block header"},
      {"no filter",
       [&](Lying& l) {
         l.filter = [&](const BlockId& id, auto f) {
           if (id == chain.at(h).id) f.reset();
           return f;
         };
       },
       "could not reach the network: the network did not return a block filter"},
      {"no block",
       [&](Lying& l) {
         l.blk = [&](auto b) {
           if (b && b->header == chain.at(h).block.header) b.reset();
           return b;
         };
       },
       "could not reach the network: the network did not return a block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wallet fresh = in_memory();
    ChainFollower f(fresh);
    Lying lying(source);
    c.lie(lying);
    auto r = f.apply_blocks(lying);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    // What came before the lie stays; the next sync from an honest source completes it.
    EXPECT_EQ(
        fresh.db().query_row<int64_t>("SELECT MAX(height) FROM blocks", {}, store::read_integer).value(), 2);
    // The same follower goes on from height 2, which shows that the failed call left nothing
    // behind that stands in the way.
    ASSERT_TRUE(f.apply_blocks(source));
    EXPECT_EQ(rows_of(fresh), from_scratch(source));
  }
}

TEST_F(Sync, TipChangingBetweenCallsRestartsAndAddsTheCounts) {
  mine(5, ours);
  sync(source);
  // The other branch, longer, mined now; the chain goes back to the first.
  const BlockId first_tip = branch_from(3, 4, theirs);
  const BlockId other_tip = chain.tip().id;
  ASSERT_TRUE(chain.reorganise_to(first_tip));
  mine(1, ours);
  Lying lying(source);
  bool switched = false;
  // The first request for the tip moves the chain to the other branch, whose tip is at 7. The
  // wallet stands at 5 on the first branch, so blocks 4 and 5 are unwound down to the common block
  // 3.
  lying.on_tip = [&] {
    if (!switched) {
      ASSERT_TRUE(chain.reorganise_to(other_tip));
    }
    switched = true;
  };
  const auto p = sync(lying);
  EXPECT_TRUE(p.caught_up);
  EXPECT_EQ(p.height, 7u);
  EXPECT_EQ(p.unwound, 2u);
  EXPECT_EQ(rows_of(w), from_scratch(source));
}

// Both branches leave at height 2 and end at height 5, so the height alone does not give the
// switch away. Each id_at call flips the chain first: odd calls answer from a_tip, even ones from
// b_tip. The follower has to give up with an error instead of restarting forever.
TEST_F(Sync, SourceFlippingBetweenTwoBranchesFailsAfterAFewRestarts) {
  mine(4, ours);
  sync(source);
  const BlockId a = branch_from(2, 3, theirs);
  ASSERT_TRUE(chain.reorganise_to(a));
  mine(1, ours);
  const BlockId a_tip = chain.tip().id;
  ASSERT_TRUE(chain.reorganise_to(chain.at(2).id));
  mine(3, theirs);
  const BlockId b_tip = chain.tip().id;
  Lying lying(source);
  int calls = 0;
  lying.on_id_at = [&] { ASSERT_TRUE(chain.reorganise_to(++calls % 2 ? a_tip : b_tip)); };
  auto r = follower.apply_blocks(lying);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the chain data received does not check out (headers do not link up; sync and try again); not "
            "using it");
  // With the hook gone the chain rests on whichever branch the last call chose. The wallet must
  // recover there, and from_scratch reads that same branch.
  lying.on_id_at = nullptr;
  sync(lying);
  EXPECT_EQ(rows_of(w), from_scratch(source));
}

// The deadline has passed when the call begins, yet one block is still taken, so repeated calls
// with short deadlines make progress. The chain clock is not saved, as the sync did not reach its
// end.
TEST_F(Sync, DeadlineStopsAfterOneBlockWithoutEndOfSync) {
  mine(3, ours);
  auto r = follower.apply_blocks(source, std::chrono::steady_clock::now());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SyncProgress{1, 1, 1, 0, false}));
  EXPECT_EQ(clock.saves, 0);
  EXPECT_FALSE(follower.last_caught_up());
  sync(source);
  EXPECT_EQ(rows_of(w), from_scratch(source));
}

// The wallet is on Regtest and the source serves a Testnet chain, so the blocks at height 0 differ
// and nothing may be synced.
TEST_F(Sync, OtherGenesisIsRefused) {
  ct::Chain other{consensus::Params::for_network(common::Network::Testnet)};
  chain_source::testing::MemoryChainSource s(other);
  auto r = follower.apply_blocks(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the chain data received does not check out (different genesis block); not using it");
}

TEST_F(Sync, ChainClockTakesTheMedianAndStartsAPendingPause) {
  clock.clock.pause_from_sync = true;
  mine(4, theirs);
  sync(source);
  std::vector<uint64_t> times;
  for (uint64_t h = 1; h <= 4; ++h) times.push_back(chain.at(h).block.header.time);
  // The four times belong to heights 1 to 4. With an even number the later of the two middle ones
  // is expected: index 4 / 2 = 2, the time of block 3.
  EXPECT_EQ(clock.clock.chain_time, times[2]);
  EXPECT_FALSE(clock.clock.pause_from_sync);
  // The waiting pause counts from the chain time just reached, not from the machine's clock.
  EXPECT_EQ(clock.clock.paused_until, times[2] + 86'400);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger

namespace tallwick::wallet_core::ledger {
namespace {

// Blocks seen within 301 s of the last catch-up and less than 7,201 s old
// are live: their history rows take the wall clock.
TEST_F(Sync, LiveBlocksAfterACatchUpTakeTheWallClock) {
  mine(1, ours);
  uint64_t now = chain.tip().block.header.time + 10;
  // Captures now by reference, so raising it below moves the follower's clock as well.
  follower.wall_clock = [&] { return now; };
  sync(source);
  auto time_of = [&](uint64_t h) {
    return w.db()
        .query_row<int64_t>("SELECT time FROM history WHERE height = ?1", {h}, store::read_integer)
        .value();
  };
  EXPECT_EQ(time_of(1), static_cast<int64_t>(chain.at(1).block.header.time));  // nothing caught up before
  mine(1, ours);
  // 300 seconds after the last catch-up is just inside the limit and the 301 further down is just
  // outside. The second gap counts from the sync at block 2, not from the first one.
  now += 300;
  sync(source);
  EXPECT_EQ(time_of(2), static_cast<int64_t>(now));
  // Too long after the last catch-up: the block's own time again.
  mine(1, ours);
  now += 301;
  sync(source);
  EXPECT_EQ(time_of(3), static_cast<int64_t>(chain.at(3).block.header.time));
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger

namespace tallwick::wallet_core::ledger {
namespace {

// Builds a transaction with one output and inputs that name just the coins they spend. Amounts
// need not balance, since MadeUpChain takes transactions as they are.
consensus::Transaction paying(uint32_t tag, std::vector<consensus::OutPoint> spends, const Hash32& to,
                              uint64_t amount) {
  consensus::Transaction t;
  t.lock_time = tag;  // a txid of its own
  for (const auto& o : spends) t.inputs.push_back({o, {}});
  t.outputs.push_back({amount, to, {}});
  return t;
}

// Within one call the watch list follows what each scanned block added and
// spent: a wallet that syncs a chain in one call ends with the rows and the
// downloads of one that syncs it a block per call, which reads every item
// again at the start of each.
TEST(SyncWatch, OneCallFindsWhatEachBlockAddedAndDropsWhatItSpent) {
  // Marking index 0 as used and topping up does in advance what block 1 causes in the wallets
  // under test. With the same seed, the probe thus tells the address they will have made by block
  // 3, but do not yet have when they start.
  Wallet probe = in_memory();
  ASSERT_TRUE(probe.db().run("UPDATE addresses SET used = 1 WHERE chain = 0 AND idx = 0"));
  ASSERT_TRUE(probe.top_up_addresses());
  const Hash32 first = probe.receive_address().value();  // index 20: made by the top-up after block 1
  const Hash32 ours = in_memory().receive_address().value();
  Hash32 theirs;
  theirs.fill(0x55);

  testing::MadeUpChain chain(kNet);
  const auto a = paying(1, {}, ours, 5'000);
  chain.add({a});  // 1: pays index 0
  chain.add(
      {paying(2, {{consensus::tx::txid(a), 0}}, theirs, 4'000)});  // 2: spends it; only its outpoint tells
  const auto c = paying(3, {}, first, 7'000);
  chain.add({c});                                                        // 3: pays the new address
  chain.add({paying(4, {{consensus::tx::txid(c), 0}}, theirs, 6'000)});  // 4: spends that
  chain.add({paying(5, {}, theirs, 1)});                                 // 5: nothing of ours
  // 6: the first coin "spent" again: only a list that kept its outpoint would fetch this block.
  chain.add({paying(6, {{consensus::tx::txid(a), 0}}, theirs, 3'000)});

  Wallet at_once = in_memory();
  ChainFollower f(at_once);
  const auto p = f.apply_blocks(chain);
  ASSERT_TRUE(p) << p.error().text();
  // Blocks 1 to 4 are fetched. Missing the new address would lose blocks 3 and 4, and keeping the
  // spent outpoint would add block 6.
  EXPECT_EQ(p->downloaded, 4u);

  Wallet stepwise = in_memory();
  ChainFollower g(stepwise);
  uint64_t downloaded = 0;
  for (uint64_t n = 1; n <= 6; ++n) {
    // Shows one block more per round, so each call scans a single block and builds its watch list
    // from the stored rows.
    chain.shown = n;
    const auto q = g.apply_blocks(chain);
    ASSERT_TRUE(q) << q.error().text();
    downloaded += q->downloaded;
  }
  EXPECT_EQ(downloaded, 4u);
  EXPECT_EQ(rows_of(at_once), rows_of(stepwise));
  // The 5,000 coin is spent at height 2 and the 7,000 coin at height 4. Block 6 names the first
  // coin again and must not move its spent height.
  EXPECT_EQ(at_once.db()
                .query_row<int64_t>("SELECT COUNT(*) FROM coins WHERE spent_height IN (2, 4)", {},
                                    store::read_integer)
                .value(),
            2);
}

// Rows of blocks whose filter missed are held and written together; every
// way out of a call writes those read before it.
TEST_F(Sync, EveryWayOutOfACallKeepsTheBlocksReadBeforeIt) {
  // No block pays the wallet, so the filters miss and the rows are of the held kind. The value
  // stored in each case is the highest block that must have been written when the call returns.
  mine(5, theirs);
  auto max_height = [](Wallet& x) {
    return x.db().query_row<int64_t>("SELECT MAX(height) FROM blocks", {}, store::read_integer).value();
  };
  struct Case {
    const char* name;
    std::function<WalletResult<SyncProgress>(ChainFollower&, Lying&)> call;
    bool ok;
    int64_t stored;
  };
  const uint64_t h = 4;
  const Case cases[] = {
      {"deadline already passed",
       [](ChainFollower& f, Lying& l) { return f.apply_blocks(l, std::chrono::steady_clock::now()); }, true,
       1},
      {"no filter for a block",
       [&](ChainFollower& f, Lying& l) {
         l.filter = [&](const BlockId& id, auto fl) {
           if (id == chain.at(h).id) fl.reset();
           return fl;
         };
         return f.apply_blocks(l);
       },
       false, 3},
      {"source failing mid-call",
       [&](ChainFollower& f, Lying& l) {
         int calls = 0;
         // The counter is captured by copy because the hook stays in l after this lambda has
         // returned. The fourth call meets the error, and by then blocks 1 and 2 have been read.
         l.on_id_at = [&, calls]() mutable {
           if (++calls == 4) source.fail_with("timed out");
         };
         auto r = f.apply_blocks(l);
         // Lying passes calls on to the shared source, so the error must be cleared here or the
         // honest sync at the end of the loop would fail too.
         source.fail_with(std::nullopt);
         return r;
       },
       false, 2},
      {"to the tip", [](ChainFollower& f, Lying& l) { return f.apply_blocks(l); }, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wallet fresh = in_memory();
    ChainFollower f(fresh);
    Lying lying(source);
    const auto r = c.call(f, lying);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(max_height(fresh), c.stored);
    if (r) {
      // The height reported must match what was written, also when the deadline ended the call
      // after block 1.
      EXPECT_EQ(static_cast<int64_t>(r->height), c.stored);
    }
    ASSERT_TRUE(f.apply_blocks(source));
    EXPECT_EQ(rows_of(fresh), from_scratch(source));
  }
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
