/*
 * Feeds runs of regtest headers to a header store on disk and checks the rows, tips and best
 * header that result. Each fixture test opens its own store, which starts with the genesis header
 * alone. Chains are built first, cut into runs and added one call at a time, and the order of
 * calls matters: an earlier run sets the best header or the pending branch that the next one is
 * judged against. Failure cases also count rows, to show that a refused run leaves none behind.
 * The RandomX test builds its own headers, because it needs real hashes on both sides of the
 * target.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/model/monero.h"
#include "components/consensus/model/monero_testing.h"
#include "components/consensus/pow/merged.h"
#include "components/light/headers.h"
#include "components/light/headers_testing.h"
#include "components/pow-algos/randomx.h"

namespace tallwick::light {
namespace {

using testing::chain;
using testing::id_of;
using testing::mine;
using testing::regtest;
using testing::TempDir;
using testing::test_now;

using Headers = std::vector<HeaderWithProof>;

// Takes from up to but not including to. Genesis sits at index 0 of a chain, so an index is also a
// height: slice(all, 1, 31) holds heights 1 to 30.
Headers slice(const Headers& all, std::size_t from, std::size_t to) {
  return Headers(all.begin() + from, all.begin() + to);
}

class AddHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HeaderStore::open(dir_.db(), regtest());
    ASSERT_TRUE(s) << s.error().text();
    store_.emplace(std::move(*s));
  }
  HeaderStore& store() { return *store_; }
  // Genesis is counted too, so a store with ten added headers has eleven rows.
  int64_t rows() {
    sql::Stmt st = *store().db().prepare("SELECT COUNT(*) FROM headers");
    EXPECT_TRUE(*st.step());
    return st.integer(0);
  }
  LightResult<HeaderAddOutcome> add(const Headers& run) { return store().add_headers(run, test_now()); }

  // Declared before store_ so that it is destroyed after it, as members go in reverse order; the
  // store is closed while its directory object still exists.
  TempDir dir_;
  std::optional<HeaderStore> store_;
};

TEST_F(AddHeaders, ARunOnTheBestIsStoredWithItsWorkAndBackPointers) {
  const Headers all = chain(30);
  auto out = add(slice(all, 1, 31));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stored, 30u);
  EXPECT_TRUE(out->best_changed);
  EXPECT_FALSE(out->reorganised);
  EXPECT_EQ(*store().best(), id_of(all[30]));
  auto top = *store().header_row(id_of(all[30]));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->height, 30u);
  // A row's pointer for its own algorithm names the row itself, and an algorithm the chain has not
  // used has no pointer.
  EXPECT_EQ(top->last_of_algo[0], std::optional<BlockId>(id_of(all[30])));
  EXPECT_FALSE(top->last_of_algo[2]);
  const uint512_t genesis_work = store().header_row(id_of(all[0])).value().value().work;
  EXPECT_GT(top->work, genesis_work);
  EXPECT_EQ(*store().best_tips(64), std::vector<BlockId>(1, id_of(all[30])));
}

TEST_F(AddHeaders, ContextWindowsComeFromTheStoredChain) {
  const Headers all = chain(5);
  ASSERT_TRUE(add(slice(all, 1, 6)));
  // recent_headers counts genesis and recent_algos does not, hence six entries here and five below
  // for the same tip.
  EXPECT_EQ(store().recent_headers(id_of(all[0]))->size(), 1u);
  EXPECT_EQ(store().recent_headers(id_of(all[5]))->size(), 6u);
  auto gw = *store().pow_windows(id_of(all[0]));
  EXPECT_TRUE(gw.history.recent_algos.empty());
  EXPECT_EQ(gw.history.next_height, 1u);
  auto w = *store().pow_windows(id_of(all[5]));
  EXPECT_EQ(w.history.recent_algos.size(), 5u);
  EXPECT_EQ(w.history.algos[0].entries.size(), 5u);
  EXPECT_EQ(w.history.algos[0].last_height, 5u);
  EXPECT_EQ(w.history.next_height, 6u);
}

// The next run starts from the context the last one kept: it must be what
// the stored chain gives, across every window's edge.
TEST_F(AddHeaders, TheContextKeptForTheNextRunIsTheStoredChains) {
  const Headers all = chain(301);
  std::size_t at = 1;
  // The lengths add up to 301, so the last run ends at index 302, the size of the chain with
  // genesis. From the second run on, each starts from the context kept by the one before, so an
  // error in it would carry forward and show.
  for (std::size_t n : {1, 10, 1, 100, 101, 88}) {
    ASSERT_TRUE(add(slice(all, at, at + n)));
    at += n;
    const BlockId tip = id_of(all[at - 1]);
    const auto& kept = store().run_end();
    ASSERT_TRUE(kept);
    const auto row = store().header_row(tip).value().value();
    EXPECT_EQ(kept->tip.id, tip);
    EXPECT_EQ(kept->tip.height, row.height);
    EXPECT_EQ(kept->tip.work, row.work);
    EXPECT_EQ(kept->tip.last_of_algo, row.last_of_algo);
    EXPECT_EQ(kept->tip.last_merged, row.last_merged);
    EXPECT_EQ(kept->recent, *store().recent_headers(tip));
    EXPECT_EQ(kept->history, store().pow_windows(tip)->history) << "after " << at - 1;
  }
  EXPECT_EQ(at, all.size());
}

// A run that fails keeps nothing, so the run after it is an orphan, not a
// child of headers that were rolled back.
TEST_F(AddHeaders, AFailedRunKeepsNoContext) {
  const Headers all = chain(30);
  ASSERT_TRUE(add(slice(all, 1, 11)));
  Headers bad = slice(all, 11, 21);
  // Breaking the last header lets nine good ones be written first, so the row count below shows
  // that they were rolled back.
  bad.back().header.prev_id = Hash32{1};
  ASSERT_FALSE(add(bad));
  EXPECT_FALSE(store().run_end());
  // Height 21 needs height 20, which went with the failed run.
  auto out = add(slice(all, 21, 31));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, LightError::Kind::Orphan);
  EXPECT_EQ(rows(), 11);
  ASSERT_TRUE(add(slice(all, 11, 31)));
  EXPECT_EQ(*store().best(), id_of(all[30]));
}

TEST(RandomxSeed, HeightFollowsTheSeedSchedule) {
  struct Case {
    uint64_t height, seed_height;
  };
  // The function takes the parent's height, hence the minus one. The seed moves on only 65 blocks
  // after a multiple of 2048: header 2112 still uses height 0, and 2113 is the first to use 2048.
  for (Case c : {Case{2'112, 0}, Case{2'113, 2'048}, Case{4'160, 2'048}, Case{4'161, 4'096}})
    EXPECT_EQ(randomx_seed_height(c.height - 1), c.seed_height) << c.height;
}

TEST_F(AddHeaders, KnownHeadersBelowTheBestAreWeighedNotWritten) {
  const Headers all = chain(20);
  ASSERT_TRUE(add(slice(all, 1, 21)));
  // Heights 5 to 11 attach to height 4, which is stored but is not the best, so all seven are
  // treated as a side branch although they have rows already.
  auto out = add(slice(all, 5, 12));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stored, 0u);
  EXPECT_EQ(out->pending, 7u);
  EXPECT_EQ(rows(), 21);
}

TEST_F(AddHeaders, AZeroWorkHeaderOnTheBestStillBecomesTheBest) {
  const Headers all = chain(3);
  ASSERT_TRUE(add(slice(all, 1, 4)));
  // This header comes so late that it counts for no work. The totals are then equal, and the
  // greater height decides.
  const Headers late = mine(all[3], 3, 1, 600);
  auto out = add(late);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->best_changed);
  EXPECT_EQ(store().header_row(id_of(late[0])).value()->work,
            store().header_row(id_of(all[3])).value()->work);
}

TEST_F(AddHeaders, ASideBranchIsStoredOnceItOutweighsTheBest) {
  const Headers all = chain(20);
  ASSERT_TRUE(add(slice(all, 1, 21)));
  // The branch leaves at height 10 and ends at 22, against a best of 20. Its first five headers
  // reach only 15 and stay in memory.
  const Headers side = mine(all[10], 10, 12, 61, 1);
  auto first = add(slice(side, 0, 5));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->stored, 0u);
  EXPECT_EQ(first->pending, 5u);
  EXPECT_EQ(rows(), 21);
  // The locator leads with the branch being weighed.
  EXPECT_EQ(store().locator()->front(), id_of(side[4]));
  auto second = add(slice(side, 5, 12));
  ASSERT_TRUE(second) << second.error().text();
  // The second call brings seven headers, but the five held from the first are written with them.
  EXPECT_EQ(second->stored, 12u);
  EXPECT_TRUE(second->best_changed);
  EXPECT_TRUE(second->reorganised);
  EXPECT_EQ(second->fork_height, 10u);
  EXPECT_EQ(*store().best(), id_of(side.back()));
  EXPECT_FALSE(store().pending_branch());
  // The old best at height 20 remains a tip beside the new one.
  EXPECT_EQ(store().best_tips(64)->size(), 2u);
}

TEST_F(AddHeaders, EqualWorkAndHeightNeverReplaceTheBest) {
  const Headers all = chain(5);
  ASSERT_TRUE(add(slice(all, 1, 6)));
  // Same parent, same height and same work as the best header but another id, so neither part of
  // the comparison favours it and it stays pending.
  const Headers twin = mine(all[4], 4, 1, 61, 2);
  auto out = add(twin);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->pending, 1u);
  EXPECT_EQ(*store().best(), id_of(all[5]));
}

TEST_F(AddHeaders, ABrokenLinkStoresNothingOfTheRun) {
  const Headers all = chain(5);
  Headers run = slice(all, 1, 6);
  // This is height 3, so heights 1 and 2 are already written when the link fails. The single row
  // left is genesis.
  run[2].header.prev_id = Hash32{1};
  auto out = add(run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "a node sent invalid data: headers do not follow one another");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(*store().best(), id_of(all[0]));
}

// Each header rule broken by a run on the best header, and what it reads as.
TEST_F(AddHeaders, BrokenRulesReadAsTheirErrors) {
  const Headers all = chain(12);
  ASSERT_TRUE(add(slice(all, 1, 10)));  // best at 9
  struct Case {
    const char* name;
    std::function<Headers()> run;
    LightError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"orphan", [&] { return mine(HeaderWithProof{}, 40, 2); }, LightError::Kind::Orphan,
       "a header does not connect to any known header"},
      {"stake root inside a period",
       [&] {
         Headers r = mine(all[9], 9, 2);  // 10 starts a period, 11 does not
         r[1].header.stake_root = Hash32{5};
         // The changed root changes what the proof covers, so the nonce is ground again. Otherwise
         // the header would fail its proof of work, which insert_run checks before the stake root.
         if (!consensus::pow::grind_nonce(r[1].header, regtest())) std::abort();
         return r;
       },
       LightError::Kind::Invalid,
       "a node sent invalid data: a header's stake root differs from its period's"},
      {"clock",
       [&] {
         Headers r = mine(all[9], 9, 1, 200'000'000);
         return r;
       },
       LightError::Kind::Network, "a new block is ahead of this computer's clock; check the time"},
      {"bad proof of work",
       [&] {
         // A nonce that grinding would step past does not meet the target.
         Headers r = mine(all[9], 9, 1);
         for (;;) {
           // The grind works on a copy, so r keeps the nonce under test. When the copy ends on
           // another nonce, the one in r fell short and is the one wanted.
           r[0].header.nonce += 1;
           BlockHeader probe = r[0].header;
           if (consensus::pow::grind_nonce(probe, regtest()) && probe.nonce != r[0].header.nonce) return r;
         }
       },
       LightError::Kind::Invalid, ""},
  };
  for (const Case& c : cases) {
    auto out = add(c.run());
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind, c.kind) << c.name << ": " << out.error().text();
    // An empty text leaves the wording unchecked and compares only the kind.
    if (!c.text.empty()) {
      EXPECT_EQ(out.error().text(), c.text) << c.name;
    }
    // All cases share one store, so each must leave genesis and the nine headers as they were for
    // the next.
    EXPECT_EQ(rows(), 10) << c.name;
  }
}

TEST_F(AddHeaders, TheStakeRootMayChangeAtAPeriodStart) {
  const Headers all = chain(9);
  ASSERT_TRUE(add(slice(all, 1, 10)));  // best at 9; 10 starts a period on regtest
  Headers r = mine(all[9], 9, 2);
  r[0].header.stake_root = Hash32{5};
  if (!consensus::pow::grind_nonce(r[0].header, regtest())) std::abort();
  // The second header still links to the first one's old id, which the new root and nonce have
  // changed. It is dropped, and a new child is mined on the altered header.
  r = Headers{r[0]};
  Headers next = mine(r[0], 10, 1);
  r.push_back(next[0]);
  auto out = add(r);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stored, 2u);
}

TEST_F(AddHeaders, ASideBranchTooLongToWeighIsDiscarded) {
  const Headers all = chain(2);
  ASSERT_TRUE(add(slice(all, 1, 3)));
  // This branch is far taller than the best chain, which ends at height 2, but weigh_branch tests
  // its size inside the loop, before any work is compared.
  const Headers side = mine(all[0], 0, 50'001, 59, 3);
  auto out = add(side);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "a fork too long to weigh; trying other nodes");
  EXPECT_FALSE(store().pending_branch());
}

TEST_F(AddHeaders, ForkHeightMeetsWhereTwoBranchesPart) {
  const Headers all = chain(8);
  ASSERT_TRUE(add(slice(all, 1, 9)));
  // Seven headers from height 3 reach 10 and beat the best at 8, so the branch is written and
  // fork_height can read its rows.
  const Headers side = mine(all[3], 3, 7, 61, 4);
  ASSERT_TRUE(add(side));
  EXPECT_EQ(*store().fork_height(id_of(all[8]), id_of(side.back())), 3u);
  // Height 5 is an ancestor of height 8, so the fork is the ancestor itself.
  EXPECT_EQ(*store().fork_height(id_of(all[8]), id_of(all[5])), 5u);
}

// RandomX machines over one light-mode cache per seed, built once for the
// whole binary: the caches are what is slow.
pow_algos::RandomxVm& randomx_vm(const Hash32& seed) {
  static std::map<Hash32, std::unique_ptr<pow_algos::RandomxVm>> vms;
  // A new seed leaves a null pointer in the map, which is the sign to build its machine. The
  // returned reference stays valid as seeds are added, since the map holds pointers and the
  // machines do not move.
  auto& vm = vms[seed];
  if (!vm) {
    auto cache = pow_algos::RandomxCache::new_(seed);
    if (!cache) std::abort();
    auto made = pow_algos::RandomxVm::from_cache(*cache);
    if (!made) std::abort();
    vm = std::make_unique<pow_algos::RandomxVm>(std::move(*made));
  }
  return *vm;
}

// A RandomX header on `parent` naming `seed`: native, or merge-mined when
// `merged`; its proof meets the target or, with `meets` false, misses it.
// Returns the header with the RandomX hash of its proof.
std::pair<HeaderWithProof, Hash32> randomx_header(const HeaderWithProof& parent, const Hash32& seed,
                                                  bool merged, bool meets = true) {
  const auto& p = regtest();
  HeaderWithProof e;
  e.header.version = 5;
  e.header.prev_id = id_of(parent);
  e.header.stake_root = parent.header.stake_root;
  e.header.bits = p.pow_limit_bits[2];
  e.header.algo = consensus::Algo::RandomX;
  e.header.extra = seed;
  const uint256_t target = *consensus::pow::target_from_bits(e.header.bits);
  const Hash32 tag = consensus::testing::monero_chain_tag(p);
  // Tries up to 256 variants until one falls on the wanted side of the target. A native header
  // varies its nonce; a merge-mined one keeps nonce 0 and varies its time, which changes the
  // header hash its Monero proof commits to.
  for (uint64_t k = 0; k < 256; ++k) {
    e.header.time = parent.header.time + 60 + (merged ? k : 0);
    e.header.nonce = merged ? 0 : k;
    // A native proof hashes the encoded header, while a merge-mined one hashes the blob that the
    // Monero check returns.
    Bytes blob = common::codec::to_bytes(e.header);
    if (merged) {
      consensus::MoneroProof proof = consensus::testing::monero_proof_for(e.header.hash(), regtest());
      auto b = consensus::monero_mm::check(proof, e.header.hash(), tag);
      if (!b) std::abort();
      blob = std::move(*b);
      e.proof = consensus::PowProof::monero(std::move(proof));
    }
    const Hash32 hash = randomx_vm(seed).hash(blob);
    if (consensus::pow::hash_meets_target(hash, true, target) == meets) return {e, hash};
  }
  std::abort();
}

// Native RandomX headers are stored first and their proofs hashed at the end
// of the run, one machine per seed; a merge-mined one naming a new seed
// records the merged-seed state the headers after it point to; a proof short
// of its target refuses the whole run.
TEST_F(AddHeaders, RandomXProofsAreCheckedAfterTheRunAndAMergedSeedIsRecorded) {
  const Headers base = chain(3);
  // At these low heights the seed height is 0, so the chain's own seed is the id of genesis.
  const Hash32 chain_seed = id_of(base[0]);
  Hash32 monero_seed;
  monero_seed.fill(0x5a);
  Headers run(base.begin() + 1, base.end());
  const auto [native, native_hash] = randomx_header(run.back(), chain_seed, false);
  run.push_back(native);
  const auto [merged, merged_hash] = randomx_header(run.back(), monero_seed, true);
  run.push_back(merged);
  const auto [after, after_hash] = randomx_header(run.back(), chain_seed, false);
  run.push_back(after);
  auto out = add(run);
  ASSERT_TRUE(out) << out.error().text();
  // Three base headers at heights 1 to 3, then the native, merge-mined and second native ones at 4
  // to 6.
  EXPECT_EQ(out->stored, 6u);

  struct Row {
    const HeaderWithProof* e;
    Hash32 hash;
    std::optional<BlockId> last_merged;
  };
  // The header before the merge-mined one has no pointer, the merge-mined one points to itself,
  // and the one after inherits that pointer.
  for (const Row& r : {Row{&native, native_hash, std::nullopt}, Row{&merged, merged_hash, id_of(merged)},
                       Row{&after, after_hash, id_of(merged)}}) {
    const auto row = *store().header_row(id_of(*r.e));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->seed, std::optional<Hash32>(consensus::merged::block_seed(r.e->header, r.hash)));
    EXPECT_EQ(row->last_merged, r.last_merged);
  }
  const auto top = *store().header_row(id_of(after));
  EXPECT_FALSE(store().merged_seed_state(*top)->recent.empty());

  const int64_t before = rows();
  // The header short of its target has a good child, so both rows are written before the deferred
  // check reaches the bad proof. The unchanged row count shows that the child went too.
  const auto [short_of, short_hash] = randomx_header(after, chain_seed, false, false);
  const auto [next, next_hash] = randomx_header(short_of, chain_seed, false);
  auto refused = add({short_of, next});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LightError::Kind::Invalid);
  EXPECT_EQ(refused.error().text(), "a node sent invalid data: header " + hex::encode(id_of(short_of)) +
                                        ": its proof of work doesn't meet its target");
  EXPECT_EQ(rows(), before);
  EXPECT_FALSE(*store().header_row(id_of(short_of)));
}

}  // namespace
}  // namespace tallwick::light
