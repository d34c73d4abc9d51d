/*
 * Checks a single transaction in two stages. check_tx_sanity judges what the transaction shows by
 * itself, and can hand out the keys parsed from its witnesses. check_tx_inputs then judges it
 * against the coins it spends at a given height and returns its fee: one pass over the inputs
 * gathers an InputScan, which the unstaking, amount and fee rules read afterwards. A rule that
 * fails ends the check with a TxRuleError, some of them naming the input. The second stage does
 * not repeat the first, so callers need both. The coin view helpers and the key for remembered
 * spend checks serve the code around these stages.
 */
#include "components/consensus/rules/validate_tx.h"

#include <set>
#include <utility>
#include <vector>

#include "components/consensus/model/bls.h"
#include "components/consensus/model/ecdsa.h"
#include "components/consensus/model/tx_spend.h"
#include "components/consensus/stake/delegation_rules.h"
#include "components/consensus/stake/ffg_signing.h"
#include "components/consensus/stake/stake.h"

namespace tallwick::consensus {

using K = TxRuleError::Kind;

namespace {

constexpr uint32_t kTxVersion2 = 2;
constexpr uint32_t kTxVersion3 = 3;
constexpr uint8_t kHashLockVersion = 2;

Unexpected<TxRuleError> rule(K k) { return fail(TxRuleError::of(k)); }
Unexpected<TxRuleError> rule_at(K k, std::size_t input) { return fail(TxRuleError::at(k, input)); }

// Only version 3 may carry extensions. Requiring strictly rising kinds rules out duplicates and
// leaves one valid order for a given set: kinds 1, 4 pass, while 4, 1 and 4, 4 fail.
Result<void, TxRuleError> check_extensions(const Transaction& tx) {
  if (tx.version != kTxVersion3) {
    if (!tx.extensions.empty()) return rule(K::BadExtensions);
    return {};
  }
  if (tx.extensions.size() > kMaxTxExtensions) return rule(K::BadExtensions);
  std::size_t total = 0;
  for (std::size_t i = 0; i < tx.extensions.size(); ++i) {
    const TxExtension& e = tx.extensions[i];
    // The limit covers the data of all extensions together, and the overflow test keeps a wrapped
    // sum from slipping under it.
    if (__builtin_add_overflow(total, e.data.size(), &total) || total > kMaxExtensionData)
      return rule(K::BadExtensions);
    if (i > 0 && tx.extensions[i - 1].kind >= e.kind) return rule(K::BadExtensions);
  }
  return {};
}

// Null when the sum overflows 64 bits.
std::optional<uint64_t> output_total(const Transaction& tx) {
  uint64_t total = 0;
  for (const TxOutput& o : tx.outputs)
    if (__builtin_add_overflow(total, o.amount, &total)) return std::nullopt;
  return total;
}

// A data output must have zero amount and a zero lock, and a transaction may have one at most;
// every other kind needs a nonzero amount. Keys of stake outputs are checked in a second loop,
// once all outputs have passed these plain comparisons.
Result<void, TxRuleError> check_output_forms(const Transaction& tx) {
  bool seen_data = false;
  for (const TxOutput& o : tx.outputs) {
    if (o.kind.is<OutputKind::Data>()) {
      if (o.amount != 0 || o.lock != Hash32{} || seen_data) return rule(K::BadDataOutput);
      seen_data = true;
    } else if (o.amount == 0) {
      return rule(K::ZeroOutput);
    }
  }
  for (const TxOutput& o : tx.outputs) {
    const auto* s = o.kind.get<OutputKind::Stake>();
    if (!s) continue;
    if (!ecdsa::valid_key(s->voting_key)) return rule(K::BadVoteKey);
    if (!ffg::valid_bls_key(s->finality_key)) return rule(K::BadFfgKey);
  }
  return {};
}

// When keys is given, first[i] is the position in keys->keys where the keys of input i begin. If
// input 0 adds two keys to an empty list, first becomes 0, 2. Nothing is cleared here, so the
// caller must pass an empty object for the positions to match the inputs.
Result<void, TxRuleError> check_input_forms(const Transaction& tx, ParsedWitnessKeys* keys) {
  std::set<OutPoint> seen;
  if (keys) keys->first.reserve(tx.inputs.size());
  for (const TxInput& in : tx.inputs) {
    if (!seen.insert(in.prev).second) return rule(K::DuplicateInput);
    if (tx.version == kTxVersion2 && !in.witness.get<Witness::Plain>()) return rule(K::BadWitness);
    if (keys) keys->first.push_back(static_cast<uint32_t>(keys->keys.size()));
    TW_TRY(tx::check_witness_keys(in.witness, keys ? &keys->keys : nullptr));
  }
  return {};
}

// A coin recorded above the given height counts as age 0, since the unsigned subtraction would
// otherwise wrap to a huge age and pass every waiting rule.
uint64_t age_at(const Coin& c, uint64_t height) { return height >= c.height ? height - c.height : 0; }

// An input whose coins must stay under their lock when unstaked.
struct KeptLock {
  std::size_t input;
  Hash32 lock;
};

// Totals over all inputs, valid only once check_spends has seen the last one. Entries in kept come
// from stake inputs alone.
struct InputScan {
  uint64_t total = 0;
  std::size_t stake_inputs = 0;
  std::vector<KeptLock> kept;
};

// SpendsChecked::Before skips only check_input_spend. Ages, waits and hash lock paths depend on
// the height or the spent coin's height, so they are judged on every call.
Result<InputScan, TxRuleError> check_spends(const Transaction& tx, const Txid& txid, const CoinSource& coins,
                                            uint64_t height, const Params& params,
                                            SignatureVerifier& verifier, SpendsChecked spends) {
  InputScan scan;
  // Points into a coin owned by the source, so that coin must stay in place while later inputs are
  // looked up.
  const BlsKey48* stake_key = nullptr;
  const uint32_t magic = tx::magic_u32(params.magic);
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxInput& in = tx.inputs[i];
    const Coin* c = coins.find_coin(in.prev);
    if (!c) return rule_at(K::MissingInput, i);
    const uint64_t age = age_at(*c, height);
    if (c->coinbase && age < params.coinbase_maturity) return rule_at(K::ImmatureCoinbase, i);

    const OutputKind& kind = c->output.kind;
    const auto* stake = kind.get<OutputKind::Stake>();
    if (stake) {
      if (stake_key && *stake_key != stake->finality_key) return rule(K::StakesOfSeveralKeys);
      stake_key = &stake->finality_key;
      ++scan.stake_inputs;
    } else if (kind.is<OutputKind::Unbonding>()) {
      if (age < params.unlock_delay_blocks) return rule_at(K::StillUnbonding, i);
    } else if (kind.is<OutputKind::Data>()) {
      return rule_at(K::SpendsData, i);
    }

    // Extension coins are reserved for later rules: their condition is not looked at yet.
    if (!kind.is<OutputKind::Extension>()) {
      if (const auto* b = in.witness.get<Witness::Branch>()) {
        if (age < b->wait) return rule_at(K::TooSoon, i);
        // A stake released through a waiting branch must keep its lock in the outputs; with a wait
        // of 0 it is not bound this way.
        if (b->wait != 0 && stake) scan.kept.push_back({i, c->output.lock});
      }
      const auto index = static_cast<uint32_t>(i);
      if (spends == SpendsChecked::No)
        TW_TRY(validate::check_input_spend(tx, txid, index, c->output, params, verifier));
      const auto* g = in.witness.get<Witness::Program>();
      // Runs even when the spends were checked before, because the path taken also decides whether
      // the lock is kept. A refund with a nonzero timeout is treated like a waiting branch.
      if (g && g->version == kHashLockVersion && height >= params.hash_lock_height) {
        const HashLockPath path = TW_TRY(tx::check_hash_lock_spend(txid, index, c->output, c->height, height,
                                                                   magic, g->program, g->data, verifier));
        if (path.path == HashLockData::Path::Refund && path.timeout != 0 && stake)
          scan.kept.push_back({i, c->output.lock});
      }
    }

    // Extension coins skip the condition checks above, but their amount still counts.
    if (__builtin_add_overflow(scan.total, c->output.amount, &scan.total)) return rule(K::InputOverflow);
  }
  return scan;
}

// Unstaking is all or nothing: one stake input requires every input to be a stake and every output
// to be unbonding, and without stake inputs no output may be unbonding.
Result<void, TxRuleError> check_unstake_shape(const Transaction& tx, const InputScan& scan) {
  std::size_t unbonding = 0;
  for (const TxOutput& o : tx.outputs)
    if (o.kind.is<OutputKind::Unbonding>()) ++unbonding;
  if (scan.stake_inputs > 0) {
    if (scan.stake_inputs != tx.inputs.size() || unbonding != tx.outputs.size()) return rule(K::BadUnstake);
  } else if (unbonding > 0) {
    return rule(K::UnexpectedUnbonding);
  }
  // Every output must carry the lock of each kept input, so two kept inputs with different locks
  // cannot be unstaked together.
  for (const KeptLock& k : scan.kept)
    for (const TxOutput& o : tx.outputs)
      if (o.lock != k.lock) return rule_at(K::UnstakeLeavesPolicy, k.input);
  return {};
}

// The signed message covers the finality key, both locks and the amount, so changing any of them
// in the output calls for a new deposit signature.
bool deposit_verifies(const TxOutput& o, const OutputKind::Stake& s, const Params& params,
                      SignatureVerifier& verifier) {
  const auto msg = tx::deposit_message(s.finality_key, o.lock, s.reward_lock, o.amount);
  const Hash32 h = ffg_signing_hash(params, "deposit", msg);
  return verifier.check_deposit(s.finality_key, h, s.deposit_signature);
}

}  // namespace

const Coin* CoinViewSource::find_coin(const OutPoint& outpoint) const {
  return validate::coin_view_lookup(view_, outpoint);
}

namespace validate {

Hash32 spends_context(const Params& params) { return ffg_signing_hash(params, "checked spends", {}); }

// Keyed by the witness id, so the same transaction with another witness gets a different key.
Hash32 spends_key(const Hash32& context, const Wtxid& wtxid) { return signature_digest(context, wtxid, {}); }

const Coin* coin_view_lookup(const CoinView& view, const OutPoint& outpoint) {
  const auto it = view.find(outpoint);
  return it == view.end() ? nullptr : &it->second;
}

// Returns the coin that was replaced, or null if the outpoint was new. try_emplace leaves its
// argument untouched when the key exists, so coin can still be moved in the last line.
std::optional<Coin> coin_view_insert(CoinView& view, const OutPoint& outpoint, Coin coin) {
  auto [it, inserted] = view.try_emplace(outpoint, std::move(coin));
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(coin));
}

std::optional<Coin> coin_view_remove(CoinView& view, const OutPoint& outpoint) {
  auto node = view.extract(outpoint);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Extensions are checked first, so decode_record sees only a list within the limits. A transaction
// without inputs is taken as a coinbase and returns before the output and input forms, leaving
// keys untouched.
Result<void, TxRuleError> check_tx_sanity(const Transaction& tx, ParsedWitnessKeys* keys) {
  if (tx.version != kTxVersion2 && tx.version != kTxVersion3)
    return fail(TxRuleError::bad_version(tx.version));
  TW_TRY(check_extensions(tx));
  if (auto records = delegation::decode_record(tx); !records)
    return fail(TxRuleError::record_error(records.error()));
  if (tx.inputs.size() > kMaxTxInputs || tx.outputs.size() > kMaxTxOutputs) return rule(K::TooManyItems);
  if (tx::encoded_size(tx) > kMaxTxSize) return rule(K::TooLarge);
  const auto out_total = output_total(tx);
  if (!out_total || *out_total > kMaxSupply) return rule(K::OutputOverflow);
  // A coinbase's outputs are the block rules' business.
  if (tx.inputs.empty()) return {};
  if (tx.outputs.empty()) return rule(K::NoOutputs);
  TW_TRY(check_output_forms(tx));
  return check_input_forms(tx, keys);
}

Result<uint64_t, TxRuleError> check_tx_inputs(const Transaction& tx, const CoinView& view, uint64_t height,
                                              const Params& params) {
  return check_tx_inputs(tx, tx::txid(tx), CoinViewSource(view), height, params);
}

// Passing SpendsChecked::Before asserts that both the input spends and the deposit signatures of
// this transaction have already been verified.
Result<uint64_t, TxRuleError> check_tx_inputs(const Transaction& tx, const Txid& txid,
                                              const CoinSource& coins, uint64_t height, const Params& params,
                                              SignatureVerifier& verifier, SpendsChecked spends) {
  if (tx.inputs.empty()) return rule(K::UnexpectedCoinbase);
  // A lock time of 100 first passes at height 100.
  if (height < tx.lock_time) return rule(K::NotFinal);
  const InputScan scan = TW_TRY(check_spends(tx, txid, coins, height, params, verifier, spends));
  TW_TRY(check_unstake_shape(tx, scan));
  for (const TxOutput& o : tx.outputs)
    if (o.kind.is<OutputKind::Stake>() && o.amount < params.min_stake) return rule(K::StakeTooSmall);
  const auto out_total = output_total(tx);
  if (!out_total) return rule(K::OutputOverflow);
  // This comparison keeps the subtraction below from wrapping. Inputs of 100,000,000 and outputs
  // of 50,000,000 and 49,900,000 leave a fee of 100,000.
  if (scan.total < *out_total) return rule(K::Overspend);
  const uint64_t fee = scan.total - *out_total;
  // Only unstaking has a fee cap, worked out from the encoded size and the number of stake inputs.
  if (scan.stake_inputs > 0 && fee > stake::max_unstake_fee(tx::encoded_size(tx), scan.stake_inputs))
    return rule(K::UnstakeFeeTooHigh);
  if (spends == SpendsChecked::Before) return fee;
  // Deposit signatures come last, after the amount rules, so a transaction that fails those costs
  // no deposit verification.
  for (const TxOutput& o : tx.outputs) {
    const auto* s = o.kind.get<OutputKind::Stake>();
    if (s && !deposit_verifies(o, *s, params, verifier)) return rule(K::BadDepositSignature);
  }
  return fee;
}

}  // namespace validate
}  // namespace tallwick::consensus
