// Chain-state records: exact round trips, the shared budgets of the finality
// and registry lists, the stake root's active byte, the chunk bounds, the
// rewarded voter's wire order, and truncation.
#include "components/wire/chain_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "components/consensus/stake/ffg_records.h"
#include "components/consensus/stake/reward.h"
#include "components/wire/message_testing.h"

namespace tallwick::wire {
namespace {

namespace codec = common::codec;
using codec::CodecError;
using namespace testing;

template <class T>
Bytes encoded(const T& v) {
  Bytes out;
  v.encode(out);
  return out;
}

// Decodes a record and checks that it stops exactly at its end.
template <class T>
codec::CodecResult<T> decode_exact(const Bytes& b) {
  // One extra byte follows the record. Decoding that stops at the right place leaves exactly that
  // byte, while reading too far would leave none and stopping early would leave more.
  Bytes with_tail = b;
  with_tail.push_back(0xee);
  codec::Reader r(with_tail);
  auto v = T::decode(r);
  if (v) {
    EXPECT_EQ(r.remaining(), 1u);
  }
  return v;
}

TEST(ChainStateRecords, RoundTripsConsumeExactlyTheirBytes) {
  FfgSets empty_sets;
  DelegationState empty_registry;
  // Has no stake chunks, so the round trip also covers an empty list inside the chain state.
  ChainState plain;
  plain.stake_root = consensus::stake_root::empty_summary();
  {
    const Bytes b = encoded(sample_ffg_sets());
    auto v = decode_exact<FfgSets>(b);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_TRUE(*v == sample_ffg_sets());
    // FfgSets equality looks only at key and count of a proven entry; comparing the bytes again
    // covers everything else that was written.
    EXPECT_EQ(encoded(*v), b);
    // Five 4-byte counts and one item in each list, the last being a 48-byte banned key. Adding an
    // item to the sample changes this sum.
    EXPECT_EQ(b.size(), 5 * 4 + consensus::kFfgValidatorBytes + consensus::kFfgStakeBytes +
                            consensus::kFfgUnbondingBytes + consensus::kFfgProvenBytes + 48);
  }
  {
    auto v = decode_exact<FfgSets>(encoded(empty_sets));
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(*v == empty_sets);
  }
  for (const DelegationState& d : {sample_delegation_state(), empty_registry}) {
    const Bytes b = encoded(d);
    auto v = decode_exact<DelegationState>(b);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(*v, d);
    EXPECT_EQ(encoded(*v), b);
  }
  for (const ChainState& c : {sample_chain_state(), plain}) {
    const Bytes b = encoded(c);
    auto v = decode_exact<ChainState>(b);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(*v, c);
    EXPECT_EQ(encoded(*v), b);
    // The summary leads, in its own 157 bytes.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 157), codec::to_bytes(c.stake_root));
  }
}

TEST(ChainStateRecords, ProvenEntriesCompareByKeyAndCount) {
  FfgSets a = sample_ffg_sets(), b = sample_ffg_sets();
  EXPECT_TRUE(a == b);
  b.proven[0].count += 1;
  EXPECT_FALSE(a == b);
  // Puts the count back, so that the flipped key bit is the only difference left.
  b = a;
  b.proven[0].key[0] ^= 1;
  EXPECT_FALSE(a == b);
}

// Fills each list with default items, since the budget cases depend on how many there are and not
// on what they hold. The argument order is the wire order, which decides which list runs out
// first.
FfgSets ffg_counts(std::size_t validators, std::size_t stakes, std::size_t unbonding, std::size_t proven,
                   std::size_t banned) {
  FfgSets s;
  s.validators.assign(validators, consensus::FfgValidator{});
  s.stakes.assign(stakes, consensus::FfgStake{});
  s.unbonding.assign(unbonding, consensus::FfgUnbonding{});
  s.proven.assign(proven, consensus::FfgProven{});
  s.banned.assign(banned, BlsKey48{});
  return s;
}

DelegationState registry_counts(std::size_t nodes, std::size_t pending, std::size_t tombstones) {
  DelegationState d;
  d.nodes.assign(nodes, ServiceNodeItem{});
  d.pending.assign(pending, PendingItem{});
  d.tombstones.assign(tombstones, TombstoneItem{});
  return d;
}

// One record's bytes and the expected outcome. len and max are read only when ok is false: len is
// the count that was refused and max is what the budget still held at that list.
struct BudgetCase {
  const char* name;
  Bytes bytes;
  bool ok;
  uint64_t len = 0, max = 0;  // of the refusal
};

// The decoder is passed in and reduced to a bool result, so one loop serves both record types. A
// case that decodes when it should be refused ends the loop, because reading its error would make
// no sense.
void run_budget_cases(const std::vector<BudgetCase>& cases,
                      const std::function<codec::CodecResult<bool>(const Bytes&)>& decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.bytes);
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CodecError::too_long(c.len, c.max));
    }
  }
}

// The split case adds up to the limit exactly: 20,000 + 800 + 30 + 2 + 1 = 20,833. Refusals report
// the remainder and not the full budget: 20,000 validators leave 833 for 834 stakes, and three
// lists of 10 leave 20,803 for 20,804 proven entries.
TEST(ChainStateBudgets, FinalityListsShareOneBudget) {
  Bytes first_count_only;
  // A count with no items behind it. The expected error is the length and not the missing bytes,
  // which shows that the count is checked before any item is read.
  codec::write_u32(first_count_only, 20'834);
  const std::vector<BudgetCase> cases = {
      {"all validators", encoded(ffg_counts(20'833, 0, 0, 0, 0)), true},
      {"all banned", encoded(ffg_counts(0, 0, 0, 0, 20'833)), true},
      {"split over five", encoded(ffg_counts(20'000, 800, 30, 2, 1)), true},
      {"one banned too many", encoded(ffg_counts(20'833, 0, 0, 0, 1)), false, 1, 0},
      {"stakes over the rest", encoded(ffg_counts(20'000, 834, 0, 0, 0)), false, 834, 833},
      {"proven over the rest", encoded(ffg_counts(10, 10, 10, 20'804, 0)), false, 20'804, 20'803},
      {"first count alone", first_count_only, false, 20'834, 20'833},
  };
  run_budget_cases(cases, [](const Bytes& b) -> codec::CodecResult<bool> {
    TW_TRY(codec::decode_all(b, FfgSets::decode));
    return true;
  });
}

// 27,000 + 20 + 7 fills the budget of 27,027. With 27,000 nodes, 28 pending items meet a remainder
// of 27; with 27 pending the remainder is 0, and a single tombstone is refused.
TEST(ChainStateBudgets, RegistryListsShareOneBudget) {
  Bytes first_count_only;
  codec::write_u32(first_count_only, 27'028);
  const std::vector<BudgetCase> cases = {
      {"all nodes", encoded(registry_counts(27'027, 0, 0)), true},
      {"all tombstones", encoded(registry_counts(0, 0, 27'027)), true},
      {"27,000 nodes and 27 others", encoded(registry_counts(27'000, 20, 7)), true},
      {"27,000 nodes and 28 pending", encoded(registry_counts(27'000, 28, 0)), false, 28, 27},
      {"27,000 nodes, 27 pending, 1 tombstone", encoded(registry_counts(27'000, 27, 1)), false, 1, 0},
      {"first count alone", first_count_only, false, 27'028, 27'027},
  };
  run_budget_cases(cases, [](const Bytes& b) -> codec::CodecResult<bool> {
    TW_TRY(codec::decode_all(b, DelegationState::decode));
    return true;
  });
}

TEST(ChainStateChecks, RefusalsOfTheChainState) {
  // Must outlive the cases, whose lambdas hold it by reference and copy it before changing a byte.
  const Bytes good = encoded(sample_chain_state());
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    CodecError error;
  };
  const Case cases[] = {
      {"active byte 2",
       [&] {
         Bytes b = good;
         // The active byte follows 32 + 8 + 4 bytes of the summary, which leads the record, so its
         // offset is 44 in the whole record too.
         b[32 + 8 + 4] = 2;
         return b;
       },
       CodecError::invalid("active must be 0 or 1")},
      {"active byte 255",
       [&] {
         Bytes b = good;
         b[44] = 255;
         return b;
       },
       CodecError::invalid("active must be 0 or 1")},
      {"8,193 stake chunk items",
       [] {
         ChainState c = sample_chain_state();
         // One more than kMaxStakeChunkItems. Encoding lets it through, so the refusal comes from
         // the reader.
         c.stake_chunks.assign(8'193, {});
         return encoded(c);
       },
       CodecError::too_long(8'193, 8'192)},
      {"rest list with a chunk hash missing",
       [] {
         ChainState c = sample_chain_state();
         // Only the hash list is changed. The rest of the summary still calls for the old number
         // of hashes, and the reader notices the mismatch.
         c.rest.chunk_hashes.pop_back();
         return encoded(c);
       },
       CodecError::invalid("chunk count")},
      {"registry list with a chunk hash too many",
       [] {
         ChainState c = sample_chain_state();
         c.registry.pending.chunk_hashes.push_back({});
         return encoded(c);
       },
       CodecError::invalid("chunk count")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = codec::decode_all(c.make(), ChainState::decode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // Shows that offset 44 really holds the active flag of the sample, so the two cases above change
  // the byte they mean to.
  EXPECT_EQ(good[44], 1);
  // The other side of the bound: exactly 8,192 items must decode and come back equal.
  ChainState at_max = sample_chain_state();
  at_max.stake_chunks.assign(8'192, {h32(1), 2});
  auto r = codec::decode_all(encoded(at_max), ChainState::decode);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, at_max);
}

// Gives the error a decode ends with. If decoding succeeds it returns trailing_bytes, which never
// equals the unexpected_end the truncation test wants, so a cut that still decodes fails there.
template <class T>
CodecError first_error(const Bytes& b) {
  codec::Reader r(b);
  auto v = T::decode(r);
  return v.has_value() ? CodecError::trailing_bytes() : v.error();
}

TEST(ChainStateRecords, EveryTruncationRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    // A plain function pointer is enough, as first_error is instantiated once for each record type
    // and captures nothing.
    CodecError (*decode)(const Bytes&);
  };
  const Case cases[] = {
      {"ffg sets", encoded(sample_ffg_sets()), first_error<FfgSets>},
      {"delegation state", encoded(sample_delegation_state()), first_error<DelegationState>},
      {"chain state", encoded(sample_chain_state()), first_error<ChainState>},
  };
  for (const auto& c : cases) {
    // Tries every shorter length, from no bytes up to one byte less than the record. The whole
    // record is left out because it would decode.
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      const Bytes part(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      ASSERT_EQ(c.decode(part), CodecError::unexpected_end()) << c.name << " cut at " << cut;
    }
  }
}

TEST(ChainStateRecords, RewardedVoterWireOrder) {
  const consensus::RewardedVoter v{h32(0xaa), h32(0xbb), 500};
  // The amount travels between the two hashes although the initializer names it last. 500 is
  // 0x01f4, sent as two bytes with the low one first: f4 01.
  const std::string hex_form = hex::encode(h32(0xaa)) + "f401" + hex::encode(h32(0xbb));
  EXPECT_EQ(hex::encode(codec::to_bytes(v)), hex_form);
  auto back = codec::decode_all(*hex::decode(hex_form), consensus::RewardedVoter::decode);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
  Bytes short_form = codec::to_bytes(v);
  // Cuts the last byte of the second hash, the final field on the wire.
  short_form.pop_back();
  codec::Reader r(short_form);
  EXPECT_EQ(consensus::RewardedVoter::decode(r).error(), CodecError::unexpected_end());
}

}  // namespace
}  // namespace tallwick::wire
