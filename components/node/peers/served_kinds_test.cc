// Every served request against the store's own records of a regtest node,
// with what each answer cost the asker's window.
#include "components/node/peers/served_kinds.h"

#include <gtest/gtest.h>

#include "components/common/hash.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/stake/stake_root.h"
#include "components/node/services/node_testing.h"
#include "components/node/services/tip_summaries.h"

namespace tallwick::node::serving {
namespace {

namespace msg = wire::msg;

// A window that keeps what it was charged.
struct Meter {
  uint64_t limit = UINT64_MAX;
  uint64_t charged = 0;
  // Both callbacks hold a pointer to this Meter, which must stay in place for as long as the
  // window is used.
  Window window() {
    return {[this](uint64_t b) {
              // The amount is added even when the charge is refused, so charged can end above the
              // limit. Reaching the limit exactly is accepted and also counts as spent: with a
              // limit of 100, a charge of 100 returns true and leaves nothing for the next lookup.
              charged = charged + b < charged ? UINT64_MAX : charged + b;
              return charged <= limit;
            },
            [this] { return charged >= limit; }};
  }
};

// Built once on first use and shared by the tests, since feeding the chain is the slow part. Its
// serving cache is shared too, so a test cannot assume a cold cache; charges are the same either
// way.
std::shared_ptr<Node>& served_node() {
  static std::shared_ptr<Node> n = [] {
    auto node = testing::empty_node();
    testing::feed(*node, 1, testing::kMadeHeight);
    return node;
  }();
  return n;
}

BlockId active_at(uint64_t h) {
  return served_node()->chain.with_lock([&](chain::Chain& c) { return c.active()[h]; });
}

struct Asked {
  std::vector<wire::Message> answers;
  uint64_t charged = 0;
};

// Each call gets its own meter, so one request's cost never leaks into the next. The asker is
// inbound but has no address book, and protocol 31 selects the dearer header price.
Asked ask(const wire::Message& m, uint64_t limit = UINT64_MAX, uint32_t protocol = 31) {
  Meter meter{limit};
  Asker a{meter.window(), protocol, true, nullptr, nullptr, 0, 0};
  Asked out;
  out.answers = answer(*served_node(), a, m);
  out.charged = meter.charged;
  return out;
}

// The reference points into the given Asked, so a temporary may be used only within the same
// expression. If the answer is absent or of another type, a static empty value is returned instead
// of dereferencing null.
template <class T>
const T& only(const Asked& a) {
  EXPECT_EQ(a.answers.size(), 1u);
  static const T empty{};
  if (a.answers.size() != 1 || !a.answers[0].get<T>()) return empty;
  return *a.answers[0].get<T>();
}

uint64_t size_of(const wire::Message& m) { return m.payload_len(); }

// Reads the store directly and not through the serving cache, so the expected block does not come
// from the code under test.
consensus::Block block_at(uint64_t h) {
  return served_node()->chain.with_lock(
      [&](chain::Chain& c) { return *c.load_block(c.active()[h]).value(); });
}

TEST(ServedKinds, BlockIdsAndBlocksFollowTheActiveChain) {
  // The locator names 150 and the chain ends at 160, so ids 151 to 160 come back: 1,024 + 10 * 32
  // = 1,344 bytes.
  const auto ids = ask(msg::Inventory{{active_at(150)}});
  std::vector<BlockId> want;
  for (uint64_t h = 151; h <= testing::kMadeHeight; ++h) want.push_back(active_at(h));
  EXPECT_EQ(only<msg::TxInventory>(ids).ids, want);
  EXPECT_EQ(ids.charged, kRequestCost + 32 * want.size());
  EXPECT_TRUE(ask(msg::Inventory{{active_at(testing::kMadeHeight)}}).answers.empty());

  // The unknown id stands between two known ones to show that it is skipped without ending the
  // request. The total below also shows that it costs nothing and that GetData has no flat charge.
  const auto blocks = ask(msg::GetData{{active_at(5), BlockId{9}, active_at(6)}});
  ASSERT_EQ(blocks.answers.size(), 2u);
  EXPECT_EQ(blocks.answers[0].get<msg::Block>()->block, block_at(5));
  EXPECT_EQ(blocks.answers[1].get<msg::Block>()->block, block_at(6));
  EXPECT_EQ(blocks.charged,
            common::codec::to_bytes(block_at(5)).size() + common::codec::to_bytes(block_at(6)).size());
}

// An id named again in one request is sent once and costs its size each
// time, through the window's repeat charge; an unknown id costs nothing.
TEST(ServedKinds, ARepeatedIdIsAnsweredOnceAndChargedEachTime) {
  const uint64_t five = common::codec::to_bytes(block_at(5)).size();
  // Two meters keep the charges apart: sent pays for what goes out, own for the repeats.
  Meter own, sent;
  Window w = sent.window();
  w.repeat = own.window().charge;
  Asker a{w, 31, true, nullptr, nullptr, 0, 0};
  const auto got = answer(*served_node(), a,
                          msg::GetData{{active_at(5), BlockId{9}, active_at(5), BlockId{9}, active_at(5)}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].get<msg::Block>()->block, block_at(5));
  EXPECT_EQ(sent.charged, five);
  // Block 5 is named three times: the first goes to sent, the other two to own. The second unknown
  // id was recorded with size 0 and adds nothing.
  EXPECT_EQ(own.charged, 2 * five);

  // Without a repeat charge the window itself pays, and runs out as if
  // every copy had gone.
  EXPECT_EQ(ask(msg::GetData{std::vector<BlockId>(500, active_at(5))}).charged, 500 * five);
  // The first copy uses half the limit and the first repeat the rest, so the loop stops at the
  // third id with one block to send.
  EXPECT_EQ(ask(msg::GetData{std::vector<BlockId>(500, active_at(5))}, 2 * five).answers.size(), 1u);
}

TEST(ServedKinds, HeadersWithProofHashesAndWithProofs) {
  const auto got = ask(msg::GetHeaders{7, {active_at(150)}});
  const auto& h = only<msg::Headers>(got);
  EXPECT_EQ(h.request_id, 7u);
  ASSERT_EQ(h.headers.size(), 10u);
  for (std::size_t i = 0; i < h.headers.size(); ++i) {
    const consensus::Block b = block_at(151 + i);
    EXPECT_EQ(h.headers[i].header, b.header);
    // The hash sent beside each header is that of its proof, not the block id.
    EXPECT_EQ(h.headers[i].hash, b.proof.hash());
  }
  // Ten headers at 249 bytes make 2,490 beside the flat 1,024; protocol 29 on the next line falls
  // under the lower price and pays 2,170.
  EXPECT_EQ(got.charged, kRequestCost + 249 * 10);
  EXPECT_EQ(ask(msg::GetHeaders{7, {active_at(150)}}, UINT64_MAX, 29).charged, kRequestCost + 217 * 10);

  // At the tip: an empty answer that still carries the request's number.
  const auto at_tip = ask(msg::GetHeaders{8, {active_at(testing::kMadeHeight)}});
  EXPECT_EQ(only<msg::Headers>(at_tip), (msg::Headers{8, {}}));
  EXPECT_EQ(at_tip.charged, kRequestCost);

  const auto proven = ask(msg::GetProvenHeaders{9, {active_at(155)}});
  const auto& p = only<msg::ProvenHeaders>(proven);
  EXPECT_EQ(p.request_id, 9u);
  ASSERT_EQ(p.headers.size(), 5u);
  uint64_t bytes = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const consensus::Block b = block_at(156 + i);
    EXPECT_EQ(p.headers[i], (consensus::HeaderWithProof{b.header, b.proof}));
    // The price is the sum of the encoded pairs, so it is rebuilt here from the answer itself.
    bytes += common::codec::to_bytes(p.headers[i]).size();
  }
  EXPECT_EQ(proven.charged, kRequestCost + bytes);
  // The form without a request number must carry the very same pairs.
  EXPECT_EQ(only<msg::HeaderProofs>(ask(msg::GetHeaderProofs{{active_at(155)}})).headers, p.headers);
}

TEST(ServedKinds, FiltersAreTheBlocksCompactFiltersAtMostFiveHundred) {
  const auto got = ask(msg::GetExtensions{150, 1'000});
  const auto& f = only<msg::Extensions>(got);
  EXPECT_EQ(f.start_height, 150u);
  // A count of 1,000 is cut to 500, but the tip ends the list first: heights 150 to 160 give 11
  // filters.
  ASSERT_EQ(f.items.size(), testing::kMadeHeight - 150 + 1);
  uint64_t blocks = 0;
  for (std::size_t i = 0; i < f.items.size(); ++i) {
    const consensus::Block b = block_at(150 + i);
    const consensus::BlockFilter want = consensus::filter::block_filter(b);
    EXPECT_EQ(f.items[i].id, b.id());
    EXPECT_EQ(f.items[i].kind, want.n);
    EXPECT_EQ(f.items[i].data, want.data);
    // The asker pays for whole blocks although only filters are sent, so block sizes are summed
    // here.
    blocks += common::codec::to_bytes(b).size();
  }
  // Served again from the cache, at the same price.
  EXPECT_EQ(got.charged, kRequestCost + blocks);
  const auto again = ask(msg::GetExtensions{150, 1'000});
  EXPECT_EQ(only<msg::Extensions>(again), f);
  EXPECT_EQ(again.charged, got.charged);
  EXPECT_EQ(only<msg::Extensions>(ask(msg::GetExtensions{1, 1'000})).items.size(), testing::kMadeHeight);
  // Starting above the tip still brings one answer, with no items in it.
  EXPECT_TRUE(only<msg::Extensions>(ask(msg::GetExtensions{500, 10})).items.empty());
}

TEST(ServedKinds, ServingRecordsOfTheStore) {
  Node& node = *served_node();
  const BlockId id = active_at(120);
  // The expected record is read from the store first; the answer must then match it field by
  // field.
  const auto votes =
      node.chain.with_lock([&](chain::Chain& c) { return c.served_votes(id); }).value().value();
  const auto tail = ask(msg::GetTail{id});
  EXPECT_EQ(only<msg::Tail>(tail), (msg::Tail{id, votes.votes, votes.tail, votes.cancels_parent}));
  // Two charges add up: the flat one before the lookup and the payload once the answer is built.
  EXPECT_EQ(tail.charged, kRequestCost + size_of(tail.answers[0]));
  EXPECT_TRUE(ask(msg::GetTail{BlockId{3}}).answers.empty());

  const auto page =
      node.chain.with_lock([&](chain::Chain& c) { return c.served_tx_page(id, 0); }).value().value();
  const auto tx = ask(msg::GetTxPage{id, 0});
  const auto& t = only<msg::TxPage>(tx);
  EXPECT_EQ(t.block_id, id);
  EXPECT_EQ(t.last, page.last);
  EXPECT_EQ(t.reference, page.reference);
  ASSERT_EQ(t.entries.size(), page.entries.size());
  for (std::size_t i = 0; i < page.entries.size(); ++i) EXPECT_EQ(t.entries[i].tx, page.entries[i].tx);
  EXPECT_EQ(tx.charged, kRequestCost + size_of(tx.answers[0]));

  const auto summary = node.chain.with_lock(
      [&](chain::Chain& c) { return c.stake_summary_at(c.tip_height()).value().value(); });
  // Stake pages are looked up by stake root, so the test derives the root from the summary at the
  // tip before asking.
  const Hash32 root = consensus::stake_root::stake_root(summary);
  const auto stored =
      node.chain.with_lock([&](chain::Chain& c) { return c.stake_page(root, 0); }).value().value();
  const auto sp = ask(msg::GetStakePage{root, 0});
  const auto& s = only<msg::StakePage>(sp);
  // The message calls these lists first and second and marks the last page with flag; they hold
  // the voting and remaining entries.
  EXPECT_EQ(s.first, stored.voting);
  EXPECT_EQ(s.second, stored.remaining);
  EXPECT_EQ(s.flag, stored.last);
  EXPECT_EQ(sp.charged, kLargeRequestCost + size_of(sp.answers[0]));
  const auto cs = ask(msg::GetChainState{root});
  // The chain state sent for a root is the header stored with that root's stake page.
  EXPECT_EQ(only<msg::ChainState>(cs).state, stored.header);
  EXPECT_EQ(cs.charged, kLargeRequestCost + size_of(cs.answers[0]));

  const auto extras = ask(msg::GetFinality{active_at(150)});
  const consensus::Block b = block_at(150);
  EXPECT_EQ(only<msg::Finality>(extras), (msg::Finality{b.id(), b.attestations, b.evidence}));
  // Three parts: the flat charge, the whole block that had to be loaded, and the payload that went
  // out.
  EXPECT_EQ(extras.charged, kRequestCost + common::codec::to_bytes(b).size() + size_of(extras.answers[0]));
}

TEST(ServedKinds, SummaryMempoolAndRelayAnswers) {
  const auto st = ask(msg::GetStatus{});
  const TipSummary want = tip_supply_summary(*served_node()).value();
  EXPECT_EQ(only<msg::Status>(st), status_of(want));
  // No payload charge follows, so the flat price is exact.
  EXPECT_EQ(st.charged, kLargeRequestCost);
  // Within the bounds a light client checks.
  const auto& s = only<msg::Status>(st);
  for (int i = 1; i <= 3; ++i) EXPECT_LE(s.values[i], 2'100'000'000'000'000u);
  EXPECT_LE(s.values[4], 3'500u);
  // A yield above zero is allowed only while voting is active.
  EXPECT_TRUE(s.values[4] == 0 || s.flag);
  ASSERT_TRUE(s.extra);
  EXPECT_GE(s.extra->first, s.extra->second);

  // An empty pool still gives a reply with an empty list, whereas an unknown transaction id on the
  // next line gives none.
  EXPECT_EQ(only<msg::IdList>(ask(msg::GetIdList{})).ids, std::vector<consensus::Txid>{});
  EXPECT_TRUE(ask(msg::IdQuery{{Hash32{1}}}).answers.empty());
  EXPECT_EQ(only<msg::RelayInfo>(ask(msg::GetRelayInfo{})), msg::RelayInfo{});

  const msg::RelayPost post{Hash32{5}, Bytes(100, 7), 0};
  const auto posted = ask(post);
  EXPECT_EQ(only<msg::PostResult>(posted),
            (msg::PostResult{Hash32{5}, common::hash::sha256(post.envelope), kPostNoRelay}));
  EXPECT_EQ(posted.charged, 100 + kRequestCost);
  // The post costs 1,124 against a limit of 500; the reply still comes, with another result code.
  EXPECT_EQ(only<msg::PostResult>(ask(post, 500)).result, kPostBudgetSpent);
  EXPECT_EQ(only<msg::RelayItems>(ask(msg::RelayFetch{{{}}, 0})), msg::RelayItems{});
  // A delete is charged in full, 17,408 + 2 * 64 = 17,536 bytes, yet brings no reply.
  EXPECT_TRUE(ask(msg::RelayDelete{Hash32{}, {}, {Hash32{}, Hash32{}}}).answers.empty());
  EXPECT_EQ(ask(msg::RelayDelete{Hash32{}, {}, {Hash32{}, Hash32{}}}).charged,
            kDeleteCost + 2 * kDeleteHashCost);
}

TEST(ServedKinds, ASpentWindowStopsAnswers) {
  std::vector<BlockId> ten;
  for (uint64_t h = 1; h <= 10; ++h) ten.push_back(active_at(h));
  struct Case {
    const char* what;
    wire::Message request;
    uint64_t limit;
    std::size_t answers;
  };
  // Setting the limit to exactly one block lets the first through and leaves the window spent
  // before the second. A limit of 0 is spent from the start, so not even the first is looked up.
  const uint64_t one_block = common::codec::to_bytes(block_at(1)).size();
  const std::vector<Case> cases = {
      {"blocks with nothing left", msg::GetData{ten}, 0, 0},
      {"blocks with room for one", msg::GetData{ten}, one_block, 1},
      {"a request below its first charge", msg::GetHeaders{1, {}}, kRequestCost - 1, 0},
      {"a summary below its first charge", msg::GetStatus{}, kLargeRequestCost - 1, 0},
      {"a relay fetch answers even when spent", msg::RelayFetch{{}, 0}, 0, 1},
  };
  // The two limits set one byte below the flat charge show that a refusal there comes before any
  // answer is built.
  for (const Case& c : cases) EXPECT_EQ(ask(c.request, c.limit).answers.size(), c.answers) << c.what;
}

TEST(ServedKinds, AddressesOnceAndOnlyInbound) {
  Guarded<AddrBook> book{"test address book", Hash32{}, uint16_t{0}, true};
  bool answered = false;
  Meter meter;
  // Starts as an outbound connection, which gets no addresses and leaves the flag unset, so the
  // same asker can still be answered once it turns inbound.
  Asker a{meter.window(), 31, false, &answered, &book, 1'000, 1};
  EXPECT_TRUE(answer(*served_node(), a, msg::GetAddr{}).empty());
  a.inbound = true;
  // No address was put in the book, yet the empty sample is sent and uses up the connection's one
  // answer.
  EXPECT_EQ(answer(*served_node(), a, msg::GetAddr{}).size(), 1u);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(answer(*served_node(), a, msg::GetAddr{}).empty());
}

}  // namespace
}  // namespace tallwick::node::serving
