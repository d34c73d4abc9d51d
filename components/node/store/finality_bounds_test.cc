// The two bounds of the chain store's finality handling of side branches:
// the signers one side-branch attestation may name, and the fork points
// remembered as examined below the final checkpoint. Both run on synthetic
// blocks with hand-made finality records in the chain's caches, so that a
// state of a few hundred validators costs nothing to build.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "components/consensus/model/bls.h"
#include "components/consensus/stake/ffg_epoch.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/ffg_testing.h"
#include "components/node/store/chain_testing.h"
#include "components/node/store/ffg_store.h"
#include "components/node/switch/chain_switch.h"

namespace tallwick::node::chain {
namespace {

namespace ft = consensus::ffg_testing;
using consensus::Block;

// Every validator holds one stake that counts from epoch 0 on.
FfgRecordPtr record_of(const std::vector<ft::TestBlsKey>& keys) {
  FfgRecord rec;
  for (uint32_t i = 0; i < keys.size(); ++i) {
    ft::add_validator(rec.state, keys[i].pub);
    ft::put_stake(rec.state, ft::make_stake(ft::outpoint(0x51, i), keys[i].pub, 1'000'000'000));
  }
  return std::make_shared<const FfgRecord>(std::move(rec));
}

// An attestation by the members of one committee at `indices`, each
// signature real, so that only the count of signers can refuse it.
consensus::Attestation attestation(const consensus::Params& p, const consensus::AttestationData& data,
                                   uint32_t committee, const std::vector<uint32_t>& members,
                                   const std::vector<uint64_t>& indices,
                                   const std::vector<ft::TestBlsKey>& keys) {
  const Hash32 msg = consensus::ffg_signing_hash(p, "vote", data.to_bytes());
  std::vector<BlsSig96> sigs;
  for (uint64_t i : indices) sigs.push_back(consensus::ffg::bls_sign(keys[members[i]].sk(), msg));
  consensus::Attestation a;
  a.committee = committee;
  a.data = data;
  a.bits = consensus::ffg::bits_from_indices(members.size(), indices);
  a.signature = *consensus::ffg::bls_aggregate(sigs);
  return a;
}

// A side-branch block carries two attestations of committees of 65: one
// signed by the whole committee, one by all but its last member. Only the
// second is handed on, on every network.
TEST(FinalityBounds, ASideBranchAttestationOfMoreThan64SignersIsDropped) {
  for (consensus::Network net :
       {consensus::Network::Mainnet, consensus::Network::Testnet, consensus::Network::Regtest}) {
    SCOPED_TRACE(static_cast<int>(net));
    const consensus::Params& p = consensus::Params::for_network(net);
    const uint64_t len = p.ffg_epoch_length, skip = p.ffg_committee_skip;
    // Committee c of epoch 1 attests at slot len + skip + c; both slots lie
    // below the side block's height, which is not an epoch start.
    const uint64_t h = len + skip + 2;
    ASSERT_LT(h, 2 * len);
    std::vector<ft::TestBlsKey> keys;
    for (uint32_t i = 0; i < 65 * (len - skip); ++i) keys.push_back(ft::bls_key(1'000 + i));
    const FfgRecordPtr rec = record_of(keys);

    Chain c = testing::memory_chain(p);
    testing::grow(c, h);
    const BlockId parent = c.active()[h - 1];
    // Our tip and the side block's parent share the validators.
    finality_of(c).finality.record(parent, rec);
    finality_of(c).finality.record(c.tip(), rec);

    const BranchFfgView view(c, parent, h - 1);
    const auto committees = epoch_committees(c, rec->state, h, view);
    std::vector<consensus::Attestation> carried;
    std::vector<BlsKey48> kept_keys;
    for (uint32_t k = 0; k < 2; ++k) {
      const auto members = committees.committee(1, k);
      ASSERT_TRUE(members.has_value());
      ASSERT_EQ(members->size(), 65u);
      std::vector<uint64_t> indices(k == 0 ? 65 : 64);
      std::iota(indices.begin(), indices.end(), 0);
      const consensus::AttestationData data{len + skip + k, 0, BlockId{}, 1, c.active()[len]};
      carried.push_back(attestation(p, data, k, *members, indices, keys));
      // The consensus check, signature included, accepts both.
      auto positions =
          consensus::ffg_state::check_attestation(rec->state, p, h, carried.back(), view, committees, true);
      ASSERT_TRUE(positions) << positions.error().text();
      ASSERT_EQ(positions->size(), indices.size());
      if (k == 1)
        for (uint32_t pos : *positions) kept_keys.push_back(keys[pos].pub);
    }
    std::sort(kept_keys.begin(), kept_keys.end());

    Block side = testing::child_block(c.index_entry(parent)->header, 1);
    side.attestations = carried;
    ASSERT_TRUE(testing::store_side(c, side));
    ASSERT_FALSE(c.is_on_active_chain(side.id()));

    auto signers = branch_attestation_signers(c, side.id());
    ASSERT_TRUE(signers) << signers.error().text();
    ASSERT_EQ(signers->size(), 1u);
    EXPECT_EQ((*signers)[0].keys, kept_keys);
    EXPECT_EQ((*signers)[0].data, carried[1].data);
    EXPECT_EQ((*signers)[0].signature, carried[1].signature);
  }
}

// Fork points below the final checkpoint are examined once (again only at
// an epoch start); the set of examined ones holds up to 64 and is emptied
// whole before the 65th goes in, so every fork point is examined afresh.
TEST(FinalityBounds, ExaminedForkPointsAreForgottenTogetherPast64) {
  const consensus::Params& p = testing::regtest();
  const uint64_t len = p.ffg_epoch_length;
  Chain c = testing::memory_chain(p);
  testing::grow(c, 90);
  // Every fork point's branch finalizes nothing above it, so an examination
  // stops after replaying the branch; our tip finalized far above them all.
  const auto plain = std::make_shared<const FfgRecord>();
  for (const BlockId& id : c.active()) finality_of(c).finality.record(id, plain);
  FfgRecord final_tip;
  final_tip.state.finalized.epoch = 1'000;
  finality_of(c).finality.record(c.tip(), std::make_shared<const FfgRecord>(std::move(final_tip)));
  ASSERT_GT(*final_height(c), 90u);

  // Fork points whose children do not open an epoch; the first one's
  // grandchild does.
  std::vector<uint64_t> forks = {3};
  for (uint64_t f = 1; forks.size() < 65; ++f)
    if ((f + 1) % len != 0 && f != 3) forks.push_back(f);
  ASSERT_LT(forks.back(), 90u);

  uint64_t salt = 100;
  // Whether `activate_best` replayed the side block's branch.
  auto examined = [&](const consensus::BlockHeader& parent) {
    const Block b = testing::child_block(parent, ++salt);
    EXPECT_TRUE(testing::store_side(c, b));
    auto r = activate_best(c, b.id());
    EXPECT_TRUE(r) << r.error().text();
    if (r) {
      EXPECT_FALSE(r->has_value());
    }
    return finality_of(c).branch_finality.find(b.id()) != nullptr;
  };
  auto on = [&](uint64_t height) { return c.index_entry(c.active()[height])->header; };

  const Block first = testing::child_block(on(forks[0]), 1);
  ASSERT_TRUE(testing::store_side(c, first));
  ASSERT_TRUE(activate_best(c, first.id()));
  EXPECT_NE(finality_of(c).branch_finality.find(first.id()), nullptr);
  EXPECT_FALSE(examined(on(forks[0]))) << "a fork point is examined once";
  EXPECT_TRUE(examined(first.header)) << "again at an epoch start";
  for (std::size_t i = 1; i < 64; ++i) EXPECT_TRUE(examined(on(forks[i]))) << "fork " << i;
  EXPECT_FALSE(examined(on(forks[0]))) << "64 fork points are all held";
  EXPECT_TRUE(examined(on(forks[64]))) << "the 65th";
  EXPECT_TRUE(examined(on(forks[0]))) << "the first is forgotten";
  EXPECT_TRUE(examined(on(forks[63]))) << "so is the newest before the 65th";
  EXPECT_FALSE(examined(on(forks[64]))) << "the 65th is held";
}

}  // namespace
}  // namespace tallwick::node::chain
