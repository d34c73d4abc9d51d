#include <gtest/gtest.h>

#include "components/chain-source/chain_source_testing.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/model/tx_testing.h"
#include "components/light/headers_testing.h"
#include "components/light/served_chain_testing.h"
#include "components/light/source.h"

namespace tallwick::light {
namespace {

namespace msg = wire::msg;
namespace tx = consensus::tx;
using consensus::Transaction;
using consensus::chain_testing::Chain;
using testing::regtest;
using testing::ServedChain;
using testing::ServedFaults;
using testing::TempDir;

ServedFaults faults(void (*set)(ServedFaults&)) {
  ServedFaults f;
  set(f);
  return f;
}

Hash32 lock_of(const Key33& pub) { return tx::lock_id_v0(tx::single_key_condition(pub)); }

// A regtest chain of whole blocks whose first mining rewards may be spent.
struct Served : ::testing::Test {
  Chain chain{regtest()};
  consensus::testing::TestKey miner = consensus::testing::test_key(7);
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  SteadyTime clock = std::chrono::steady_clock::now();

  void mine(std::vector<Transaction> txs = {}) {
    ASSERT_EQ(chain_source::testing::mine_block(chain, lock_of(miner.pub), std::move(txs)), std::nullopt);
  }
  std::vector<consensus::Block> blocks() const {
    std::vector<consensus::Block> out;
    for (uint64_t h = 0; h <= chain.height(); ++h) out.push_back(chain.at(h).block);
    return out;
  }
  Transaction spend(uint64_t height, uint64_t fee) const {
    const auto& cb = chain.at(height).block.transactions.at(0);
    const uint32_t vout = static_cast<uint32_t>(cb.outputs.size() - 1);
    Transaction t;
    t.version = 2;
    t.inputs.push_back(consensus::TxInput{{tx::txid(cb), vout}, consensus::Witness{}});
    t.outputs.push_back(consensus::TxOutput{cb.outputs[vout].amount - fee, lock_of(miner.pub), {}});
    const Sig64 sig = consensus::testing::sign(
        miner, tx::sighash_v1(tx::magic_u32(regtest().magic), tx::txid(t), 0, cb.outputs[vout]));
    t.inputs[0].witness = consensus::Witness::Plain{1, {miner.pub}, {consensus::KeySignature{0, sig}}};
    return t;
  }
  // A client that has synced the nodes' headers and follows their tip.
  std::unique_ptr<LightSource> client(const std::vector<wire::SocketAddr>& nodes) {
    auto s = HeaderStore::open(dir->db(), regtest());
    EXPECT_TRUE(s) << s.error().text();
    auto c = std::make_unique<LightSource>(std::move(*s), nodes, [this] { return clock; });
    auto r = c->sync_headers();
    EXPECT_TRUE(r) << r.error().text();
    const BlockId tip = chain.tip().id;
    EXPECT_TRUE(c->with_store([&](HeaderStore& h) { return h.set_active(tip); }));
    return c;
  }
  void SetUp() override {
    for (int i = 0; i < 102; ++i) mine();  // the first rewards mature
  }
};

TEST_F(Served, BlocksAndFiltersComeCheckedAgainstTheirHeaders) {
  ServedChain node(regtest(), blocks());
  auto c = client({node.addr()});
  for (uint64_t h : {uint64_t{0}, uint64_t{1}, chain.height()}) {
    const BlockId id = chain.at(h).id;
    EXPECT_EQ(c->block(id).value(), std::optional(chain.at(h).block)) << h;
    EXPECT_EQ(c->block_filter(id).value(), std::optional(consensus::filter::block_filter(chain.at(h).block)));
  }
  // One filters request served every height; the rest came from the cache.
  EXPECT_EQ(node.requests(msg::GetExtensions::kKind), 1);
  EXPECT_EQ(c->filter_cache_size(), chain.height() + 1);
  EXPECT_EQ(c->block(Hash32{}).value(), std::nullopt);
  EXPECT_EQ(c->block_filter(Hash32{}).value(), std::nullopt);
  EXPECT_TRUE(*c->with_store([&](HeaderStore& h) { return h.is_downloaded(chain.tip().id); }));
  EXPECT_EQ(c->header_info(chain.at(5).id).value()->height, 5u);
  EXPECT_GT(c->header_info(chain.at(5).id).value()->chain_work,
            c->header_info(chain.at(4).id).value()->chain_work);
  EXPECT_EQ(c->id_at(chain.height()).value(), chain.tip().id);
  EXPECT_EQ(c->id_at(chain.height() + 1).value(), std::nullopt);
  // What a full node alone can tell.
  EXPECT_EQ(c->coin({tx::txid(chain.at(1).block.transactions[0]), 0}).value(),
            chain_source::CoinState::cannot_tell());
  EXPECT_TRUE(c->block_part(chain.at(3).id).value().empty());
}

TEST_F(Served, TheTipSyncsAtMostEveryThreeSeconds) {
  ServedChain node(regtest(), blocks());
  auto c = client({node.addr()});
  ASSERT_TRUE(c->tip());
  const int asked = node.node().header_requests();
  clock += std::chrono::seconds(2);
  EXPECT_EQ(c->tip().value(), (chain_source::Tip{chain.height(), chain.tip().id}));
  EXPECT_EQ(node.node().header_requests(), asked);
  clock += std::chrono::seconds(1);
  ASSERT_TRUE(c->tip());
  EXPECT_GT(node.node().header_requests(), asked);
}

TEST_F(Served, ASideBranchBlockHasNoFilterAndAsksNoNode) {
  ServedChain node(regtest(), blocks());
  auto c = client({node.addr()});
  // Rewind the active chain to height 10: blocks above it are stored but off it.
  ASSERT_TRUE(c->with_store([&](HeaderStore& h) { return h.set_active(chain.at(10).id); }));
  EXPECT_EQ(c->block_filter(chain.at(12).id).value(), std::nullopt);
  EXPECT_EQ(node.requests(msg::GetExtensions::kKind), 0);
  // From ten below the active tip: at most the eleven active ones are taken.
  ASSERT_TRUE(c->fetch_filters(0));
  EXPECT_EQ(c->filter_cache_size(), 11u);
}

TEST_F(Served, AFaultyNodeIsDroppedAndTheNextOneServes) {
  struct Case {
    const char* name;
    ServedFaults faults;
    bool use_filter;
    bool bad_answer;  // dropped for the run, else held back a while
  };
  const Case cases[] = {
      {"block off its header", faults([](ServedFaults& f) { f.block_off_header = true; }), false, true},
      {"filter off its root", faults([](ServedFaults& f) { f.filter_off_root = true; }), true, true},
      {"first filter of another chain", faults([](ServedFaults& f) { f.filter_of_other_chain = 0; }), true,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dir = std::make_unique<TempDir>();
    ServedChain bad(regtest(), blocks(), k.faults), good(regtest(), blocks());
    auto c = client({bad.addr(), good.addr()});
    // Whichever node the download starts at, the good one's answer stands.
    for (int i = 0; i < 64 && c->connected_nodes().size() == 2; ++i) {
      const BlockId id = chain.at(7).id;
      if (k.use_filter) {
        ASSERT_TRUE(c->fetch_filters(7));
        EXPECT_EQ(c->block_filter(id).value(),
                  std::optional(consensus::filter::block_filter(chain.at(7).block)));
      } else {
        EXPECT_EQ(c->block(id).value(), std::optional(chain.at(7).block));
      }
    }
    const auto connected = c->connected_nodes();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0], good.addr());
    const auto banned = c->banned_nodes();
    EXPECT_EQ(std::find(banned.begin(), banned.end(), bad.addr()) != banned.end(), k.bad_answer);
  }
}

TEST_F(Served, AFilterRunStopsWhereTheNodeLeavesOurChain) {
  ServedChain node(regtest(), blocks(), faults([](ServedFaults& f) { f.filter_of_other_chain = 2; }));
  auto c = client({node.addr()});
  ASSERT_TRUE(c->fetch_filters(3));
  EXPECT_EQ(c->filter_cache_size(), 2u);
  EXPECT_EQ(c->connected_nodes().size(), 1u);
  EXPECT_EQ(c->block_filter(chain.at(4).id).value(),
            std::optional(consensus::filter::block_filter(chain.at(4).block)));
  EXPECT_EQ(node.requests(msg::GetExtensions::kKind), 1);
}

TEST_F(Served, NoNodeMeansATextAndNothingSent) {
  ServedChain node(regtest(), blocks());
  auto c = client({node.addr()});
  c->set_node_addresses({});
  const Transaction t = spend(1, 1'000);
  auto r = c->submit_tx(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "no Tallwick node is reachable; check the node addresses in Settings, so nothing was sent");
  EXPECT_FALSE(c->block(chain.at(3).id));
  EXPECT_EQ(c->pending().error().text(),
            "no Tallwick node is reachable; check the node addresses in Settings");
}

TEST_F(Served, ASubmissionStaysPendingUntilItsBlockIsDownloaded) {
  ServedChain a(regtest(), blocks()), b(regtest(), blocks());
  auto c = client({a.addr(), b.addr()});
  const Transaction t = spend(1, 1'000);
  ASSERT_EQ(c->submit_tx(t).value(), tx::txid(t));
  // Both nodes get it; neither lists it yet, and it stays: a recent submission.
  for (int i = 0; i < 200 && (a.received().empty() || b.received().empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(a.received(), std::vector<Transaction>{t});
  EXPECT_EQ(b.received(), std::vector<Transaction>{t});
  EXPECT_EQ(c->pending().value(), std::vector<Transaction>{t});
  clock += std::chrono::seconds(599);
  EXPECT_EQ(c->pending().value(), std::vector<Transaction>{t});

  // Mined: the downloaded block takes it out of the view.
  mine({t});
  a.set_blocks(blocks());
  b.set_blocks(blocks());
  ASSERT_TRUE(c->sync_headers());
  ASSERT_TRUE(c->with_store([&](HeaderStore& h) { return h.set_active(chain.tip().id); }));
  ASSERT_TRUE(c->block(chain.tip().id).value());
  EXPECT_TRUE(c->pending().value().empty());
  EXPECT_TRUE(*c->with_store([&](HeaderStore& h) { return h.tx_confirmed(tx::txid(t)); }));
}

// The client's own payment outlives its block's download: a reorganisation
// that takes the block away makes it pending again and sends it to every
// node; once its block is buried the client lets it go.
TEST_F(Served, AnOwnPaymentIsSentAgainAfterAReorganisationAndKeptUntilBuried) {
  ServedChain a(regtest(), blocks()), b(regtest(), blocks());
  auto c = client({a.addr(), b.addr()});
  const Transaction t = spend(1, 1'000);
  const consensus::Txid id = tx::txid(t);
  ASSERT_EQ(c->submit_tx(t).value(), id);
  const auto both_received = [&](std::size_t n) {
    for (int i = 0; i < 500 && (a.received().size() < n || b.received().size() < n); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return a.received().size() == n && b.received().size() == n;
  };
  ASSERT_TRUE(both_received(1));
  const auto follow = [&] {
    a.set_blocks(blocks());
    b.set_blocks(blocks());
    ASSERT_TRUE(c->sync_headers());
    ASSERT_TRUE(c->with_store([&](HeaderStore& h) { return h.set_active(chain.tip().id); }));
  };

  const BlockId fork = chain.tip().id;
  mine({t});
  follow();
  ASSERT_TRUE(c->block(chain.tip().id).value());
  EXPECT_TRUE(c->pending().value().empty());
  EXPECT_EQ(c->own_payments(), std::vector<consensus::Txid>{id});
  // Long after the submission the block is still not buried: nothing is sent.
  clock += std::chrono::seconds(3'600);
  EXPECT_TRUE(c->pending().value().empty());
  EXPECT_EQ(a.received().size(), 1u);

  // A longer branch from the fork without it.
  ASSERT_TRUE(chain.reorganise_to(fork));
  mine();
  mine();
  follow();
  EXPECT_EQ(c->pending().value(), std::vector<Transaction>{t});
  ASSERT_TRUE(both_received(2));
  EXPECT_EQ(a.received().back(), t);
  EXPECT_EQ(b.received().back(), t);
  // Still pending ten minutes later, though no node lists it.
  clock += std::chrono::seconds(599);
  EXPECT_EQ(c->pending().value(), std::vector<Transaction>{t});

  // Mined again and buried under the blocks of the client's deepest branch.
  mine({t});
  follow();
  ASSERT_TRUE(c->block(chain.tip().id).value());
  EXPECT_TRUE(c->pending().value().empty());
  const uint64_t mined_at = chain.height();
  while (chain.height() < mined_at + regtest().unlock_delay_blocks - 1) mine();
  follow();
  EXPECT_TRUE(c->pending().value().empty());
  EXPECT_EQ(c->own_payments(), std::vector<consensus::Txid>{id});
  mine();
  follow();
  EXPECT_TRUE(c->pending().value().empty());
  EXPECT_TRUE(c->own_payments().empty());
  EXPECT_EQ(a.received().size(), 2u);
}

TEST_F(Served, AnUnlistedSubmissionLeavesAfterTenMinutes) {
  ServedChain a(regtest(), blocks());
  auto c = client({a.addr()});
  const Transaction t = spend(1, 1'000);
  ASSERT_TRUE(c->submit_tx(t));
  EXPECT_EQ(c->pending().value().size(), 1u);
  clock += std::chrono::seconds(600);
  EXPECT_TRUE(c->pending().value().empty());
}

TEST_F(Served, RefreshesFetchOnlyWhatIsNewInChunks) {
  ServedChain a(regtest(), blocks());
  std::vector<Transaction> txs{spend(1, 1'000), spend(2, 1'000)};
  std::vector<Hash32> ids;
  for (const auto& t : txs) ids.push_back(tx::txid(t));
  // 1,200 listed ids of which two are known to the node: 500, 500 and 200 asked.
  for (uint32_t i = 0; i < 1'198; ++i) {
    Hash32 h{};
    h[0] = 0xee;
    std::memcpy(h.data() + 1, &i, sizeof i);
    ids.push_back(h);
  }
  a.set_pending_ids(ids, txs);
  auto c = client({a.addr()});
  auto got = c->pending().value();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(a.tx_query_sizes(), (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_FALSE(c->pending_truncated());

  // Within 30 seconds no node is asked; at 30 the view is refreshed, and the
  // cached ones are not fetched again.
  clock += std::chrono::seconds(29);
  c->pending().value();
  EXPECT_EQ(a.requests(msg::GetIdList::kKind), 1);
  clock += std::chrono::seconds(1);
  c->pending().value();
  EXPECT_EQ(a.requests(msg::GetIdList::kKind), 2);
  EXPECT_EQ(a.tx_query_sizes().size(), 6u);
  EXPECT_EQ(a.tx_query_sizes()[3], 500u);

  // A list of 5,000 ids is incomplete: nothing leaves for being unlisted.
  std::vector<Hash32> full(5'000, Hash32{});
  for (uint32_t i = 0; i < full.size(); ++i) std::memcpy(full[i].data(), &i, sizeof i);
  a.set_pending_ids(full);
  clock += std::chrono::seconds(30);
  EXPECT_EQ(c->pending().value().size(), 2u);
  EXPECT_TRUE(c->pending_truncated());
  // An empty list: every cached one that is not a recent submission leaves.
  a.set_pending_ids({});
  clock += std::chrono::seconds(30);
  EXPECT_TRUE(c->pending().value().empty());
}

PeriodTail tail_at(uint64_t height, const BlockId& id) {
  PeriodTail t;
  t.height = height;
  t.id = id;
  return t;
}

TEST_F(Served, FinalityDataIsTakenOnlyWhenTheBlockCommitsToIt) {
  consensus::Attestation att{};
  att.signature[0] = 1;
  const Hash32 committed = consensus::ffg::attestations_hash(std::vector{att});
  const Hash32 no_evidence = consensus::ffg::evidence_hash({});
  const Hash32 no_atts = consensus::ffg::attestations_hash({});
  const BlockId id = chain.at(4).id;
  msg::Finality f{id, {att}, {}};

  ServedChain bad(regtest(), blocks(), faults([](ServedFaults&f) { f.finality_off_block = true; })),
      silent(regtest(), blocks(), faults([](ServedFaults&f) { f.no_finality = true; })),
      good(regtest(), blocks());
  bad.set_finality(id, f);
  good.set_finality(id, f);
  auto c = client({bad.addr(), silent.addr(), good.addr()});
  // Lists committed empty ask nobody.
  std::vector<PeriodTail> empty{tail_at(3, chain.at(3).id)};
  EXPECT_TRUE(c->fetch_finality(empty, {{3, {no_atts, no_evidence}}}).value());
  EXPECT_EQ(bad.requests(msg::GetFinality::kKind) + silent.requests(msg::GetFinality::kKind) +
                good.requests(msg::GetFinality::kKind),
            0);
  // A height without commitments is not settled.
  EXPECT_FALSE(c->fetch_finality(empty, {}).value());

  // Downloads start at a random node: the bad one is asked first one time in three.
  for (int i = 0; i < 64; ++i) {
    std::vector<PeriodTail> tails{tail_at(4, id)};
    ASSERT_TRUE(c->fetch_finality(tails, {{4, {committed, no_evidence}}}).value());
    EXPECT_EQ(tails[0].attestations, std::vector{att});
  }
  // The node sending lists the block doesn't commit to is gone; the silent one stays.
  const auto left = c->connected_nodes();
  EXPECT_EQ(std::count(left.begin(), left.end(), bad.addr()), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), silent.addr()), 1);

  // Only the silent node left: not settled, and not dropped.
  c->set_node_addresses({{silent.addr().to_string(), silent.addr()}});
  std::vector<PeriodTail> tails{tail_at(4, id)};
  EXPECT_FALSE(c->fetch_finality(tails, {{4, {committed, no_evidence}}}).value());
  EXPECT_EQ(c->connected_nodes().size(), 1u);
}

TEST_F(Served, BlockVotesAndPeriodStatesComeFromTheClientsOwnRecords) {
  ServedChain node(regtest(), blocks());
  auto c = client({node.addr()});
  const BlockId b5 = chain.at(5).id, b6 = chain.at(6).id;
  // Not downloaded: false, whatever the child's outcome.
  ASSERT_TRUE(c->with_store([&](HeaderStore& h) { return h.put_vote_check(b6, 6, 2); }));
  EXPECT_FALSE(c->block_votes(b5).value());
  ASSERT_TRUE(c->block(b5).value());
  EXPECT_TRUE(c->block_votes(b5).value());
  ASSERT_TRUE(c->with_store([&](HeaderStore& h) { return h.put_vote_check(chain.at(8).id, 8, 3); }));
  ASSERT_TRUE(c->block(chain.at(7).id).value());
  EXPECT_FALSE(c->block_votes(chain.at(7).id).value());
  // The tip has no child yet.
  ASSERT_TRUE(c->block(chain.tip().id).value());
  EXPECT_FALSE(c->block_votes(chain.tip().id).value());

  // The genesis period's state holds an empty finality state.
  EXPECT_EQ(c->period_state(chain.at(9).id).value(), std::optional(std::vector<BlsKey48>{}));
  EXPECT_EQ(c->period_state(Hash32{}).value(), std::nullopt);
  // A state without a finality state answers none; so does a block off the active chain.
  PeriodState bare = PeriodState::genesis();
  bare.ffg.reset();
  ASSERT_TRUE(c->with_store([&](HeaderStore& h) { return h.put_period(chain.at(10).id, 10, bare); }));
  EXPECT_EQ(c->period_state(chain.at(12).id).value(), std::nullopt);
  ASSERT_TRUE(c->with_store([&](HeaderStore& h) { return h.set_active(chain.at(9).id); }));
  EXPECT_EQ(c->period_state(chain.at(9).id).value(), std::optional(std::vector<BlsKey48>{}));
  EXPECT_EQ(c->period_state(chain.at(11).id).value(), std::nullopt);
}

}  // namespace
}  // namespace tallwick::light
