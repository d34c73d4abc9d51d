// Slashing evidence for templates: the pool's choice by key, epoch and
// duty, and the batch check at the tip that applies candidates one after
// another as a block would; the node's template carries what passes and its
// store accepts the burn.
#include "components/node/pools/evidence_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "components/common/clock.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/ffg_testing.h"
#include "components/node/services/node.h"
#include "components/node/switch/chain_switch.h"
#include "components/node/templates/template.h"
#include "components/node/templates/template_testing.h"

namespace tallwick::node {
namespace {

namespace nt = chain::testing;
namespace ft = consensus::ffg_testing;
using chain::testing::TemplateMiner;
using consensus::Evidence;

// Sets only keys and target epochs, with no signature, so such items suit pool tests but not the
// signature checks. The second list must be sorted for double_signing_keys.
Evidence evidence_of(std::vector<BlsKey48> a, std::vector<BlsKey48> b, uint64_t epoch_a, uint64_t epoch_b) {
  Evidence e;
  e.first.keys = std::move(a);
  e.second.keys = std::move(b);
  e.first.data.target_epoch = epoch_a;
  e.second.data.target_epoch = epoch_b;
  return e;
}

// Only the first byte differs, so keys order by n. That makes key(9) rank above key(3) at equal
// amount and epoch.
BlsKey48 key(uint8_t n) {
  BlsKey48 k{};
  k[0] = n;
  return k;
}

// Admits the item as burning `amount` under each key both votes name.
bool admit_burning(EvidencePool& pool, const Evidence& e, uint64_t amount = 1'000) {
  EvidenceVerdict v{EvidenceVerdict::Kind::Burns, {}};
  for (const BlsKey48& k : double_signing_keys(e)) v.burns[k] = amount;
  // The floor is 0 and the validator set null, so neither limits admission; the amount alone
  // drives the ranking.
  return pool.check_evidence(e, v, true, 0, {});
}

// Ranks by amount, then epoch, then key: (300, 7, key 9), (300, 7, key 3), (200, 1, key 5), (100,
// 5, key 1). Each expectation below is a walk down this list.
TEST(EvidencePoolChoice, BestBurnFirstWithinTheFloorAndTheFilter) {
  EvidencePool pool;
  const Evidence low = evidence_of({key(1)}, {key(1)}, 5, 6);
  const Evidence high = evidence_of({key(3), key(9)}, {key(3), key(9)}, 7, 8);
  const Evidence old = evidence_of({key(5)}, {key(5)}, 1, 9);
  // With no shared key the verdict's map is empty too, so no tier takes anything and the call
  // returns false.
  EXPECT_FALSE(admit_burning(pool, evidence_of({key(2)}, {key(4)}, 5, 5)));  // no key signed both
  EXPECT_TRUE(admit_burning(pool, low, 100));
  EXPECT_TRUE(admit_burning(pool, high, 300));
  EXPECT_TRUE(admit_burning(pool, old, 200));
  // Equal amount and epoch are not strictly above the held slot, so nothing changes.
  EXPECT_FALSE(admit_burning(pool, low, 100));
  const auto all = [](const BlsKey48&) { return true; };
  EXPECT_TRUE(pool.select_burning(all, false, 0, 16).empty());
  // Key 9 first, key 3 repeats its item, key 5's item is below the floor.
  EXPECT_EQ(pool.select_burning(all, true, 2, 16), (std::vector<Evidence>{high, low}));
  // With floor 0 the old item would qualify, but the limit of 1 stops the walk after the best.
  EXPECT_EQ(pool.select_burning(all, true, 0, 1), (std::vector<Evidence>{high}));
  // The filter removes both keys that hold the high item, so it vanishes entirely and the next two
  // amounts, 200 and 100, remain.
  EXPECT_EQ(pool.select_burning([](const BlsKey48& k) { return k != key(9) && k != key(3); }, true, 0, 16),
            (std::vector<Evidence>{old, low}));
  // Refused by a template, an item sinks until a re-check gives it an amount.
  pool.demote_refused(chain::BlockId{}, {high});
  EXPECT_EQ(pool.select_burning(all, true, 0, 16), (std::vector<Evidence>{old, low}));
  // Keys 1, 3, 5 and 9 still have slots: both slots of the refused item dropped to amount 0 but
  // were not removed.
  EXPECT_EQ(pool.burn_size(), 4u);
}

TEST(EvidencePoolChoice, WithoutFinalityATemplateCarriesNoEvidence) {
  TemplateMiner m;
  ASSERT_TRUE(m.mine(10));
  Guarded<EvidencePool> pool("evidence pool");
  ASSERT_TRUE(pool.with_lock(
      [](EvidencePool& p) { return admit_burning(p, evidence_of({key(1)}, {key(1)}, 5, 6)); }));
  // select_burning gives nothing while finality is off, so the function returns before the batch
  // check, and the pool keeps its slot.
  EXPECT_TRUE(evidence_for_template(pool, m.chain()).empty());
  EXPECT_EQ(pool.with_lock([](const EvidencePool& p) { return p.burn_size(); }), 1u);
}

const std::vector<consensus::Block>& finalised_blocks() {
  // Built once and shared by the tests, since growing the chain is the costly part. The vector is
  // never freed, which avoids destruction order problems at exit.
  static const std::vector<consensus::Block>* b = [] {
    nt::BranchMaker m;
    m.grow_to(200);
    if (!m.failures().empty()) std::abort();
    return new std::vector<consensus::Block>(m.active_blocks());
  }();
  return *b;
}

chain::Chain fed() {
  chain::Chain c = nt::memory_chain(nt::regtest_params());
  // Each block's own time stands in for the current time, so the result does not depend on the
  // clock.
  for (const auto& b : finalised_blocks())
    if (!chain::store_block(c, b, b.header.time)) std::abort();
  return c;
}

// A double vote of one staker's finality key at the tip's epoch.
Evidence double_vote_of(uint32_t staker, uint64_t epoch) {
  // Staker 0 maps to key 21, staker 1 to key 22; the same key on both sides makes it the double
  // signer.
  return ft::double_vote({ft::bls_key(21 + staker)}, {ft::bls_key(21 + staker)}, epoch, epoch);
}

// The order of candidates carries the test: the second fails only because the first has already
// banned its key, and the forged one in third place must not spoil the valid one after it.
TEST(EvidenceBatch, EachCandidateSeesTheBurnsOfTheOnesBefore) {
  chain::Chain c = fed();
  const auto tip = chain::tip_view(c);
  ASSERT_TRUE(tip);
  ASSERT_TRUE(tip->ffg->state.finality_since) << "finality is not on at the tip";
  const uint64_t epoch = c.tip_height() / nt::regtest_params().ffg_epoch_length;
  const Evidence first = double_vote_of(0, epoch);
  // The earlier epoch makes this a different item for the same key, so it is not refused as a mere
  // duplicate.
  const Evidence same_key = double_vote_of(0, epoch - 1);
  const Evidence other = double_vote_of(1, epoch);
  Evidence forged = double_vote_of(2, epoch);
  // The signature belongs to staker 1, while the vote names staker 2's key.
  forged.first.signature = other.first.signature;
  auto batch = chain::check_evidence_batch(c, {first, same_key, forged, other});
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(batch->accepted, (std::vector<Evidence>{first, other}));
  EXPECT_EQ(batch->rejected, (std::vector<Evidence>{same_key, forged}));
}

TEST(EvidenceBatch, TheNodesTemplateCarriesTheEvidenceAndItsStoreAcceptsIt) {
  Node node(fed());
  const uint64_t epoch = node.chain.with_lock([](const chain::Chain& c) { return c.tip_height(); }) /
                         nt::regtest_params().ffg_epoch_length;
  const Evidence item = double_vote_of(0, epoch);
  const Evidence repeat = double_vote_of(0, epoch - 1);
  // One slot per key: the weaker item for the same key changes nothing.
  ASSERT_TRUE(
      node.evidence_pool.with_lock([&](EvidencePool& pool) { return admit_burning(pool, item, 100); }));
  // Amount is compared before epoch, and 50 is below the held 100, so the slot keeps the first
  // item.
  EXPECT_FALSE(
      node.evidence_pool.with_lock([&](EvidencePool& pool) { return admit_burning(pool, repeat, 50); }));
  auto b = node.block_template(nt::lock_of(consensus::testing::test_key(1).pub));
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->evidence, (std::vector<Evidence>{item}));
  // The template needs a valid proof of work before the store can accept it.
  ASSERT_TRUE(consensus::pow::grind_nonce(b->header, nt::regtest_params()));
  const uint64_t now = common::unix_now();
  Guarded<chain::Chain>::Lock c(node.chain);
  auto r = chain::store_block(*c, *b, now);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(c->tip(), b->id());
  const auto after = chain::tip_view(*c);
  ASSERT_TRUE(after);
  // Key 21 is staker 0's, so the ban shows that storing the block applied the burn.
  EXPECT_TRUE(after->ffg->state.banned.contains(ft::bls_key(21).pub));
}

// A peer's item: what the node ignores, what it blames on the peer, and
// what it keeps; the expensive checks run only when the budget allows.
TEST(PeerEvidence, OutcomesByWhatTheItemIsWorth) {
  using O = PeerEvidenceOutcome::Kind;
  // One node serves all cases in order. The last case is ignored only because the one before it
  // put the same item in the pool.
  Node node(fed());
  const uint64_t epoch = node.chain.with_lock([](const chain::Chain& c) { return c.tip_height(); }) /
                         nt::regtest_params().ffg_epoch_length;
  const auto yes = [] { return true; };
  Evidence forged = double_vote_of(2, epoch);
  forged.first.signature = double_vote_of(1, epoch).first.signature;
  Evidence unordered = double_vote_of(1, epoch);
  unordered.first.keys = {ft::bls_key(21).pub, ft::bls_key(22).pub};
  // Both votes get the same sorted keys, then only the first list is reversed. The expected reason
  // is the malformed shape, even though the signatures do not fit the two keys either.
  std::sort(unordered.first.keys.begin(), unordered.first.keys.end());
  unordered.second.keys = unordered.first.keys;
  std::reverse(unordered.first.keys.begin(), unordered.first.keys.end());
  const struct {
    const char* name;
    Evidence item;
    PeerEvidenceOutcome want;
  } cases[] = {
      {"a key with no duty at the tip", evidence_of({key(7)}, {key(7)}, epoch, epoch), {O::Ignored, {}}},
      {"a forged signature", forged, {O::Misbehaviour, "evidence signature"}},
      {"keys out of order", unordered, {O::Misbehaviour, "malformed evidence"}},
      {"a valid double vote", double_vote_of(0, epoch), {O::Accepted, {}}},
      {"the same again, covered by the pool", double_vote_of(0, epoch), {O::Ignored, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node.handle_peer_evidence(c.item, yes), c.want);
  }
  // Of the five cases, only the valid double vote earned a burn slot.
  EXPECT_EQ(node.evidence_pool.with_lock([](const EvidencePool& p) { return p.burn_size(); }), 1u);
  // No budget, no signature check: a forged item costs the peer nothing.
  EXPECT_EQ(node.handle_peer_evidence(forged, [] { return false; }), (PeerEvidenceOutcome{O::Ignored, {}}));
}

TEST(PeerEvidence, WithoutFinalityAPeersItemIsIgnored) {
  Node node(nt::memory_chain(nt::regtest_params()));
  for (const auto& b : finalised_blocks()) {
    // Stops after the time of the block at index 30, well short of the full chain, so that
    // finality is not yet on.
    if (b.header.time > finalised_blocks()[30].header.time) break;
    ASSERT_TRUE(node.accept_block_at(b, b.header.time));
  }
  EXPECT_EQ(node.handle_peer_evidence(double_vote_of(0, 1), [] { return true; }).kind,
            PeerEvidenceOutcome::Kind::Ignored);
}

// After a block burns a key, a new stake under that key is refused.
TEST(EvidenceBatch, AStakeUnderABurnedKeyIsRefused) {
  TemplateMiner m;
  ASSERT_TRUE(m.feed(finalised_blocks()));
  // The evidence is for the tip's epoch and staker 0, whose key 21 is reused for the stake below.
  const uint64_t epoch = m.chain().tip_height() / nt::regtest_params().ffg_epoch_length;
  const uint64_t tip_time = m.chain().index_entry(m.chain().tip())->header.time;
  const uint64_t now = tip_time + nt::regtest_params().vote_wait_cap_secs;
  auto b = chain::build_block_template(m.chain(), m.mempool(), m.payout(), now, {}, 0,
                                       chain::TemplateBundle{{}, {double_vote_of(0, epoch)}});
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_TRUE(m.submit(std::move(*b), now));

  const uint64_t amount = nt::kStakeAmount;
  std::vector<std::pair<consensus::OutPoint, consensus::Coin>> spent;
  uint64_t total = 0;
  for (const auto& c : m.spendable()) {
    // Coins are gathered until they cover the stake plus 5,000 for the fee.
    if (total >= amount + 5'000) break;
    spent.push_back(c);
    total += c.second.output.amount;
  }
  ASSERT_GE(total, amount + 5'000);
  const auto fk = ft::bls_key(21);
  consensus::OutputKind::Stake s;
  s.voting_key = consensus::testing::test_key(11).pub;
  s.reward_lock = m.payout();
  s.finality_key = fk.pub;
  // The deposit is signed with the key's own secret over the same locks and amount as the output,
  // so the burned key is what remains to refuse.
  s.deposit_signature = consensus::ffg::bls_sign(
      fk.sk(),
      consensus::ffg_signing_hash(nt::regtest_params(), "deposit",
                                  consensus::tx::deposit_message(fk.pub, m.payout(), m.payout(), amount)));
  consensus::Transaction t;
  t.outputs.push_back({amount, m.payout(), consensus::OutputKind{s}});
  // The change leaves exactly 5,000 unspent as the fee: total minus the stake minus this output.
  t.outputs.push_back(consensus::testing::pay_output(total - amount - 5'000, m.payout()));
  auto r = m.mempool().admit(m.wallet().sign(t, spent), m.chain());
  ASSERT_FALSE(r);
  // Checking the text matters, as a refusal for some other reason would also pass the line above.
  EXPECT_EQ(r.error().text(), "creates a stake with a burned finality key");
}

}  // namespace
}  // namespace tallwick::node
