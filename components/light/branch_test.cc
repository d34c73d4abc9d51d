/*
 * Checks the branch walk, the six-block test, the group count, the staleness limit and the
 * finality view against a real store in a temporary directory. The fixture builds an active chain
 * up to height 12 and a stored side branch that leaves it at height 5 and ends at 14. Most
 * expected values follow from those heights, so changing the fixture shifts them. The last test
 * moves the store into a LightSource and damages it on purpose to see which error is kept.
 */
#include "components/light/branch.h"

#include "components/light/source.h"

#include <gtest/gtest.h>

#include "components/light/headers_testing.h"

namespace tallwick::light {
namespace {

using testing::chain;
using testing::id_of;
using testing::mine;
using testing::regtest;
using testing::TempDir;

class Branches : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HeaderStore::open(dir_.db(), regtest());
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
    main_ = chain(12);
    // The first element is left out of the batch, so main_[i] is the header at height i and
    // side_[i] the one at height 6 + i.
    ASSERT_TRUE(store_->add_headers(std::vector(main_.begin() + 1, main_.end()), testing::test_now()));
    ASSERT_TRUE(store_->set_active(id_of(main_.back())));
    side_ = mine(main_[5], 5, 9, 61, 1);  // heavier: stored, not active
    ASSERT_TRUE(store_->add_headers(side_, testing::test_now()));
  }
  TempDir dir_;
  std::optional<HeaderStore> store_;
  std::vector<HeaderWithProof> main_, side_;
};

TEST_F(Branches, AWalkStopsAtTheActiveChain) {
  auto on_active = *branch::find_branch(*store_, id_of(main_[12]));
  ASSERT_TRUE(on_active);
  EXPECT_TRUE(on_active->ids.empty());
  EXPECT_EQ(on_active->fork_height, 12u);

  auto b = *branch::find_branch(*store_, id_of(side_.back()));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->fork_height, 5u);
  EXPECT_EQ(b->tip_height, 14u);
  EXPECT_EQ(b->ids.front(), id_of(side_.front()));
  EXPECT_EQ(*b->id_at(*store_, 5), std::optional<BlockId>(id_of(main_[5])));
  EXPECT_EQ(*b->id_at(*store_, 6), std::optional<BlockId>(id_of(side_[0])));
  // Height 15 is one past the tip: 15 - 5 - 1 is 9, the size of the list, so the lookup gives
  // nothing instead of failing.
  EXPECT_EQ(*b->id_at(*store_, 15), std::nullopt);

  // One mark at height 9, well below the tip, is enough to refuse the whole branch. That is an
  // empty result, while an unknown tip is an error.
  ASSERT_TRUE(store_->mark_invalid(id_of(side_[3])));
  EXPECT_FALSE(*branch::find_branch(*store_, id_of(side_.back())));
  auto missing = branch::find_branch(*store_, Hash32{9});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "header store is damaged: a branch tip is not stored");
}

TEST_F(Branches, WithinSixInEitherOrder) {
  const BlockId top = id_of(main_[12]);
  EXPECT_TRUE(*branch::within_six(*store_, top, id_of(main_[6])));
  EXPECT_TRUE(*branch::within_six(*store_, id_of(main_[6]), top));
  // Heights 12 and 5 are seven apart, one over the limit; the pair at 12 and 6 above sits exactly
  // on it.
  EXPECT_FALSE(*branch::within_six(*store_, top, id_of(main_[5])));
  EXPECT_FALSE(*branch::within_six(*store_, id_of(main_[5]), top));
  EXPECT_TRUE(*branch::within_six(*store_, top, top));
  // Both headers are at height 8, so the gap is 0 and only their differing ids give the answer.
  EXPECT_FALSE(*branch::within_six(*store_, id_of(side_[2]), id_of(main_[8])));
  EXPECT_FALSE(*branch::within_six(*store_, Hash32{1}, top));
}

TEST_F(Branches, NodesCountOncePerNetworkGroup) {
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return wire::SocketAddr::v4({a, b, c, d}, 1); };
  ByteArray<16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10;
  mapped[13] = 1;
  mapped[15] = 9;
  const BlockId tip = id_of(main_[12]);
  const std::vector<NodeReport> reports = {{v4(10, 1, 0, 5), tip},
                                           {v4(10, 1, 200, 7), tip},
                                           {wire::SocketAddr::v6(mapped, 1), tip},
                                           {v4(10, 2, 0, 5), id_of(main_[9])},
                                           {v4(10, 3, 0, 5), id_of(side_[0])}};
  // The first three reports share the group 4, 10, 1, the mapped address included. The fourth adds
  // a second group, its tip being three blocks down the same line. The fifth reports a side header
  // at height 6, within six by height but not an ancestor, so it is not counted.
  EXPECT_EQ(*branch::count_net_groups(*store_, reports, tip), 2u);
  ByteArray<16> v6{0x20, 0x01, 0x0d, 0xb8, 7};
  EXPECT_EQ(branch::net_group(wire::SocketAddr::v6(v6, 1)), (Bytes{6, 0x20, 0x01, 0x0d, 0xb8}));
}

TEST(BranchStale, TheLimitFollowsTheWindow) {
  const auto& main = consensus::Params::for_network(consensus::Network::Mainnet);
  const uint64_t now = 2'000'000'000;
  EXPECT_FALSE(branch::tip_is_stale(now - 34'530, now, main));
  // The comparison is strict: an age equal to the limit still passes and one second more is stale.
  EXPECT_TRUE(branch::tip_is_stale(now - 34'531, now, main));
  EXPECT_FALSE(branch::tip_is_stale(0, now, regtest()));
}

TEST_F(Branches, TheFinalityViewKeepsTheFirstStoreError) {
  auto b = *branch::find_branch(*store_, id_of(side_.back()));
  ASSERT_TRUE(b);
  auto held = std::move(*store_);
  // The moved-from store is cleared so that later access goes through src, which now owns it.
  store_.reset();
  LightSource src(std::move(held), {});
  FfgView view(src, *b);
  EXPECT_EQ(view.ancestor_at(7), std::optional<BlockId>(id_of(side_[1])));
  EXPECT_EQ(view.ancestor_at(3), std::optional<BlockId>(id_of(main_[3])));
  EXPECT_TRUE(view.draw_seed_at(3));
  ASSERT_TRUE(src.with_store([&](HeaderStore& s) {
    return s.db().run("UPDATE headers SET seed = NULL WHERE hash = ?1", {id_of(side_[1])});
  }));
  // Height 7 is in the branch's own list, so the id is found and it is the missing seed that sets
  // the first error.
  EXPECT_FALSE(view.draw_seed_at(7));
  ASSERT_TRUE(src.with_store([](HeaderStore& s) { return s.db().exec("DROP TABLE active"); }));
  // Height 2 is below the fork and needs the dropped table, which raises a second error that must
  // not replace the first.
  EXPECT_FALSE(view.ancestor_at(2));
  ASSERT_TRUE(view.error());
  EXPECT_EQ(view.error()->text(), "header store is damaged: a stored header has no draw seed");
}

}  // namespace
}  // namespace tallwick::light
