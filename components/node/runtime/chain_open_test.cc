// Opening the chain store at start-up: a new store, and the stores that are
// set aside, never deleted.
#include "components/node/runtime/chain_open.h"

#include <gtest/gtest.h>

#include "components/consensus/model/params.h"
#include "components/node/store/chain_testing.h"

namespace tallwick::node::runtime {
namespace {

namespace stdfs = std::filesystem;

// A store of the other network's chain at <data>/chain, closed again.
void plant_chain(const stdfs::path& data, common::Network n) {
  auto c = chain::Chain::open_at(data / "chain", consensus::Params::for_network(n));
  ASSERT_TRUE(c) << c.error().text();
}

TEST(ChainStoreOpening, NewStoresAndSetAsides) {
  chain::testing::TempDir dir;
  const stdfs::path root = dir.path();
  const auto at = [] { return uint64_t{1'700'000'123}; };

  // A missing folder opens as a new store with nothing set aside.
  {
    auto r = open_chain_store(root / "new", common::Network::Regtest, at);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->set_aside);
    EXPECT_EQ(r->chain.tip_height(), 0u);
  }
  // Regtest over another chain: set aside as chain.stale-<seconds>, a new
  // store made, the old folder's files still there.
  const stdfs::path data = root / "regtest";
  plant_chain(data, common::Network::Testnet);
  {
    auto r = open_chain_store(data, common::Network::Regtest, at);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->set_aside);
    EXPECT_EQ(*r->set_aside, data / "chain.stale-1700000123");
    EXPECT_TRUE(stdfs::exists(data / "chain.stale-1700000123" / "CURRENT"));
    EXPECT_EQ(set_aside_line(*r->set_aside), "the saved chain is from an older version; it is kept at " +
                                                 (data / "chain.stale-1700000123").string() +
                                                 ", and the chain was rebuilt or started again");
  }
  // A second set-aside in the same second collides and leaves the store.
  stdfs::remove_all(data / "chain");
  plant_chain(data, common::Network::Testnet);
  {
    auto r = open_chain_store(data, common::Network::Regtest, at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("chain data is corrupt: could not set the old chain aside: ", 0), 0u)
        << r.error().text();
    EXPECT_TRUE(stdfs::exists(data / "chain" / "CURRENT"));
  }
  // The test network never moves another chain's store.
  const stdfs::path test = root / "testnet";
  plant_chain(test, common::Network::Regtest);
  {
    auto r = open_chain_store(test, common::Network::Testnet, at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, chain::BlockError::Kind::DifferentChain);
    EXPECT_TRUE(stdfs::exists(test / "chain" / "CURRENT"));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(test), stdfs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace tallwick::node::runtime
