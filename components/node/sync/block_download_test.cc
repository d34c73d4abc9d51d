#include "components/node/sync/block_download.h"

#include <gtest/gtest.h>

namespace tallwick::node {
namespace {

using namespace std::chrono_literals;
using consensus::BlockId;
using Ids = std::vector<BlockId>;

const Instant t0 = Instant() + 1000h;

BlockId id(uint8_t n) {
  BlockId b{};
  b[0] = n;
  return b;
}

// Peer 1 holds blocks 1 and 2 since t0; then peer 2 claims 1 to 3 at the
// row's moment, after the row's step on peer 1's flights.
TEST(BlockDownload, APeerClaimsInOrderUpToWhatALivePeerFetches) {
  enum class Step { Nothing, ArrivedFromHolder, ArrivedFromOther, Released };
  struct Row {
    const char* name;
    Step step;
    std::chrono::seconds later;
    Ids claimed;
  };
  const Row rows[] = {
      {"held by a live peer", Step::Nothing, 300s, {}},
      {"held by a peer stalled for the time-out", Step::Nothing, 301s, {id(1), id(2), id(3)}},
      // Block 1 from its holder at +200 s: the stall counts from there.
      {"a holder's block moves its stall on", Step::ArrivedFromHolder, 400s, {id(1)}},
      {"a holder's block, the stall after it", Step::ArrivedFromHolder, 501s, {id(1), id(2), id(3)}},
      // Block 1 from a third peer ends its flight but is no progress of 1's.
      {"a block from another peer", Step::ArrivedFromOther, 301s, {id(1), id(2), id(3)}},
      {"a released peer", Step::Released, 1s, {id(1), id(2), id(3)}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BlockDownload d;
    ASSERT_EQ(d.claim(1, {id(1), id(2)}, t0), (Ids{id(1), id(2)}));
    switch (r.step) {
      case Step::Nothing:
        break;
      case Step::ArrivedFromHolder:
        EXPECT_TRUE(d.arrived(1, id(1), t0 + 200s));
        break;
      case Step::ArrivedFromOther:
        EXPECT_FALSE(d.arrived(3, id(1), t0 + 200s));
        break;
      case Step::Released:
        EXPECT_TRUE(d.release(1));
        EXPECT_FALSE(d.release(1));
        break;
    }
    EXPECT_EQ(d.claim(2, {id(1), id(2), id(3)}, t0 + r.later), r.claimed);
    // No block is in flight with two peers.
    EXPECT_EQ(d.size(), d.in_flight_with(1) + d.in_flight_with(2));
    EXPECT_EQ(d.in_flight_with(2), r.claimed.size());
  }
}

TEST(BlockDownload, ABlockTakenOverArrivesAsUnaskedFromItsFormerHolder) {
  BlockDownload d;
  d.claim(1, {id(1)}, t0);
  ASSERT_EQ(d.claim(2, {id(1)}, t0 + 301s), Ids{id(1)});
  EXPECT_EQ(d.in_flight_with(1), 0u);
  EXPECT_FALSE(d.arrived(1, id(1), t0 + 302s));
  EXPECT_FALSE(d.in_flight(id(1)));
  // Claiming again what the peer holds already gives nothing twice, and
  // does not stop at it.
  d.claim(2, {id(2)}, t0);
  EXPECT_EQ(d.claim(2, {id(2), id(3)}, t0), Ids{id(3)});
}

TEST(BlockDownload, ParkedPeersAreTakenOnceAndAReleasedPeerIsNoLongerParked) {
  BlockDownload d;
  d.park(4);
  d.park(5);
  d.park(4);
  d.release(5);
  EXPECT_EQ(d.take_parked(), std::vector<uint64_t>{4});
  EXPECT_TRUE(d.take_parked().empty());
  d.park(6);
  d.unpark(6);
  EXPECT_TRUE(d.take_parked().empty());
}

}  // namespace
}  // namespace tallwick::node
