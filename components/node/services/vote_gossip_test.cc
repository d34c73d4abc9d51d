// Finality votes that are not one committee member's are refused before any
// lock but the pool's; an unknown branch cannot be chosen as final.
#include <gtest/gtest.h>

#include "components/node/services/node.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node {
namespace {

using O = FinalityVoteOutcome::Kind;

TEST(FinalityVoteIntake, NotASingleMemberIsIgnored) {
  Node node(chain::testing::memory_chain());
  struct Case {
    const char* name;
    Bytes bits;
  };
  const Case cases[] = {{"no bit", Bytes(4, 0)}, {"two bits", Bytes{0x03}}, {"one bit in 8,193 bytes", [] {
                                                                               Bytes b(8'193, 0);
                                                                               b[0] = 1;
                                                                               return b;
                                                                             }()}};
  for (const Case& c : cases) {
    consensus::Attestation a;
    a.bits = c.bits;
    int asked = 0;
    const FinalityVoteOutcome o = node.accept_finality_vote(a, BlsKey48{}, 1, [&] { return ++asked > 0; });
    EXPECT_EQ(o.kind, O::Ignored) << c.name;
    EXPECT_EQ(asked, 0) << c.name;
  }
  EXPECT_EQ(node.attestation_pool.with_lock([](const AttestationPool& p) { return p.total(); }), 0u);
}

TEST(FinalityVoteIntake, AVoteTheTipCannotPlaceIsNotPooled) {
  Node node(chain::testing::memory_chain());
  consensus::Attestation a;
  a.bits = Bytes{0x01};
  const FinalityVoteOutcome o = node.submit_finality_vote(a);
  EXPECT_NE(o.kind, O::Accepted);
  EXPECT_EQ(node.attestation_pool.with_lock([](const AttestationPool& p) { return p.total(); }), 0u);
}

TEST(ChooseFinal, AnUnknownBlockIsRefusedAndNothingMoves) {
  Node node(chain::testing::memory_chain());
  const BlockId before = node.chain.with_lock([](const chain::Chain& c) { return c.tip(); });
  BlockId unknown{};
  unknown.fill(0x42);
  EXPECT_FALSE(node.choose_final(unknown));
  EXPECT_EQ(node.chain.with_lock([](const chain::Chain& c) { return c.tip(); }), before);
}

}  // namespace
}  // namespace tallwick::node
