// Decodes arbitrary bytes as a rewarded-voter record (first byte 0), or
// reads them as the amounts and schedule of a block (any other first byte)
// and checks that the reward rules keep their sums: no unit appears or
// vanishes in a split, and no share exceeds what it is a share of.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "components/common/codec.h"
#include "components/consensus/model/subsidy.h"
#include "components/consensus/stake/reward.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::consensus;
using tallwick::fuzz::check;

namespace {

// Decoding has to use up the input, and the record must encode back to all of it. Two different
// byte strings therefore cannot both pass as the same record.
void rewarded_voter(ByteView in) {
  auto v = common::codec::decode_all(in, RewardedVoter::decode);
  if (!v) return;
  Bytes again = common::codec::to_bytes(*v);
  check(fuzz::same_bytes(again, in));
}

// Reads up to eight bytes, lowest first, and moves the caller's view past them. Missing bytes
// count as zero: 01 02 and then the end gives 513, and an empty view gives 0.
uint64_t take_u64(ByteView& in) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && !in.empty(); ++i) {
    v |= uint64_t{in[0]} << (8 * i);
    in = in.subspan(1);
  }
  return v;
}

void amounts(ByteView in) {
  Params p = Params::for_network(Network::Mainnet);
  p.initial_subsidy = take_u64(in);
  p.halving_interval = std::max<uint64_t>(take_u64(in), 1);
  p.target_spacing = take_u64(in) % 40'000'000;
  const uint64_t height = take_u64(in);
  const uint64_t available = take_u64(in), stake = take_u64(in), reserve = take_u64(in);
  // Dropping eight bits keeps net below 2^56, so the sum over at most five voters checked below
  // cannot overflow.
  const uint64_t net = take_u64(in) >> 8;
  const uint16_t commission = static_cast<uint16_t>(take_u64(in));
  const uint64_t votes = take_u64(in) % 8, slots = take_u64(in) % 6;

  const auto share = subsidy::finder_share(height, p);
  check(share.finder + share.stakers == subsidy::block_subsidy(height, p));

  const uint64_t issued = subsidy::issued_through(height, p);
  if (height > 0) {
    const uint64_t before = subsidy::issued_through(height - 1, p);
    check(before <= issued);
    // A total at the 64-bit maximum may have been capped there, so its step from the previous
    // height need not equal the subsidy.
    if (issued != std::numeric_limits<uint64_t>::max())
      check(issued - before == subsidy::block_subsidy(height, p));
  }

  const auto funds = subsidy::split_funds(available);
  check(funds.dev_fund == funds.lp_fund && funds.rest + 2 * funds.dev_fund == available);

  const uint64_t pool = reward::staking_pool(available, stake, reserve, p);
  const uint64_t divisor = reward::blocks_per_year(p) * 100;
  // The pool may exceed the available amount only up to the yearly floor. A stake of 1,000,000 at
  // 100 blocks a year gives a divisor of 10,000 and a bound of 100. The zero test must come before
  // the division.
  check(pool <= available || (divisor != 0 && pool <= stake / divisor));
  (void)reward::yearly_yield_bps(pool, stake, p);

  VoterRewards v;
  v.active = (commission & 1) != 0;
  v.votes = votes;
  v.slots = slots;
  v.net = net;
  // The cast wraps at 16 bits: a commission of 65535 gives the second voter 299.
  for (uint64_t i = 0; i < std::min<uint64_t>(votes, 5); ++i)
    v.voters.push_back({Hash32{}, Hash32{}, static_cast<uint16_t>(commission + i * 300)});
  uint64_t paid = 0;
  for (const auto& payout : reward::split_by_commission(v)) paid += payout.amount;
  // Net is an amount per listed voter, not per vote: 7 votes list 5 voters, so a net of 10 must
  // pay out 50.
  check(paid == net * v.voters.size());
  check(reward::scaled_finder_share(v, share.finder) <= share.finder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  if (data[0] == 0)
    rewarded_voter(in);
  else
    amounts(in);
  return 0;
}
