/*
 * Pins the constant record of each of the three networks and checks the two values computed from a
 * record, first_voting_height and churn_limit, against worked tables. The tests read the records
 * through Params::for_network, so a changed constant fails here until its row is changed too. The
 * voting height table works on copies of the regtest record, which lets it try schedules that no
 * network uses.
 */
#include "components/consensus/model/params.h"

#include <gtest/gtest.h>

#include <set>

#include "base/fatal.h"
#include "components/common/address.h"
#include "components/common/network.h"

namespace tallwick::consensus {
namespace {

// The loops over kAll cover just what is listed here, so a network added to the enumeration needs
// an entry, and a new total in the fund id test.
constexpr Network kAll[] = {Network::Mainnet, Network::Testnet, Network::Regtest};

TEST(Params, IdentityOfEachNetwork) {
  struct Case {
    Network n;
    const char* magic;
    uint32_t magic_le;
    uint16_t p2p, rpc;
    const char* prefix;
  } table[] = {
      {Network::Mainnet, "TLWM", 0x4d574c54, 19333, 19332, "tlwk"},
      {Network::Testnet, "TLWT", 0x54574c54, 29333, 29332, "ttlwk"},
      {Network::Regtest, "TLWR", 0x52574c54, 39333, 39332, "rtlwk"},
  };
  for (const auto& c : table) {
    const Params& p = Params::for_network(c.n);
    // Compares addresses, not contents: callers may hold the reference because each call gives the
    // same object.
    EXPECT_EQ(&p, &Params::for_network(c.n));
    EXPECT_EQ(p.network, c.n);
    EXPECT_EQ(std::string(p.magic.begin(), p.magic.end()), c.magic);
    // Puts the first byte lowest: 'T' 'L' 'W' 'M' is 54 4c 57 4d in memory and 0x4d574c54 as a
    // number. The top byte is made unsigned before its shift, since a value of 0x80 or more would
    // otherwise reach the sign bit of an int.
    uint32_t le = p.magic[0] | p.magic[1] << 8 | p.magic[2] << 16 | uint32_t(p.magic[3]) << 24;
    EXPECT_EQ(le, c.magic_le);
    EXPECT_EQ(p.p2p_port, c.p2p);
    EXPECT_EQ(p.rpc_port, c.rpc);
    EXPECT_EQ(p.address_prefix, c.prefix);
  }
}

TEST(Params, ChainStoreLimits) {
  struct Case {
    Network n;
    uint64_t reorg_depth, work_share;
  } table[] = {{Network::Mainnet, 2880, 5000}, {Network::Testnet, 2880, 5000}, {Network::Regtest, 60, 0}};
  for (const auto& c : table) {
    const Params& p = Params::for_network(c.n);
    EXPECT_EQ(p.reorg_depth_limit, c.reorg_depth);
    // In basis points of 10,000, so the public networks' 5000 is one half.
    EXPECT_EQ(p.work_share_bps, c.work_share);
  }
}

TEST(Params, GenesisAndDifficultyLimits) {
  struct Case {
    Network n;
    uint32_t bits;
    uint64_t nonce;
    std::array<uint32_t, 4> limits;
    bool no_retarget;
  } table[] = {
      {Network::Mainnet, 0x1d00ffff, 13911304134, {0x1d00ffff, 0x1e0fffff, 0x1f00ffff, 0x1f00ffff}, false},
      {Network::Testnet, 0x1e00ffff, 10378553, {0x1e00ffff, 0x1e0fffff, 0x1f00ffff, 0x1f00ffff}, false},
      {Network::Regtest, 0x207fffff, 1, {0x207fffff, 0x207fffff, 0x207fffff, 0x207fffff}, true},
  };
  for (const auto& c : table) {
    const Params& p = Params::for_network(c.n);
    EXPECT_EQ(p.genesis_time, 1791849600u);  // 2026-10-13 00:00:00 UTC
    // A whole number of days since the epoch: 1791849600 = 20739 * 86400.
    EXPECT_EQ(p.genesis_time % 86400, 0u);
    EXPECT_EQ(p.genesis_bits, c.bits);
    EXPECT_EQ(p.genesis_nonce, c.nonce);
    EXPECT_EQ(p.pow_limit_bits, c.limits);
    // The genesis header is mined with sha256d at that algorithm's limit.
    EXPECT_EQ(p.genesis_bits, p.pow_limit_bits[0]);
    EXPECT_EQ(p.no_retarget, c.no_retarget);
  }
}

TEST(Params, FirstVotingHeight) {
  EXPECT_EQ(Params::for_network(Network::Mainnet).first_voting_height(), 20160u);
  EXPECT_EQ(Params::for_network(Network::Testnet).first_voting_height(), 2016u);
  // Regtest's rounded start is 0; its floor wins.
  EXPECT_EQ(Params::for_network(Network::Regtest).first_voting_height(), 20u);

  // Rows override start, period and floor. In the first, 2017 / 144 is just over 14, so the start
  // becomes 15 * 144 = 2160, above the floor of 1440. UINT64_MAX ends in 615, so UINT64_MAX - 4
  // ends in 611; the next multiple of 10 would end in 620 and no longer fits, and the result stays
  // at UINT64_MAX instead of wrapping to a low height.
  struct Case {
    uint64_t start, period, floor, want;
  } table[] = {
      {2017, 144, 1440, 2160},  // rounded up to a whole period
      {1, 144, 0, 144},
      {0, 144, 0, 0},
      {UINT64_MAX, 144, 0, UINT64_MAX},             // the rounded start overflows
      {UINT64_MAX - 1, UINT64_MAX, 5, UINT64_MAX},  // exactly one period
      {UINT64_MAX - 4, 10, 0, UINT64_MAX},
      {UINT64_MAX - 15, 10, 0, UINT64_MAX - 15},  // already a whole number of periods
  };
  for (const auto& c : table) {
    // A copy, because for_network hands out the shared const record that the other tests read.
    Params p = Params::for_network(Network::Regtest);
    p.voting_start_height = c.start;
    p.stake_period = c.period;
    p.voting_start_floor = c.floor;
    EXPECT_EQ(p.first_voting_height(), c.want) << c.start << " / " << c.period;
  }
}

TEST(Params, ChurnLimit) {
  // The expected value is the larger of the network's floor and its basis points of the total. On
  // mainnet 5,000,000,000,000,000 * 2 / 10,000 gives 1,000,000,000,000. On regtest half of
  // 1,000,000,000 is only 500,000,000, so the floor of 1,000,000,000 applies. A total of 0 still
  // yields the floor.
  struct Case {
    Network n;
    uint64_t total, want;
  } table[] = {
      {Network::Mainnet, 0, 1'000'000'000},
      {Network::Mainnet, 5'000'000'000'000'000, 1'000'000'000'000},  // 2 bps of the total
      {Network::Mainnet, 5'000'000'000'000, 1'000'000'000},          // floor wins
      {Network::Testnet, 10'000'000'000'000, 5'000'000'000},
      {Network::Regtest, 9'000'000'000, 4'500'000'000},  // half the total
      {Network::Regtest, 1'000'000'000, 1'000'000'000},
      // The product does not overflow.
      {Network::Regtest, UINT64_MAX, UINT64_MAX / 2},
      {Network::Mainnet, UINT64_MAX, UINT64_MAX / 5000},
  };
  for (const auto& c : table) EXPECT_EQ(Params::for_network(c.n).churn_limit(c.total), c.want) << c.total;
}

TEST(Params, NotYetHeightsAreNeverReached) {
  const Params& main = Params::for_network(Network::Mainnet);
  // UINT64_MAX - 1 is the tightest probe: it is the last height still below the "never" value, so
  // a comparison of a height with the start stays false up to there.
  for (uint64_t h : {uint64_t{0}, uint64_t{1} << 40, UINT64_MAX - 1}) {
    EXPECT_LT(h, main.helper_nodes_height);
    EXPECT_LT(h, main.hash_lock_height);
  }
  EXPECT_EQ(main.helper_nodes_height, UINT64_MAX);
  EXPECT_EQ(main.hash_lock_height, UINT64_MAX);
  // A start of 0 is the opposite extreme: no height lies below it, so these rules hold from
  // genesis on the test networks.
  for (Network n : {Network::Testnet, Network::Regtest}) {
    EXPECT_EQ(Params::for_network(n).helper_nodes_height, 0u);
    EXPECT_EQ(Params::for_network(n).hash_lock_height, 0u);
  }
}

TEST(Params, DerivedRelations) {
  for (Network n : kAll) {
    const Params& p = Params::for_network(n);
    // A year is a whole number of blocks.
    EXPECT_EQ(31'536'000 % p.target_spacing, 0u);
    // Strictly greater, so that subtracting the skip from the epoch length leaves at least one
    // block and can't wrap.
    EXPECT_GT(p.ffg_epoch_length, p.ffg_committee_skip);
    EXPECT_TRUE(p.activation_rules.empty());
    EXPECT_EQ(p.min_chain_work, 0);
    EXPECT_FALSE(p.assumed_checkpoint.has_value());
    EXPECT_EQ(p.ffg_domain, 1u);
  }
  // 70 % of the window on the public networks, 101 of 144 on regtest.
  for (Network n : {Network::Mainnet, Network::Testnet}) {
    const Params& p = Params::for_network(n);
    // Multiplied out on both sides so that no division can hide a remainder. Regtest can't pass
    // this form: 70 % of 144 is 100.8, its threshold is rounded up to 101, and 1010 isn't 1008.
    EXPECT_EQ(p.activation_threshold * 10, p.activation_window * 7);
  }
  EXPECT_EQ(Params::for_network(Network::Regtest).activation_window, 144u);
  EXPECT_EQ(Params::for_network(Network::Regtest).activation_threshold, 101u);
}

TEST(Params, FundLockIdsDifferAndMakeAddresses) {
  std::set<Hash32> seen;
  for (Network n : kAll) {
    const Params& p = Params::for_network(n);
    seen.insert(p.dev_fund_lock_id);
    seen.insert(p.lp_fund_lock_id);
    for (const Hash32& id : {p.dev_fund_lock_id, p.lp_fund_lock_id}) {
      auto text = common::address::encode(p.address_prefix, id);
      // Must stop the test on failure, since the next line dereferences text.
      ASSERT_TRUE(text);
      EXPECT_EQ(common::address::decode(*text, p.address_prefix).value(), id);
    }
  }
  // Three networks with two funds each. An id reused within a network or between two of them would
  // collapse in the set and give a smaller count.
  EXPECT_EQ(seen.size(), 6u);
}

// The lookup has to fail loudly on a number that names no network. Falling back to some record
// would run a node under another network's rules.
TEST(Params, ANumberOutsideTheThreeNetworksIsAFaultNotTestnet) {
  EXPECT_THROW(Params::for_network(static_cast<Network>(3)), Fatal);
  EXPECT_THROW(Params::for_network(static_cast<Network>(255)), Fatal);
}

TEST(Params, NetworkNamesSelectTheRecords) {
  for (Network n : kAll) {
    // Goes from value to name and back, then compares record addresses, so a name that parsed to a
    // different network would show up.
    auto back = common::network::from_name(common::network::name(n));
    ASSERT_TRUE(back);
    EXPECT_EQ(&Params::for_network(*back), &Params::for_network(n));
  }
}

}  // namespace
}  // namespace tallwick::consensus
