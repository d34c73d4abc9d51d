/*
 * Checks the rule states and block versions against a chain held in memory. MemoryChain answers
 * lookups from a vector of versions and can be told to fail at chosen heights, while the helpers
 * build small parameters, plain chains and rules. The tables use windows of 10 blocks with a
 * threshold of 7, so window 1 is heights 0 to 9 and is judged at height 10. The network tests use
 * each network's own parameters instead.
 */
#include "components/consensus/model/activation.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace tallwick::consensus {
namespace {

using State = ActivationState;

constexpr uint64_t kW = 10;  // window
constexpr uint64_t kT = 7;   // threshold

// An active chain of given versions by height, with faults at chosen heights.
class MemoryChain : public ActivationChain {
 public:
  // Indexed by height, so the size is one past the tip.
  std::vector<uint32_t> versions;
  std::set<uint64_t> hash_errors;     // active_hash_at fails
  std::set<uint64_t> version_errors;  // header_version fails
  std::set<uint64_t> unknown;         // the id is not in the index

  // Stores the height little-endian in the first eight bytes, so that header_version can recover
  // it from the id alone; height 258 starts with bytes 2 and 1. The mark in byte 31 tells these
  // ids from others.
  static BlockId id_at(uint64_t h) {
    BlockId id{};
    for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(h >> (8 * i));
    id[31] = 0xb1;
    return id;
  }

  Result<std::optional<BlockId>, ActivationChainError> active_hash_at(uint64_t h) const override {
    // Tested before the length, so an error can also be placed above the tip.
    if (hash_errors.contains(h)) return fail(ActivationChainError::unreadable("store is closed"));
    if (h >= versions.size()) return std::optional<BlockId>();
    return std::optional<BlockId>(id_at(h));
  }
  Result<std::optional<uint32_t>, ActivationChainError> header_version(const BlockId& id) const override {
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h |= uint64_t{id[i]} << (8 * i);
    if (id[31] != 0xb1 || h >= versions.size()) return std::optional<uint32_t>();
    if (version_errors.contains(h)) return fail(ActivationChainError::unreadable("row is unreadable"));
    // active_hash_at still gives an id for such a height, which is how a chain entry without an
    // index entry is played.
    if (unknown.contains(h)) return std::optional<uint32_t>();
    return std::optional<uint32_t>(versions[h]);
  }

  // Sets `count` blocks of window i (heights (i-1)W ...) to signal `bit`.
  void signal(uint64_t window, uint64_t count, uint8_t bit, uint64_t skip = 0) {
    // Window 2 with a count of 7 and a skip of 4 marks heights 14 to 20, so the last one falls
    // into window 3.
    uint64_t first = (window - 1) * kW + skip;
    // Grows a chain that is too short; version 5 has no bit set at 8 or above, so the filler
    // blocks do not signal.
    if (versions.size() < first + count) versions.resize(first + count, 5);
    // The 8 is kSignalShift written out, so a change to that constant makes these tests fail.
    for (uint64_t j = 0; j < count; ++j) versions[first + j] |= uint32_t{1} << (bit + 8);
  }
};

// Changes only the window and the threshold; the other fields stay those of regtest.
Params small_params(uint64_t window = kW, uint64_t threshold = kT) {
  Params p = Params::for_network(Network::Regtest);
  p.activation_window = window;
  p.activation_threshold = threshold;
  return p;
}

MemoryChain plain_chain(uint64_t length) {
  MemoryChain c;
  c.versions.assign(length, 5);
  return c;
}

// By default a rule does not time out, has no minimum active height and signals on bit 3, the same
// bit that the table's signalled helper uses.
ActivationRule rule(uint64_t start, uint64_t timeout = kNeverHeight, uint64_t min_active = 0,
                    uint8_t bit = 3) {
  return ActivationRule{start, timeout, min_active, bit};
}

TEST(RuleState, WindowEndsAndThresholds) {
  struct Case {
    const char* name;
    ActivationRule rule;
    MemoryChain chain;
    uint64_t h;
    State want;
  };
  // Sixty blocks reach past the highest height in the table, 5 * kW, so only the case that builds
  // its own shorter chain meets the tip.
  auto signalled = [](uint64_t window, uint64_t count, uint8_t bit = 3, uint64_t skip = 0) {
    MemoryChain c = plain_chain(60);
    c.signal(window, count, bit, skip);
    return c;
  };
  // A rule from height 0 starts at height 10, which uses up window 1, so window 2 (heights 10 to
  // 19, judged at 20) is the first whose signals can lock it in. Activation then takes one more
  // window, at 30 or later.
  const Case cases[] = {
      {"before the first window ends", rule(0), signalled(1, 10), kW - 1, State::Defined},
      {"the first window end starts a rule from height 0", rule(0), signalled(1, 10), kW, State::Started},
      {"signals before the start are not counted", rule(0), signalled(1, 10), 2 * kW, State::Started},
      {"exactly the threshold locks in", rule(0), signalled(2, kT), 2 * kW, State::LockedIn},
      {"one below the threshold stays started", rule(0), signalled(2, kT - 1), 2 * kW, State::Started},
      {"a window is counted only at its end", rule(0), signalled(2, kT), 2 * kW - 1, State::Started},
      {"heights past the last end are not counted", rule(0), signalled(2, kT), 2 * kW + 9, State::LockedIn},
      {"the window's first and last heights count", rule(0), signalled(2, kW), 2 * kW, State::LockedIn},
      {"a block just past the window belongs to the next", rule(0), signalled(2, kT, 3, kW - kT + 1), 2 * kW,
       State::Started},
      {"start at a window end", rule(2 * kW), plain_chain(60), 2 * kW, State::Started},
      {"start one past a window end waits a window", rule(2 * kW + 1), plain_chain(60), 2 * kW,
       State::Defined},
      {"start one past a window end, next window", rule(2 * kW + 1), plain_chain(60), 3 * kW, State::Started},
      {"timeout at a window without enough signals", rule(0, 2 * kW), signalled(2, kT - 1), 2 * kW,
       State::Failed},
      {"locking in wins over a timeout in the same window", rule(0, 2 * kW), signalled(2, kT), 2 * kW,
       State::LockedIn},
      {"the window that starts a rule cannot fail it", rule(0, 0), signalled(1, 10), kW, State::Started},
      {"failed stays failed", rule(0, 2 * kW), signalled(3, 10), 4 * kW, State::Failed},
      {"locked in becomes active at once when allowed", rule(0, kNeverHeight, 0), signalled(2, kT), 3 * kW,
       State::Active},
      {"locked in waits for the minimum active height", rule(0, kNeverHeight, 4 * kW), signalled(2, kT),
       3 * kW, State::LockedIn},
      {"active at the minimum active height", rule(0, kNeverHeight, 4 * kW), signalled(2, kT), 4 * kW,
       State::Active},
      {"another bit does not count", rule(0), signalled(2, 10, 4), 2 * kW, State::Started},
      {"bit 20 signals with version bit 28", rule(0, kNeverHeight, 0, 20), signalled(2, kT, 20), 2 * kW,
       State::LockedIn},
      {"bit 21 cannot be signalled", rule(0, kNeverHeight, 0, 21), signalled(2, 10, 21), 5 * kW,
       State::Started},
      {"heights above the tip do not signal", rule(0),
       [] {
         // The chain has 16 blocks, so heights 10 to 15 give six signals and heights 16 to 19 do
         // not exist: one short of the threshold.
         MemoryChain c = plain_chain(kW + kT - 1);
         c.signal(2, kT - 1, 3);
         return c;
       }(),
       2 * kW, State::Started},
      {"a rule is never started when the start is never", rule(kNeverHeight), plain_chain(60), 5 * kW,
       State::Defined},
  };
  const Params p = small_params();
  for (const Case& c : cases) EXPECT_EQ(activation::rule_state(c.rule, c.h, p, c.chain), c.want) << c.name;
}

TEST(RuleState, LookupsThatFailDoNotSignal) {
  // A window with exactly the threshold of signals, one of them spoiled.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(MemoryChain&, uint64_t height);
  };
  const Case cases[] = {
      {"the chain's id lookup errors", [](MemoryChain& c, uint64_t h) { c.hash_errors.insert(h); }},
      {"the header lookup errors", [](MemoryChain& c, uint64_t h) { c.version_errors.insert(h); }},
      {"the header is unknown", [](MemoryChain& c, uint64_t h) { c.unknown.insert(h); }},
  };
  const Params p = small_params();
  for (const Case& c : cases) {
    MemoryChain chain = plain_chain(40);
    chain.signal(2, kT, 3);
    // Shows that the unspoiled chain locks in, so the Started expected next can come only from the
    // spoiled height.
    ASSERT_EQ(activation::rule_state(rule(0), 2 * kW, p, chain), State::LockedIn) << c.name;
    // Height 12 is among the signalled heights 10 to 16, so six signals remain.
    c.spoil(chain, kW + 2);
    EXPECT_EQ(activation::rule_state(rule(0), 2 * kW, p, chain), State::Started) << c.name;
    // A failure outside the counted window changes nothing.
    MemoryChain other = plain_chain(40);
    other.signal(2, kT, 3);
    // Height 20 opens window 3, which is not judged before height 30.
    c.spoil(other, 2 * kW);
    EXPECT_EQ(activation::rule_state(rule(0), 2 * kW, p, other), State::LockedIn) << c.name;
  }
}

TEST(RuleState, ZeroThresholdAndZeroWindow) {
  // With a threshold of 0 the count stops before its first lookup and 0 >= 0 holds, so a chain
  // without blocks is enough.
  MemoryChain empty;
  const Params zero_threshold = small_params(kW, 0);
  // Even an unsignallable bit locks in one window after it starts.
  for (uint8_t bit : {uint8_t{3}, uint8_t{21}, uint8_t{255}}) {
    EXPECT_EQ(activation::rule_state(rule(0, kNeverHeight, kNeverHeight, bit), kW, zero_threshold, empty),
              State::Started);
    EXPECT_EQ(activation::rule_state(rule(0, kNeverHeight, kNeverHeight, bit), 2 * kW, zero_threshold, empty),
              State::LockedIn);
  }
  // A zero window leaves the rule Defined at every height and must not reach the division by the
  // window.
  const Params no_window = small_params(0, 0);
  EXPECT_EQ(activation::rule_state(rule(0), 1'000'000, no_window, empty), State::Defined);
}

TEST(RuleState, NetworkWindowEdges) {
  // Each network's own window and threshold: the first window's count decides
  // at its end, exactly at the threshold.
  for (Network n : {Network::Mainnet, Network::Testnet, Network::Regtest}) {
    const Params& p = Params::for_network(n);
    const uint64_t w = p.activation_window, t = p.activation_threshold;
    // Judging height 2 * w reads heights up to 2 * w - 1, the last one here.
    MemoryChain chain = plain_chain(2 * w);
    // The signals go into the second window because the first one only starts the rule.
    for (uint64_t j = 0; j < t; ++j) chain.versions[w + j] |= 1u << 9;  // bit 1
    EXPECT_EQ(activation::rule_state(rule(0, kNeverHeight, kNeverHeight, 1), w - 1, p, chain),
              State::Defined);
    EXPECT_EQ(activation::rule_state(rule(0, kNeverHeight, kNeverHeight, 1), w, p, chain), State::Started);
    EXPECT_EQ(activation::rule_state(rule(0, kNeverHeight, kNeverHeight, 1), 2 * w, p, chain),
              State::LockedIn);
    // Takes the signal off one block, leaving t - 1.
    chain.versions[w] = 5;
    EXPECT_EQ(activation::rule_state(rule(0, kNeverHeight, kNeverHeight, 1), 2 * w, p, chain),
              State::Started);
  }
}

TEST(BlockVersion, NetworksWithoutRulesCarryOnlyTheFormat) {
  MemoryChain chain = plain_chain(100);
  // Bits 8 to 28 are set above a low byte of 5, so a version that copied bits from the chain would
  // show up.
  for (uint64_t j = 0; j < 100; ++j) chain.versions[j] = 0x1fffff05;  // every signal bit set
  for (Network n : {Network::Mainnet, Network::Testnet, Network::Regtest}) {
    const Params& p = Params::for_network(n);
    // The expected values below hold only without rules, so a network that gains one stops the
    // test here.
    ASSERT_TRUE(p.activation_rules.empty());
    EXPECT_EQ(activation::block_version(p.format5_height, p, chain), 5u);
    EXPECT_EQ(activation::block_version(p.format5_height + 50'000, p, chain), 5u);
    // At a format height of 0 the subtraction would wrap around to a huge height.
    if (p.format5_height > 0) {
      EXPECT_EQ(activation::block_version(p.format5_height - 1, p, chain), 4u);
    }
    EXPECT_EQ(activation::block_version(0, p, chain), p.format5_height > 0 ? 4u : 5u);
  }
}

TEST(BlockVersion, SignalsOnlyStartedRules) {
  MemoryChain chain = plain_chain(40);
  chain.signal(2, kT, 2);  // the rule on bit 2 locks in at 2W
  const ActivationRule rules[] = {
      rule(0, kNeverHeight, kNeverHeight, 0),   // started: signalled
      rule(0, kNeverHeight, kNeverHeight, 2),   // locked in by 2W: no longer signalled
      rule(10 * kW, kNeverHeight, 0, 5),        // not yet started
      rule(0, kNeverHeight, kNeverHeight, 20),  // started, highest bit
      rule(0, kNeverHeight, kNeverHeight, 21),  // started, cannot be signalled
      rule(0, kW, 0, 7),                        // failed at 2W
  };
  Params p = small_params();
  p.activation_rules = rules;
  // Puts the change of format between the checked heights 10 and 20, so the last case expects 5 as
  // its base.
  p.format5_height = 15;
  struct Case {
    uint64_t h;
    uint32_t want;
  };
  // At height 10 the rules on bits 0, 2, 20 and 7 have started, giving version bits 8, 10, 28 and
  // 15. At height 20 bit 2 has locked in and bit 7 has timed out, so only version bits 8 and 28
  // remain.
  const Case cases[] = {
      {kW - 1, 4},
      {kW, 4 | 1u << 8 | 1u << 10 | 1u << 28 | 1u << 15},
      {2 * kW, 5 | 1u << 8 | 1u << 28},
  };
  for (const Case& c : cases) EXPECT_EQ(activation::block_version(c.h, p, chain), c.want) << c.h;
}

}  // namespace
}  // namespace tallwick::consensus
