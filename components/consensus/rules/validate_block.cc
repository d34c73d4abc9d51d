#include "components/consensus/rules/validate_block.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "components/common/amount.h"
#include "components/consensus/model/filter.h"
#include "components/consensus/pow/merged.h"
#include "components/consensus/pow/pow.h"
#include "components/consensus/stake/stake.h"

namespace tallwick::consensus {

namespace codec = common::codec;
using Kind = BlockRuleError::Kind;

namespace {

Unexpected<BlockRuleError> rule(Kind k) { return fail(BlockRuleError::of(k)); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<uint64_t>::max() : s;
}

uint8_t required_format(uint64_t height, const Params& params) {
  return height < params.format5_height ? 4 : 5;
}

bool extensions_within_limits(std::span<const BlockExtension> extensions) {
  if (extensions.size() > kMaxBlockExtensions) return false;
  uint64_t total = 0;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    if (__builtin_add_overflow(total, extensions[i].data.size(), &total) || total > kMaxBlockExtensionData)
      return false;
    if (i > 0 && extensions[i].kind <= extensions[i - 1].kind) return false;
  }
  return true;
}

bool pays(const TxOutput& out, uint64_t amount, const Hash32& lock) {
  return out.amount == amount && out.lock == lock;
}

}  // namespace

void CoinEntry::encode(Bytes& out) const {
  tx::encode_output(out, output);
  codec::write_u64(out, height);
  codec::write_u8(out, coinbase ? 1 : 0);
}

Bytes CoinEntry::encoded() const { return codec::to_bytes(*this); }

codec::CodecResult<CoinEntry> CoinEntry::decode(codec::Reader& r) {
  CoinEntry e;
  e.output = TW_TRY(TxOutput::decode(r));
  e.height = TW_TRY(codec::read_u64(r));
  e.coinbase = TW_TRY(codec::read_flag(r, "coinbase flag must be 0 or 1"));
  return e;
}

namespace validate {

std::optional<uint64_t> median_time_past(std::span<const uint64_t> times) {
  if (times.empty()) return std::nullopt;
  std::size_t n = std::min<std::size_t>(times.size(), 11);
  std::vector<uint64_t> last(times.end() - static_cast<std::ptrdiff_t>(n), times.end());
  std::sort(last.begin(), last.end());
  return last[n / 2];
}

Result<void, BlockRuleError> check_header_context(const BlockHeader& header, const BlockId& expected_parent,
                                                  const HeaderContext& context, uint64_t local_time,
                                                  const Params& params) {
  const PowHistory& history = context.history;
  const uint64_t height = history.next_height;
  if (header.prev_id != expected_parent) return rule(Kind::WrongParent);
  if (header.format() != required_format(height, params))
    return fail(BlockRuleError::bad_version(header.version));
  const auto algo = static_cast<uint8_t>(header.algo);
  if (algo > static_cast<uint8_t>(Algo::KawPow)) return fail(BlockRuleError::bad_algo(algo));
  if ((header.algo == Algo::Sha256d || header.algo == Algo::Scrypt) && header.extra != Hash32{})
    return rule(Kind::BadExtraField);
  const uint32_t required = TW_TRY(pow::required_bits(algo, history, params));
  if (header.bits != required) return fail(BlockRuleError::wrong_bits(header.bits, required));
  if (header.time <= median_time_past(context.times).value_or(0)) return rule(Kind::TimeTooOld);
  if (header.time > saturating_add(local_time, params.max_future_secs)) return rule(Kind::TimeTooNew);
  const uint64_t parent_time = context.times.empty() ? 0 : context.times.back();
  if (header.time < saturating_add(parent_time, params.cap_window_secs) &&
      merged::algo_cap_exceeded(algo, history))
    return fail(BlockRuleError::with_algo(Kind::CapExceeded, algo));
  if (header.algo == Algo::RandomX && header.extra != context.chain_seed)
    TW_TRY(merged::check_merged_seed(history.merged_seeds, header.extra, height));
  return {};
}

Result<std::optional<Hash32>, BlockRuleError> check_header(const BlockHeader& header, const PowProof& proof,
                                                           const BlockId& expected_parent,
                                                           const HeaderContext& context, uint64_t local_time,
                                                           PowCheckContext& pow_context,
                                                           const Params& params) {
  TW_TRY(check_header_context(header, expected_parent, context, local_time, params));
  return merged::check_proof(header, proof, context.history.next_height, context.chain_seed,
                             context.history.merged_seeds, pow_context, params);
}

Result<void, BlockRuleError> check_block_body(const Block& block, const Hash32& parent_filter_header) {
  CheckPool serial(1);
  return check_block_body(block, parent_filter_header, serial, nullptr);
}

Result<void, BlockRuleError> check_block_body(const Block& block, const Hash32& parent_filter_header,
                                              CheckPool& pool, std::vector<ParsedWitnessKeys>* keys) {
  return check_block_body(block, parent_filter_header, pool, keys, nullptr);
}

Result<void, BlockRuleError> check_block_body(const Block& block, const Hash32& parent_filter_header,
                                              CheckPool& pool, std::vector<ParsedWitnessKeys>* keys,
                                              KnownSpends* known) {
  if (block.transactions.empty()) return rule(Kind::Empty);
  if (block.size_without_proof() > kMaxBlockSize) return rule(Kind::TooLarge);
  const StakeChanges changes = StakeChanges::of_block(block);
  if (changes.unstaked.size() > kMaxStakeChangeEntries || changes.staked.size() > kMaxStakeChangeEntries ||
      changes.registry_txids.size() > kMaxStakeChangeEntries)
    return rule(Kind::TooManyStakeChanges);
  // The roots and the transactions' own checks are independent of each
  // other; the first failure is picked in the serial order afterwards.
  bool merkle_ok = false, filter_ok = false;
  const std::size_t n = block.transactions.size();
  if (keys) {
    keys->clear();
    keys->resize(n);
  }
  std::vector<std::optional<BlockRuleError>> failed(n);
  if (known) known->found.assign(n, SpendsChecked::No);
  {
    CheckPool::Batch roots(pool);
    roots.add(
        [&] { filter_ok = filter::filter_header(block, parent_filter_header) == block.header.filter_root; });
    // Each transaction is hashed once, on the pool: the wtxids are the
    // Merkle leaves and, with `known`, what the memo knows them by.
    std::vector<Hash32> wtxids(n);
    if (known) known->txids.assign(n, Txid{});
    pool.for_each(n, [&](std::size_t i) {
      wtxids[i] = tx::wtxid(block.transactions[i]);
      if (known) known->txids[i] = tx::txid(block.transactions[i]);
    });
    std::vector<bool> skip(n, false);
    if (known && n > 1) {
      std::vector<Hash32> keys_of(n - 1);
      for (std::size_t i = 1; i < n; ++i) keys_of[i - 1] = spends_key(known->context, wtxids[i]);
      std::unique_ptr<bool[]> found(new bool[n - 1]());
      known->memo.contains_each(keys_of, std::span<bool>(found.get(), n - 1));
      for (std::size_t i = 1; i < n; ++i)
        if (found[i - 1] && !block.transactions[i].inputs.empty()) {
          known->found[i] = SpendsChecked::Before;
          skip[i] = true;
        }
    }
    // The changes are already at hand; block::merkle_root would derive them again.
    roots.add([&, ids = std::move(wtxids)]() mutable {
      merkle_ok = merkle::root(block::leaves(block, changes, std::move(ids))) == block.header.merkle_root;
    });
    // Only the transactions not known to have passed go through the sanity pass.
    pool.for_each(n, [&](std::size_t i) {
      const Transaction& t = block.transactions[i];
      if (skip[i]) return;
      if (i > 0 && t.inputs.empty())
        failed[i] =
            BlockRuleError::tx(i, tx::txid(t), TxRuleError::of(TxRuleError::Kind::UnexpectedCoinbase));
      else if (auto ok = check_tx_sanity(t, keys ? &(*keys)[i] : nullptr); !ok)
        failed[i] = BlockRuleError::tx(i, tx::txid(t), ok.error());
    });
    roots.wait();
  }
  if (!merkle_ok) return rule(Kind::BadMerkleRoot);
  if (!extensions_within_limits(block.extensions)) return rule(Kind::BadExtensions);
  if (!filter_ok) return rule(Kind::BadFilterRoot);
  if (!block.transactions.front().inputs.empty()) return rule(Kind::MissingCoinbase);
  for (auto& f : failed)
    if (f) return fail(std::move(*f));
  return {};
}

Result<uint256_t, BlockRuleError> check_header_timing(const BlockHeader& header, const BlockHeader& parent,
                                                      uint64_t height, const PowHistory& history,
                                                      const Params& params) {
  return stake::timing_work(header, parent, height, history, params);
}

Result<uint256_t, BlockRuleError> check_block_timing(const Block& block, const BlockHeader& parent,
                                                     uint64_t height, const PowHistory& history,
                                                     const Params& params) {
  return check_header_timing(block.header, parent, height, history, params);
}

Result<uint64_t, BlockRuleError> check_tx_in_block(const Transaction& tx, uint64_t index,
                                                   const CoinView& view, uint64_t height,
                                                   const Params& params) {
  return check_tx_in_block(tx, tx::txid(tx), index, CoinViewSource(view), height, params);
}

Result<uint64_t, BlockRuleError> check_tx_in_block(const Transaction& tx, const Txid& txid, uint64_t index,
                                                   const CoinSource& coins, uint64_t height,
                                                   const Params& params, SignatureVerifier& verifier,
                                                   SpendsChecked spends) {
  auto fee = check_tx_inputs(tx, txid, coins, height, params, verifier, spends);
  if (!fee) return fail(BlockRuleError::tx(index, txid, fee.error()));
  return *fee;
}

Result<void, BlockRuleError> check_coinbase(const Transaction& coinbase, uint64_t height, uint64_t reward,
                                            const Params& params, const VoterRewards& voters) {
  if (coinbase.lock_time != height) return rule(Kind::BadCoinbaseHeight);
  const uint64_t d = common::amount::mul_div(reward, 5, 1000).value_or(0);
  const uint64_t rest = reward >= 2 * d ? reward - 2 * d : 0;  // 2d <= reward / 100, no overflow
  const auto& outs = coinbase.outputs;
  if (outs.size() < 2) return rule(Kind::MissingFundOutputs);
  uint64_t x, fund;
  if (__builtin_mul_overflow(voters.slot_fund_cut, static_cast<uint64_t>(voters.voters.size()), &x) ||
      __builtin_add_overflow(d, x, &fund))
    return rule(Kind::RewardOverflow);
  if (!pays(outs[0], fund, params.dev_fund_lock_id)) return rule(Kind::BadDevFundOutput);
  if (!pays(outs[1], fund, params.lp_fund_lock_id)) return rule(Kind::BadLpOutput);
  const std::vector<StakingPayout> payouts = reward::split_by_commission(voters);
  if (outs.size() < 2 + payouts.size()) return rule(Kind::BadStakingOutputs);
  for (std::size_t j = 0; j < payouts.size(); ++j)
    if (!pays(outs[2 + j], payouts[j].amount, payouts[j].lock_id)) return rule(Kind::BadStakingOutputs);
  for (const TxOutput& o : outs)
    if (!o.kind.is<OutputKind::Pay>()) return rule(Kind::BadCoinbaseOutputKind);
  const std::size_t first_finder = 2 + payouts.size();
  for (std::size_t i = first_finder; i < outs.size(); ++i)
    if (outs[i].amount == 0) return rule(Kind::BadFinderOutputs);
  uint64_t finder = 0;
  for (std::size_t i = first_finder; i < outs.size(); ++i)
    if (__builtin_add_overflow(finder, outs[i].amount, &finder)) return rule(Kind::RewardOverflow);
  if (finder != rest) return rule(Kind::BadFinderOutputs);
  return {};
}

}  // namespace validate
}  // namespace tallwick::consensus
