// Attestations kept for a template: only those that still check at the tip
// with the same signers and bring a vote the tip does not count, at most the
// block's limit; the node's template carries them and its store accepts it.
#include "components/node/pools/attestation_pool.h"

#include <gtest/gtest.h>

#include <chrono>

#include "components/common/clock.h"
#include "components/node/services/node.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template_testing.h"

namespace tallwick::node {
namespace {

namespace nt = chain::testing;

struct Attested {
  std::unique_ptr<nt::BranchMaker> maker;
  std::vector<consensus::Block> blocks;
  std::optional<consensus::Attestation> attestation;  // on the tip, by every signer the maker holds
};

const Attested& attested() {
  static Attested* a = [] {
    auto* out = new Attested;
    out->maker = std::make_unique<nt::BranchMaker>();
    out->maker->grow_to(162);
    out->blocks = out->maker->active_blocks();
    const nt::Wallet& w = out->maker->wallet();
    out->attestation = out->maker->chain().make_attestation(
        [&](const BlsKey48& k, const Hash32& m) { return w.sign_finality(k, m); });
    return out;
  }();
  return *a;
}

chain::Chain fed() {
  chain::Chain c = nt::memory_chain(nt::regtest_params());
  for (const auto& b : attested().blocks)
    if (!chain::store_block(c, b, b.header.time)) std::abort();
  return c;
}

PoolAttestation useful(chain::Chain& c) {
  PoolAttestation e{*attested().attestation, {}};
  auto signers = chain::check_attestation_at_tip(c, e.attestation);
  if (!signers) return e;
  for (const auto& s : *signers) e.keys.push_back(s.key);
  return e;
}

TEST(TemplateAttestations, OnlyThoseThatStillCheckWithTheSameSigners) {
  ASSERT_TRUE(attested().maker->failures().empty()) << attested().maker->failures().front();
  ASSERT_TRUE(attested().attestation);
  chain::Chain c = fed();
  const PoolAttestation good = useful(c);
  ASSERT_FALSE(good.keys.empty());

  std::vector<PoolAttestation> none;
  EXPECT_TRUE(attestation_pool::keep_for_template(none, c, 64).empty());

  PoolAttestation other_keys = good;
  other_keys.keys.front()[0] ^= 1;
  PoolAttestation broken = good;
  broken.attestation.data.target_epoch += 3;
  std::vector<PoolAttestation> mixed = {other_keys, good, broken};
  EXPECT_EQ(attestation_pool::keep_for_template(mixed, c, 64),
            (std::vector<consensus::Attestation>{good.attestation}));
  EXPECT_EQ(mixed, (std::vector<PoolAttestation>{good}));

  std::vector<PoolAttestation> many(70, good);
  EXPECT_EQ(attestation_pool::keep_for_template(many, c, 64).size(), 64u);
}

TEST(TemplateAttestations, TheNodesTemplateCarriesThemAndItsStoreAcceptsIt) {
  Node node(fed());
  const PoolAttestation good = node.chain.with_lock([](chain::Chain& c) { return useful(c); });
  node.attestation_pool.with_lock([&](AttestationPool& pool) {
    pool.add(good);
    pool.add(good);
  });
  auto b = node.block_template(nt::lock_of(consensus::testing::test_key(1).pub));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->attestations, (std::vector<consensus::Attestation>{good.attestation}));
  ASSERT_TRUE(consensus::pow::grind_nonce(b->header, nt::regtest_params()));
  const uint64_t now = common::unix_now();
  Guarded<chain::Chain>::Lock c(node.chain);
  auto r = chain::store_block(*c, *b, now);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(c->tip(), b->id());
  auto signers = chain::block_attestation_signers(*c, b->id());
  ASSERT_TRUE(signers) << signers.error().text();
  EXPECT_EQ(signers->size(), 1u);
}

}  // namespace
}  // namespace tallwick::node
