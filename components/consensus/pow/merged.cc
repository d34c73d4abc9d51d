/*
 * Decides whether a header's proof of work counts and how much work it adds. check_proof picks a
 * path by the proof's tag; the native, aux and Monero paths each check the bits before hashing for
 * work, and RandomX goes through the caller's context, which may put it off. normalized_work and
 * algo_cap_exceeded read a PowHistory that must end just before the new block. The seed functions
 * work on a MergedSeedState passed in by the caller: check_merged_seed only judges, while
 * check_merged_seed_update builds the next state and leaves the old one as it was.
 */
#include "components/consensus/pow/merged.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "base/checked.h"
#include "components/common/hash.h"
#include "components/common/tags.h"
#include "components/consensus/model/auxpow.h"
#include "components/consensus/model/monero.h"
#include "components/consensus/pow/pow.h"
#include "components/pow-algos/kawpow.h"
#include "components/pow-algos/scrypt_pow.h"

namespace tallwick::consensus::merged {

namespace {

using Kind = BlockRuleError::Kind;

// The median of an algorithm's recent works: its last 101 values, padded with
// its limit work, sorted, element 50.
uint256_t median_work(const AlgoRecord& rec, std::optional<uint256_t> appended, const uint256_t& limit) {
  std::vector<uint256_t> works;
  works.reserve(kWorkWindow + 1);
  std::size_t skip = rec.entries.size() > kWorkWindow ? rec.entries.size() - kWorkWindow : 0;
  for (std::size_t i = skip; i < rec.entries.size(); ++i)
    works.push_back(pow::work_from_bits(rec.entries[i].bits));
  if (appended) {
    works.push_back(*appended);
    // With 101 works already taken, the new one makes 102 and the oldest drops out from the front,
    // so the window stays at 101.
    if (works.size() > kWorkWindow) works.erase(works.begin());
  }
  // At most 101 works remain here, so this only pads and never cuts. A short window leans on the
  // limit: one real work and 100 limits give the limit as median.
  works.resize(kWorkWindow, limit);
  std::nth_element(works.begin(), works.begin() + kWorkWindow / 2, works.end());
  return works[kWorkWindow / 2];
}

// Rounds down; the root of a 512-bit value is below 2^256, so the cast loses nothing.
uint256_t isqrt(const uint512_t& x) { return static_cast<uint256_t>(mp::sqrt(x)); }

Result<std::optional<Hash32>, BlockRuleError> check_kawpow(const BlockHeader& header, uint64_t height,
                                                           const uint256_t& target,
                                                           PowCheckContext& context) {
  Hash32 hh = pow::kawpow_header_hash(header);
  // The final hash from the claimed mix needs no epoch data, so it comes first.
  auto claimed = pow_algos::kawpow::final_hash(height, hh, header.extra, header.nonce);
  if (!claimed) return fail(BlockRuleError::pow_engine(claimed.error().text()));
  if (!pow::hash_meets_target(*claimed, false, target))
    return fail(BlockRuleError::of(Kind::InsufficientWork));
  const std::shared_ptr<const pow_algos::KawpowEpoch> epoch =
      TW_TRY(context.kawpow_epoch(height / pow_algos::kKawpowEpochLength));
  auto full = epoch->hash(height, hh, header.nonce);
  if (!full) return fail(BlockRuleError::pow_engine(full.error().text()));
  auto [mix, final_hash] = *full;
  // The first check took the mix on the header's word. The full hash recomputes it, so a made-up
  // mix that gave a low claimed hash ends here.
  if (mix != header.extra) return fail(BlockRuleError::of(Kind::BadMix));
  if (!pow::hash_meets_target(final_hash, false, target))
    return fail(BlockRuleError::of(Kind::InsufficientWork));
  return std::optional<Hash32>(final_hash);
}

Result<std::optional<Hash32>, BlockRuleError> check_native(const BlockHeader& header, uint64_t height,
                                                           const Hash32& chain_seed, PowCheckContext& context,
                                                           const Params& params) {
  auto algo = static_cast<uint8_t>(header.algo);
  // Comes before any hashing, so bad bits or an unknown algorithm cost no engine work.
  uint256_t target = TW_TRY(pow::target_for(header.bits, algo, params));
  Hash32 hash;
  switch (header.algo) {
    case Algo::Sha256d:
      hash = header.hash();
      break;
    case Algo::Scrypt:
      hash = pow_algos::scrypt_pow::hash(common::codec::to_bytes(header));
      break;
    case Algo::RandomX:
      if (header.extra != chain_seed) return fail(BlockRuleError::of(Kind::BadSeed));
      return context.check_randomx(header.extra, common::codec::to_bytes(header), target);
    case Algo::KawPow:
      return check_kawpow(header, height, target, context);
  }
  // RandomX and KawPow have returned by now, so this serves the SHA-256d and scrypt hashes, each
  // read in its own byte order.
  if (!pow::hash_meets_target(hash, pow::compares_little_endian(header.algo), target))
    return fail(BlockRuleError::of(Kind::InsufficientWork));
  return std::optional<Hash32>(hash);
}

Result<std::optional<Hash32>, BlockRuleError> check_aux_pow(const BlockHeader& header,
                                                            const AuxPowProof& proof, const Params& params) {
  auto algo = static_cast<uint8_t>(header.algo);
  if (algo > 1) return fail(BlockRuleError::with_algo(Kind::ProofNotAllowed, algo));
  if (header.nonce != 0) return fail(BlockRuleError::of(Kind::MergedNonce));
  Bytes body;
  proof.encode(body);
  // A body of exactly the limit is refused as well, so with 101,000 the longest one that passes
  // has 100,999 bytes.
  if (body.size() >= kMaxPowProofBytes)
    return fail(BlockRuleError::bad_aux_pow("the proof is over 101,000 bytes"));
  if (header.format() >= kProofCommittingFormat && proof.parent_hash != Hash32{})
    return fail(BlockRuleError::bad_aux_pow("parent_hash must be zero"));
  uint256_t target = TW_TRY(pow::target_for(header.bits, algo, params));
  auto parent = auxpow::check(proof, header.hash(), auxpow::kChainId, algo, target);
  if (!parent) {
    if (parent.error().kind == AuxPowError::Kind::InsufficientWork)
      return fail(BlockRuleError::of(Kind::InsufficientWork));
    return fail(BlockRuleError::bad_aux_pow(parent.error().reason));
  }
  return std::optional<Hash32>(*parent);
}

Result<std::optional<Hash32>, BlockRuleError> check_monero(const BlockHeader& header,
                                                           const MoneroProof& proof, uint64_t height,
                                                           const Hash32& chain_seed,
                                                           const MergedSeedState& merged_seeds,
                                                           PowCheckContext& context, const Params& params) {
  auto algo = static_cast<uint8_t>(header.algo);
  if (header.algo != Algo::RandomX) return fail(BlockRuleError::with_algo(Kind::ProofNotAllowed, algo));
  if (header.nonce != 0) return fail(BlockRuleError::of(Kind::MergedNonce));
  // Only a refusal matters here, so the verdict is dropped; check_merged_seed_update is what
  // records the use of a seed.
  if (header.extra != chain_seed) TW_TRY(check_merged_seed(merged_seeds, header.extra, height));
  uint256_t target = TW_TRY(pow::target_for(header.bits, algo, params));
  Hash32 chain_tag = common::hash::tagged_hash(common::tags::kMoneroChainV1, params.magic);
  auto blob = monero_mm::check(proof, header.hash(), chain_tag);
  if (!blob) return fail(BlockRuleError::bad_monero_proof(blob.error().reason));
  // RandomX runs over the Monero hashing blob rather than the header, keyed by the seed the header
  // names.
  return context.check_randomx(header.extra, *blob, target);
}

// How many of the recent seeds are live at a height.
std::size_t live_count(const MergedSeedState& state, uint64_t height) {
  return static_cast<std::size_t>(std::count_if(state.recent.begin(), state.recent.end(), [&](const auto& e) {
    return MergedSeedState::is_live(e, height);
  }));
}

}  // namespace

bool algo_cap_exceeded(uint8_t algo, const PowHistory& history) {
  const auto& recent = history.recent_algos;
  if (recent.empty()) return false;
  std::array<std::size_t, 256> counts{};
  std::size_t from = recent.size() > kCapWindow ? recent.size() - kCapWindow : 0;
  for (std::size_t i = from; i < recent.size(); ++i) ++counts[recent[i]];
  auto busy = std::count_if(counts.begin(), counts.end(), [](std::size_t c) { return c >= kCapMinBlocks; });
  // The cap rests until three algorithms each hold 10 of the last 100 existing blocks; the new
  // block isn't counted for this.
  if (static_cast<std::size_t>(busy) < kCapMinAlgos) return false;
  // The last 99 blocks and the new one make the window of 100.
  std::size_t from99 = recent.size() > kCapWindow - 1 ? recent.size() - (kCapWindow - 1) : 0;
  // With 40 in the last 99 the new block makes 41 and is over; with 39 it makes exactly 40 and is
  // allowed.
  std::size_t own = static_cast<std::size_t>(std::count(recent.begin() + static_cast<std::ptrdiff_t>(from99),
                                                        recent.end(), algo)) +
                    1;
  return own > kCapShare;
}

Result<uint256_t, BlockRuleError> normalized_work(uint8_t algo, uint32_t bits, const PowHistory& history,
                                                  const Params& params) {
  if (algo >= kAlgoCount) return fail(BlockRuleError::bad_algo(algo));
  uint256_t w = pow::work_from_bits(bits);
  uint64_t h = history.next_height;
  std::array<uint256_t, kAlgoCount> typical;
  for (std::size_t j = 0; j < kAlgoCount; ++j) {
    const AlgoRecord& rec = history.algos[j];
    uint256_t limit = pow::work_from_bits(params.pow_limit_bits[j]);
    // The header's own algorithm isn't skipped even when unseen, because its new work still joins
    // the window.
    if (j != algo && !rec.seen) {
      typical[j] = limit;
      continue;
    }
    uint256_t median = median_work(rec, j == algo ? std::optional<uint256_t>(w) : std::nullopt, limit);
    if (j != algo) {
      // An algorithm that has gone quiet counts with a decaying median.
      uint64_t idle = saturating::sub<uint64_t>(h, rec.last_height);
      // Idle 25 gives k = 0 and the full median, 26 takes off 1/75, and 100 or more gives k = 75,
      // which takes off all of it.
      uint64_t k = idle <= kFreshHeights ? 0 : std::min(idle - kFreshHeights, kDecayHeights);
      median -= static_cast<uint256_t>(uint512_t(median) * k / kDecayHeights);
    }
    // Lifts a median that decayed to zero back to the limit's work.
    typical[j] = std::max(median, limit);
  }
  // A fourth root in two steps: each product of two 256-bit values fits 512 bits, which a product
  // of all four might not.
  uint256_t g =
      isqrt(uint512_t(isqrt(uint512_t(typical[0]) * typical[1])) * isqrt(uint512_t(typical[2]) * typical[3]));
  // This is a divisor below, so it must not be zero.
  uint256_t own = std::max(typical[algo], uint256_t(1));
  uint512_t x = uint512_t(w) * g / own;
  uint256_t scaled = narrow_to_uint256(x).value_or(std::numeric_limits<uint256_t>::max());
  // A block at twice its median gets g, not 2g, while one at half gets g/2. A quotient past 256
  // bits was set to the maximum, so it also ends at g.
  return std::min(g, scaled);
}

Result<std::optional<Hash32>, BlockRuleError> check_proof(const BlockHeader& header, const PowProof& proof,
                                                          uint64_t height, const Hash32& chain_seed,
                                                          const MergedSeedState& merged_seeds,
                                                          PowCheckContext& context, const Params& params) {
  switch (proof.tag()) {
    case PowProof::Tag::Native:
      return check_native(header, height, chain_seed, context, params);
    case PowProof::Tag::AuxPow:
      return check_aux_pow(header, *proof.aux_pow(), params);
    case PowProof::Tag::Monero:
      return check_monero(header, *proof.monero(), height, chain_seed, merged_seeds, context, params);
  }
  return fail(BlockRuleError::bad_algo(static_cast<uint8_t>(header.algo)));
}

Hash32 block_seed(const BlockHeader& header, const Hash32& pow_hash) {
  Hash32 hash = header.hash();
  if (header.format() < kProofCommittingFormat) return hash;
  auto h = common::hash::tagged(common::tags::kWorkV1);
  uint8_t algo = static_cast<uint8_t>(header.algo);
  // The field order is part of the seed: 32 bytes of header hash, one of algorithm, 32 of
  // pow_hash.
  h.update(hash).update(ByteView(&algo, 1)).update(pow_hash);
  return h.finish();
}

Result<SeedVerdict, BlockRuleError> check_merged_seed(const MergedSeedState& state, const Hash32& seed,
                                                      uint64_t height) {
  // A live seed is accepted before the spacing rule is looked at, so other introductions can't
  // block its reuse.
  for (const auto& e : state.recent)
    if (e.seed == seed && MergedSeedState::is_live(e, height))
      return SeedVerdict{SeedVerdict::Kind::Known, {}};
  // An introduction of another seed 128 blocks back refuses this one, 129 back doesn't. The seed's
  // own past introductions don't count against it.
  for (const auto& intro : state.history)
    if (intro.seed != seed && saturating::sub<uint64_t>(height, intro.height) < kSeedSpacing)
      return fail(BlockRuleError::of(Kind::SeedNotAllowed));
  if (live_count(state, height) < kMaxLiveSeeds) return SeedVerdict{SeedVerdict::Kind::New, {}};
  // Picks the least recently used live seed. Equal last_used falls to the smaller seed, so the
  // result doesn't depend on the order of the list.
  const MergedSeed* oldest = nullptr;
  for (const auto& e : state.recent) {
    if (!MergedSeedState::is_live(e, height)) continue;
    if (!oldest || e.last_used < oldest->last_used ||
        (e.last_used == oldest->last_used && e.seed < oldest->seed))
      oldest = &e;
  }
  return SeedVerdict{SeedVerdict::Kind::NewEvicting, oldest->seed};
}

Result<MergedSeedUpdate, BlockRuleError> check_merged_seed_update(const MergedSeedState& state,
                                                                  const Hash32& seed, uint64_t height) {
  SeedVerdict verdict = TW_TRY(check_merged_seed(state, seed, height));
  MergedSeedUpdate out{{}, verdict};
  for (const auto& e : state.recent)
    if (MergedSeedState::is_live(e, height)) out.state.recent.push_back(e);
  // Introductions 0 to 128 blocks back stay, the very span in which the spacing rule can still
  // refuse.
  for (const auto& intro : state.history)
    if (saturating::sub<uint64_t>(height, intro.height) <= kSeedHistoryWindow)
      out.state.history.push_back(intro);
  auto& recent = out.state.recent;
  if (verdict.kind == SeedVerdict::Kind::Known) {
    // A known seed gets a new last_used but no history entry, so reuse doesn't start a new spacing
    // wait for others.
    for (auto& e : recent)
      if (e.seed == seed) e.last_used = height;
  } else {
    // The evicted seed leaves before the new one joins, so three live seeds stay three.
    if (verdict.kind == SeedVerdict::Kind::NewEvicting)
      std::erase_if(recent, [&](const MergedSeed& e) { return e.seed == verdict.evicted; });
    recent.push_back({seed, height, height});
    out.state.history.push_back({height, seed});
  }
  return out;
}

}  // namespace tallwick::consensus::merged
