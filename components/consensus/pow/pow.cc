/*
 * Converts compact bits to 256-bit targets and back, derives work, retargets from recent entries
 * and tests hashes against targets. Most paths start in target_from_bits, and the caller decides
 * what a rejected value means: zero work, a BadBits error or no contribution to the retarget sum.
 * A larger target is easier, so limits are upper bounds. No state is kept between calls.
 */
#include "components/consensus/pow/pow.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/checked.h"
#include "components/common/hash.h"

namespace tallwick::consensus {

namespace {

// Indexed by the numeric value of Algo, so the order must match the enum.
constexpr std::array<std::string_view, kAlgoCount> kAlgoNames = {"sha256d", "scrypt", "randomx", "kawpow"};

const uint256_t kMax256 = std::numeric_limits<uint256_t>::max();

}  // namespace

std::optional<Algo> algo_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kAlgoNames.size(); ++i)
    if (kAlgoNames[i] == name) return static_cast<Algo>(i);
  return std::nullopt;
}

std::string_view algo_name(Algo algo) {
  auto i = static_cast<std::size_t>(algo);
  return i < kAlgoNames.size() ? kAlgoNames[i] : std::string_view();
}

namespace pow {

std::optional<uint256_t> target_from_bits(uint32_t bits) {
  uint32_t m = bits & 0x7fffff;
  uint32_t e = bits >> 24;
  if ((bits & 0x800000) != 0 || m == 0) return std::nullopt;
  uint256_t target;
  if (e <= 3) {
    target = uint256_t(m >> (8 * (3 - e)));
  } else {
    // The left shift is e - 3 bytes and the result must fit 32 bytes: at e = 33 two mantissa bytes
    // fit, at e = 34 only one.
    if (e > 34 || (e == 34 && m > 0xff) || (e == 33 && m > 0xffff)) return std::nullopt;
    target = uint256_t(m) << (8 * (e - 3));
  }
  // A small exponent can shift the whole mantissa out: e = 1 with m = 0xffff gives 0.
  if (target == 0) return std::nullopt;
  return target;
}

uint32_t bits_from_target(const uint256_t& target) {
  // 0x1010000 decodes to a target of 1, so target_from_bits accepts what a zero target yields.
  if (target == 0) return 0x1010000;
  auto size = static_cast<uint32_t>((mp::msb(target) + 8) / 8);
  uint32_t mantissa = size <= 3 ? static_cast<uint32_t>(target << (8 * (3 - size)))
                                : static_cast<uint32_t>(target >> (8 * (size - 3)));
  // Bit 23 is the sign flag, so a mantissa reaching it drops its low byte and size grows by one.
  // Target 0x80 gives size 1 and mantissa 0x800000, then 0x2008000, which decodes to 0x80 again.
  if ((mantissa & 0x800000) != 0) {
    mantissa >>= 8;
    ++size;
  }
  return size << 24 | mantissa;
}

uint256_t work_from_bits(uint32_t bits) {
  auto target = target_from_bits(bits);
  if (!target) return 0;
  // floor(2^256 / (t + 1)) without leaving 256 bits.
  if (*target == kMax256) return 1;
  // Since 2^256 = (2^256 - 1 - t) + (t + 1), the quotient is split and the last term adds 1; t = 3
  // gives 2^254.
  return (kMax256 - *target) / (*target + 1) + 1;
}

bool hash_meets_target(const Hash32& hash, bool little_endian, const uint256_t& target) {
  return (little_endian ? uint256_from_le(hash) : uint256_from_be(hash)) <= target;
}

bool compares_little_endian(Algo algo) { return algo == Algo::Scrypt || algo == Algo::RandomX; }

Result<uint256_t, BlockRuleError> target_for(uint32_t bits, uint8_t algo, const Params& params) {
  if (algo >= kAlgoCount) return fail(BlockRuleError::bad_algo(algo));
  auto target = target_from_bits(bits);
  auto limit = target_from_bits(params.pow_limit_bits[algo]);
  if (!target || !limit || *target > *limit) return fail(BlockRuleError::of(BlockRuleError::Kind::BadBits));
  return *target;
}

uint32_t next_bits(std::span<const AlgoEntry> entries, uint64_t window, uint64_t spacing,
                   uint32_t limit_bits) {
  // Each solve time needs two timestamps, so a full window takes one entry more.
  auto take =
      static_cast<std::size_t>(std::min<uint64_t>(entries.size(), saturating::add<uint64_t>(window, 1)));
  auto last = entries.subspan(entries.size() - take);
  uint64_t n = last.size();
  if (n < 2) return limit_bits;

  uint64_t prev = last[0].time;
  uint64_t weighted = 0;  // L
  uint512_t sum = 0;      // S: at most 61 targets, far below 2^512
  uint64_t max_solve = saturating::mul<uint64_t>(6, spacing);
  for (uint64_t i = 1; i < n; ++i) {
    // A timestamp at or before the previous one counts as one second later.
    uint64_t t = std::max(saturating::add<uint64_t>(prev, 1), last[i].time);
    uint64_t solve = std::min(t - prev, max_solve);
    weighted = saturating::add<uint64_t>(weighted, saturating::mul<uint64_t>(solve, i));
    if (auto target = target_from_bits(last[i].bits)) sum += *target;
    // Carries the adjusted time, not the raw one, so t - prev never goes below zero. Times 100,
    // 90, 105 give solves of 1 and 4.
    prev = t;
  }
  // The weighted sum if each solve took exactly spacing. With spacing 60 and solves 30 then 60,
  // weighted is 30 * 1 + 60 * 2 = 150 against k = 180, so the average target shrinks to 5/6.
  uint64_t k = saturating::mul<uint64_t>(spacing, (n - 1) * n / 2);
  uint512_t d = uint512_t(n - 1) * k;

  uint256_t limit = target_from_bits(limit_bits).value_or(kMax256);
  if (d == 0) return limit_bits;
  uint512_t q = sum * weighted / d;
  uint256_t next = q > uint512_t(limit) ? limit : static_cast<uint256_t>(q);
  return bits_from_target(next);
}

Result<uint32_t, BlockRuleError> required_bits(uint8_t algo, const PowHistory& history,
                                               const Params& params) {
  if (algo >= kAlgoCount) return fail(BlockRuleError::bad_algo(algo));
  if (params.no_retarget) return params.pow_limit_bits[algo];
  return next_bits(history.algos[algo].entries, kRetargetWindow, params.algo_spacing,
                   params.pow_limit_bits[algo]);
}

Result<void, BlockRuleError> check_target(const Hash32& hash, uint32_t bits, const Params& params) {
  auto target = target_from_bits(bits);
  auto limit = target_from_bits(params.genesis_bits);
  if (!target || !limit || *target > *limit) return fail(BlockRuleError::of(BlockRuleError::Kind::BadBits));
  if (!hash_meets_target(hash, false, *target))
    return fail(BlockRuleError::of(BlockRuleError::Kind::InsufficientWork));
  return {};
}

Hash32 kawpow_header_hash(const BlockHeader& header) {
  BlockHeader h = header;
  h.nonce = 0;
  h.extra = Hash32{};
  return common::hash::sha256d(common::codec::to_bytes(h));
}

Result<void, BlockRuleError> grind_nonce(BlockHeader& header, const Params& params) {
  for (;;) {
    auto r = check_target(header.hash(), header.bits, params);
    if (r) return {};
    // Other errors come from the bits, which no nonce can change, so trying on would never end.
    if (r.error().kind != BlockRuleError::Kind::InsufficientWork) return fail(std::move(r).error());
    ++header.nonce;  // wraps
  }
}

}  // namespace pow
}  // namespace tallwick::consensus
