// The heir's side on a real regtest chain: the owner's wallet pays its plan's
// lock and spends from it; the heir adds the claim code through the lock
// watch, with the wallet lock released during the passes, and claims.
#include "components/wallet-core/ledger/plan_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "components/chain-source/chain_source_testing.h"
#include "components/common/address.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/ledger/ledger.h"
#include "components/wallet-core/ledger/ledger_testing.h"
#include "components/wallet-core/ledger/sync.h"
#include "components/wallet-core/safety/state.h"
#include "components/wallet-core/safety/wallet_safety.h"
#include "components/wallet-core/session/session.h"
#include "components/wallet-core/store/db_testing.h"

namespace tallwick::wallet_core::ledger {
namespace {

using namespace testing;
using chain_source::SourceResult;
using consensus::BlockId;
namespace ct = consensus::chain_testing;

constexpr auto kNet = common::Network::Regtest;
constexpr KdfParams kFast{8, 1, 1};
constexpr uint32_t kWait = 62;

// Forwards to the chain; counts filter reads, can call blocks cancelled or
// hand out another header.
struct Watched : chain_source::testing::ForwardingSource {
  using ForwardingSource::ForwardingSource;
  std::atomic<uint64_t> filters{0};
  std::function<void()> on_filter;
  std::optional<BlockId> cancelled;
  std::optional<uint64_t> swap_header_at;  // answers this height's header with its parent's

  SourceResult<std::optional<chain_source::HeaderInfo>> header_info(const BlockId& id) override {
    auto r = inner.header_info(id);
    if (r && *r && swap_header_at && (*r)->height == *swap_header_at) {
      const auto parent = inner.header_info((*r)->header.prev_id);
      if (parent && *parent) {
        auto shifted = **r;
        shifted.header.prev_id = (*parent)->header.prev_id;
        return std::optional<chain_source::HeaderInfo>(shifted);
      }
    }
    return r;
  }
  SourceResult<std::optional<consensus::BlockFilter>> block_filter(const BlockId& id) override {
    ++filters;
    if (on_filter) on_filter();
    return inner.block_filter(id);
  }
  SourceResult<bool> block_votes(const BlockId& id) override {
    if (cancelled && *cancelled == id) return true;
    return inner.block_votes(id);
  }
};

Key33 pub_of(const store::KeySet& keys, store::KeyChain chain, uint32_t idx) {
  return *store::wallet::public_key_of(*store::wallet::derive_chain_key(keys, chain, idx));
}

// Owner (own database) and heir (with its folder, so the claims list is real)
// on one chain. The owner's plan 0 names the heir's key 5; its lock is paid
// by the coinbases of blocks 1 and 2, and block 103 spends the first coin.
struct Inheritance : ::testing::Test {
  ct::Chain chain{consensus::Params::for_network(kNet)};
  chain_source::testing::MemoryChainSource memory{chain};
  Watched source{memory};
  TempDir owner_dir, heir_dir;
  store::Wallet owner = open_wallet(owner_dir.path / "wallet.db", kOtherPhrase);
  FakeSafety owner_safety;
  Ledger owner_ledger{owner, owner_safety};
  store::Wallet heir = session::create(heir_dir.path, kNet, kPhrase, "password1", kFast, false).value();
  FakeSafety heir_safety;
  Guarded<Ledger> heir_ledger{"wallet", heir, heir_safety};
  ChainFollower heir_sync{heir};
  Hash32 theirs{0x77};
  InheritancePlan plan;
  Hash32 lock{};
  std::string code;
  consensus::Txid spend{};

  void mine(int n, const Hash32& to, std::vector<consensus::Transaction> txs = {}) {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(
          chain_source::testing::mine_block(chain, to, i == 0 ? txs : std::vector<consensus::Transaction>{}),
          std::nullopt);
  }
  void sync(store::Wallet& w) {
    ChainFollower f(w);
    auto r = f.apply_blocks(memory);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::string rows(store::Wallet& w, const std::string& sql) { return store::rows_text(w.db(), sql); }

  void SetUp() override {
    plan.number = 0;
    plan.heir_key_index = 5;
    plan.heir_key = pub_of(heir.keys(), store::KeyChain::Heir, 5);
    plan.wait_blocks = kWait;
    plan.made_at_height = 0;
    lock = *plan_lock(owner.keys(), plan);
    const Secret<64> seed(owner.keys().seed);
    const Bytes note = *plan_note::seal(PlanNote{NoteKind::Start, plan}, hd::plan_note_key(seed, kNet));
    ASSERT_TRUE(
        owner.db().run("INSERT INTO plan_notes (note, txid, height) VALUES (?1, ?2, 1)", {note, theirs}));
    ASSERT_TRUE(owner.repair_addresses());
    code = *store::inheritance::encode_claim_code(
        store::Claim{pub_of(owner.keys(), store::KeyChain::Plan, 0), 5, kWait, 0}, owner.params());

    mine(2, lock);
    mine(100, theirs);
    sync(owner);
    const auto coins = owner_ledger.unspent_coins().value();
    std::optional<OutPoint> first;
    for (const auto& c : coins)
      if (c.lock() == lock && c.height == 1) first = c.outpoint();
    ASSERT_TRUE(first);
    const auto to = *common::address::encode(owner.params().address_prefix, theirs);
    auto p = owner_ledger.prepare_send(to, 1'000'000, {std::nullopt, {*first}});
    ASSERT_TRUE(p) << p.error().text();
    spend = consensus::tx::txid(p->transaction);
    mine(1, theirs, {p->transaction});
    mine(3, theirs);
    sync(heir);
  }
  Hash32 claim_lock_of_heir() {
    return *store::wallet::claim_lock(heir.keys(),
                                      *store::inheritance::decode_claim_code(code, heir.params()));
  }
};

TEST_F(Inheritance, AddedClaimRecordsThePlansCoinsAndTheHeirClaimsThem) {
  auto r = add_claim(heir_ledger, source, code);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(claim_lock_of_heir(), lock);
  const std::string at = "x'" + hex::encode(lock) + "'";
  EXPECT_EQ(rows(heir, "SELECT height, spent_height FROM coins WHERE lock = " + at + " ORDER BY height"),
            "1,103;2,NULL;103,NULL;");  // the spend's change went back to the plan
  EXPECT_EQ(rows(heir, "SELECT COUNT(*), SUM(received), SUM(sent) FROM history WHERE label = 'inheritance'"),
            "3,0,0;");
  EXPECT_EQ(rows(heir, "SELECT height FROM history WHERE txid = x'" + hex::encode(spend) + "'"), "103;");
  EXPECT_EQ(safety::load_safety(heir).value().claims, std::vector<std::string>{code});
  ASSERT_EQ(heir.claims().size(), 1u);
  EXPECT_FALSE(heir.claim_rescan_from().value());

  // Adding it again is refused; so is the owner adding his own plan.
  Guarded<Ledger>::Lock heir_held(heir_ledger);
  EXPECT_EQ(heir_held->begin_claim(code).error().text(), "that inheritance is already added");
  auto own = owner_ledger.begin_claim(code);
  EXPECT_TRUE(own) << own.error().text();

  // The second coin has waited long enough: the claim pays it to the heir.
  auto c = heir_held->prepare_claim(0);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->transaction.inputs.size(), 1u);
  EXPECT_EQ(heir_safety.admitted.back().amount, c->fee);
  EXPECT_EQ(heir_held->prepare_claim(1).error().text(), "no such inheritance");
  ASSERT_TRUE(source.submit_tx(c->transaction)) << "the chain refuses the claim";
  mine(1, theirs, {c->transaction});
}

// The passes read the chain while another thread holds the wallet lock:
// the first filter read waits until a prober thread has taken the lock, and
// the pass then goes on to the tip with the lock held there.
TEST_F(Inheritance, WatchPassesRunWithTheWalletLockReleased) {
  using namespace std::chrono_literals;
  std::mutex m;
  std::condition_variable cv;
  bool in_pass = false, main_holds = false, passed = false, usable = false;
  const uint64_t tip = chain.height();
  source.on_filter = [&] {
    std::unique_lock<std::mutex> g(m);
    if (!in_pass) {
      in_pass = true;
      cv.notify_all();
      cv.wait_for(g, 20s, [&] { return main_holds; });
    }
    if (source.filters.load() >= tip - 1) cv.notify_all();
  };
  std::optional<WalletResult<void>> result;
  std::thread adder([&] { result = add_claim(heir_ledger, source, code); });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 20s, [&] { return in_pass; }));
  }
  // Blocks for as long as the adder holds the lock.
  std::thread prober([&] {
    Guarded<Ledger>::Lock held(heir_ledger);
    std::unique_lock<std::mutex> g(m);
    main_holds = true;
    cv.notify_all();
    passed = cv.wait_for(g, 20s, [&] { return source.filters.load() >= tip - 1; });
    usable = static_cast<bool>(held->balances());  // the wallet stays usable meanwhile
  });
  bool locked = false;
  {
    std::unique_lock<std::mutex> g(m);
    locked = cv.wait_for(g, 5s, [&] { return main_holds; });
  }
  EXPECT_TRUE(locked) << "the wallet lock is held during the watch pass";
  prober.join();
  EXPECT_TRUE(passed) << "the watch did not read the chain while the wallet was locked";
  EXPECT_TRUE(usable);
  adder.join();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().text() : "no result");
  EXPECT_EQ(heir.claims().size(), 1u);
}

// Once added, the claim's lock is one of the heir's watch items: the sync
// finds the next payment to the plan and labels it.
TEST_F(Inheritance, AfterTheClaimTheSyncFollowsThePlansLock) {
  ASSERT_TRUE(add_claim(heir_ledger, source, code));
  // The owner pays someone from the plan; the change goes back to the plan.
  sync(owner);
  auto p = owner_ledger.prepare_send(*common::address::encode(owner.params().address_prefix, theirs),
                                     1'000'000, {});
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->transaction.outputs.at(1).lock, lock);
  mine(1, theirs, {p->transaction});
  sync(heir);
  const std::string h = std::to_string(chain.height());
  EXPECT_EQ(rows(heir, "SELECT COUNT(*) FROM coins WHERE height = " + h + " AND lock = x'" +
                           hex::encode(lock) + "'"),
            "1;");
  EXPECT_EQ(rows(heir, "SELECT received, sent, label FROM history WHERE height = " + h), "0,0,inheritance;");
}

// A claim that cannot be kept (here: no safety state to keep it in) leaves
// no rows behind.
TEST_F(Inheritance, AClaimThatCannotBeKeptTakesItsRowsBack) {
  TempDir d;
  store::Wallet bare = open_wallet(d.path / "wallet.db", kPhrase);
  sync(bare);
  FakeSafety s;
  Ledger l(bare, s);
  auto watch = l.begin_claim(code);
  ASSERT_TRUE(watch) << watch.error().text();
  ASSERT_TRUE(watch_scan(*watch, source, watch->end - 1, watch->end));
  EXPECT_EQ(watch->found.size(), 3u);
  auto r = l.finish_claim(*watch, source);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("without its folder"), std::string::npos) << r.error().text();
  EXPECT_EQ(rows(bare, "SELECT COUNT(*) FROM coins WHERE lock = x'" + hex::encode(lock) + "'"), "0;");
  EXPECT_EQ(rows(bare, "SELECT COUNT(*) FROM history WHERE label = 'inheritance'"), "0;");
  EXPECT_TRUE(bare.claims().empty());
}

TEST_F(Inheritance, ChainChangesUnderTheWatchRefuseTheFinish) {
  struct Case {
    const char* name;
    std::function<void(PlanWatch&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"another lock", [](PlanWatch& w) { w.lock[0] ^= 1; },
       "the wallet changed while looking; add the code again"},
      {"read past the wallet's tip", [&](PlanWatch& w) { w.height = chain.height() + 1; },
       "the chain data received does not check out (the network's chain changed; sync and try again); not "
       "using it"},
      {"anchor not the wallet's tip", [](PlanWatch& w) { w.anchor->id[0] ^= 1; },
       "the chain data received does not check out (the network's chain changed; sync and try again); not "
       "using it"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Guarded<Ledger>::Lock heir_held(heir_ledger);
    auto watch = heir_held->begin_claim(code);
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch_scan(*watch, source, watch->end, watch->end));
    k.change(*watch);
    auto r = heir_held->finish_claim(*watch, source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), k.text);
    EXPECT_EQ(rows(heir, "SELECT COUNT(*) FROM coins"), "0;");
    EXPECT_TRUE(heir.claims().empty());
  }
}

TEST_F(Inheritance, WatchKeepsToCheckedBlocks) {
  auto fresh = [&] {
    PlanWatch w;
    w.lock = lock;
    w.items = {Bytes(lock.begin(), lock.end())};
    return w;
  };
  // A pass whose last height is not above the watch's reads nothing.
  PlanWatch idle = fresh();
  idle.height = 5;
  ASSERT_TRUE(watch_scan(idle, source, 5, 5));
  EXPECT_EQ(source.filters.load(), 0u);
  EXPECT_FALSE(idle.anchor);

  // A header that does not follow the anchor stops the watch before it.
  PlanWatch broken = fresh();
  source.swap_header_at = 3;
  auto r = watch_scan(broken, source, 10, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the chain data received does not check out (headers do not link up; sync and try again); not "
            "using it");
  EXPECT_EQ(broken.height, 2u);
  EXPECT_EQ(broken.found.size(), 2u);
  source.swap_header_at.reset();

  // A matching block cancelled by its child's votes gives nothing.
  PlanWatch cancelled = fresh();
  source.cancelled = chain.at(2).id;
  ASSERT_TRUE(watch_scan(cancelled, source, chain.height(), chain.height()));
  ASSERT_TRUE(cancelled.last_match);
  EXPECT_EQ(cancelled.last_match->height, 103u);  // the spend of the first coin matched last
  EXPECT_EQ(cancelled.found.size(), 2u);          // block 1's payment and its spend
  source.cancelled.reset();

  // Recording one watch twice writes its rows once.
  PlanWatch full = fresh();
  ASSERT_TRUE(watch_scan(full, source, chain.height(), chain.height()));
  EXPECT_EQ(full.found.size(), 3u);
  ASSERT_TRUE(record_watched_coins(heir, full));
  const std::string once = rows(heir, "SELECT hex(txid), vout, spent_height FROM coins ORDER BY txid") +
                           rows(heir, "SELECT hex(txid), label FROM history ORDER BY txid");
  ASSERT_TRUE(record_watched_coins(heir, full));
  EXPECT_EQ(rows(heir, "SELECT hex(txid), vout, spent_height FROM coins ORDER BY txid") +
                rows(heir, "SELECT hex(txid), label FROM history ORDER BY txid"),
            once);
}

}  // namespace
}  // namespace tallwick::wallet_core::ledger
