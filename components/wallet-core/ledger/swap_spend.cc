/*
 * Builds and sends the transactions of a swap's on-chain leg and the payment of an offer's posting
 * fee. Payments out of the wallet's own coins run through a SwapPayer in a fixed order: fund and
 * admit, which yields a safety hold, then sign, with the hold released if a later step fails.
 * Spends of a locked coin take another path: build_swap_spend looks up the coin, checks that a
 * claim or refund is due, and has build_lock_spend sign it, after which send_swap_spend submits
 * and records it. The Ledger classes at the end connect both paths to the wallet's ledger and
 * safety state.
 */
#include "components/wallet-core/ledger/swap_spend.h"

#include <secp256k1.h>

#include <algorithm>

#include "base/checked.h"
#include "components/common/hash.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"
#include "components/wallet-core/ledger/swap_watch.h"
#include "components/wallet-core/store/chain_records.h"
#include "components/wallet-core/store/signing_context.h"
#include "components/wallet-core/store/swap_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;
using consensus::HashLockData;
using consensus::KeySignature;
using consensus::OutputKind;
using store::KeyError;

// One text serves each way the lock can differ from the agreement: unknown block, missing payment,
// or wrong kind, lock or amount.
constexpr const char* kNotAsAgreed = "the other side's lock isn't on the chain as agreed; not claiming it";

WalletError swap_refusal(std::string text) {
  return WalletError::with_text(WalletError::Kind::Swap, std::move(text));
}

WalletError source_error(const chain_source::SourceError& e) { return WalletError::from(e); }

}  // namespace

// The question is about the next block, tip + 1, since that is the earliest one a new transaction
// can enter. With hash_lock_height 100, tip 99 passes and tip 98 doesn't. The UINT64_MAX test
// keeps tip + 1 from wrapping to 0.
bool hash_locks_checked(const Params& params, uint64_t tip) {
  return tip != UINT64_MAX && tip + 1 >= params.hash_lock_height;
}

Result<Transaction, KeyError> build_lock_spend(const OutPoint& coin, const TxOutput& coin_output,
                                               const SpendPolicy& policy, const Hash32& destination,
                                               uint64_t fee, const std::optional<Hash32>& secret,
                                               const store::SecretKey& key, const Params& params) {
  // A fee equal to the coin is refused too, so the output keeps at least 1 and the subtraction
  // below can't wrap: a coin of 5000 allows a fee of at most 4999.
  if (fee >= coin_output.amount) return fail(KeyError(KeyError::Kind::FeeTooLarge));
  // The lock commits to the whole policy, so a policy that hashes to another id could not open
  // this coin.
  if (tx::lock_id_v2(policy) != coin_output.lock) return fail(KeyError(KeyError::Kind::ConditionMismatch));
  if (secret && common::hash::sha256(*secret) != policy.hash)
    return fail(KeyError(KeyError::Kind::SecretMismatch));
  Transaction t;
  t.version = 3;
  t.inputs.push_back(consensus::TxInput{coin, {}});
  t.outputs.push_back(TxOutput{coin_output.amount - fee, destination, OutputKind{}});
  t.lock_time = 0;

  const Key33 pub = TW_TRY(store::wallet::public_key_of(key));
  // The presence of the secret picks the branch, and the signed path and the witness form below
  // make the same choice. All three must agree, or the signature would cover a different path from
  // the one being spent.
  const consensus::KeySet& branch = secret ? policy.claim : policy.refund;
  const auto at = std::find(branch.keys.begin(), branch.keys.end(), pub);
  if (at == branch.keys.end()) {
    KeyError e(KeyError::Kind::MissingSignatures);
    e.have = 0;
    e.need = branch.threshold;
    return fail(e);
  }
  const auto path = static_cast<uint8_t>(secret ? HashLockData::Path::Claim : HashLockData::Path::Refund);
  // The hash is taken while the input's witness is still empty; the signature goes into the
  // witness afterwards. It covers input 0, the coin's output and the path, so it must be made
  // again when the fee changes.
  const Hash32 h = tx::sighash_v3(tx::magic_u32(params.magic), tx::txid(t), 0, coin_output, path);
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_sign(store::signing_context(), &sig, h.data(), key.bytes.data(), nullptr, nullptr))
    return fail(KeyError(KeyError::Kind::InvalidSecretKey));
  KeySignature ks;
  // The index is the key's position within the chosen branch, not within the policy as a whole.
  ks.key_index = static_cast<uint8_t>(at - branch.keys.begin());
  secp256k1_ecdsa_signature_serialize_compact(store::signing_context(), ks.signature.data(), &sig);
  t.inputs[0].witness = secret ? tx::hash_lock_claim_witness(policy, *secret, {ks})
                               : tx::hash_lock_refund_witness(policy, {ks});
  return t;
}

// The order limits what a failure costs. Refusals that need no funds come first, then funding and
// admission, and the number is taken last before signing, so a payment that can't be funded
// doesn't use up its number. Once fund_and_admit has succeeded, each failing step must release the
// hold.
WalletResult<PreparedPayment> lock_swap_funds(Wallet& w, SwapSafety& safety, SwapPayer& payer, uint32_t n,
                                              const SwapLockTerms& terms, uint64_t amount) {
  if (amount == 0) return fail(WalletError::of(WalletError::Kind::ZeroAmount));
  if (amount >= swap_note::kAmountLimit) return fail(swap_refusal("that swap amount is too large"));
  const uint64_t tip = TW_TRY(w.tip());
  if (!hash_locks_checked(w.params(), tip)) return fail(swap_refusal(kNoHashLocksText));
  const SpendPolicy lock = TW_TRY(own_swap_lock(w.keys(), n, terms));
  TW_TRY(check_swap_number_unused(w, safety, n));
  const auto note = swap_note::seal_note(terms, Secret<64>(w.keys().seed), w.network(), n);
  if (!note) return fail(swap_refusal("the swap note doesn't fit a data output"));
  auto data = OutputKind::data(ByteView(note->data(), note->size()));
  if (!data) return fail(swap_refusal("the swap note doesn't fit a data output"));
  const Hash32 lock_id = tx::lock_id_v2(lock);
  // The lock is passed as an unknown recipient, unlike the fund in pay_offer_fee, so the safety
  // rules treat it as a new one.
  const uint64_t hold = TW_TRY(payer.fund_and_admit(amount, kLockPaymentExtraBytes, lock_id, false));
  if (auto r = safety.take_swap_number(n); !r) {
    payer.release(hold);
    return fail(std::move(r).error());
  }
  // TW_TRY returns from the lambda rather than from the function, so a failure in any of the three
  // steps reaches the single release below. The watch is stored before signing, so no signed
  // payment is returned for an unwatched lock.
  auto rest = [&]() -> WalletResult<PreparedPayment> {
    // Watched from the block after the tip: the payment can't be in an earlier one.
    TW_TRY(set_swap_next(w.db(), n));
    TW_TRY(upsert_swap_watch(w.db(), lock_id, tip + 1));
    return payer.sign(hold, lock_id, amount, TxOutput{0, Hash32{}, std::move(*data)});
  }();
  if (!rest) payer.release(hold);
  return rest;
}

// Confirms with the block itself that the coin is there as agreed before a claim reveals the
// secret. The block id comes from the wallet's own database; the source supplies just the votes
// and the block for that id.
WalletResult<void> check_their_lock_coin(Wallet& w, ChainSource& source, const OutPoint& coin,
                                         uint64_t height, const SpendPolicy& policy, uint64_t agreed) {
  const auto stored = TW_TRY(store::blocks::id_at(w.db(), height));
  if (!stored || stored->size() != 32) return fail(swap_refusal(kNotAsAgreed));
  consensus::BlockId id;
  std::copy(stored->begin(), stored->end(), id.begin());
  auto cancelled = source.block_votes(id);
  if (!cancelled) return fail(source_error(cancelled.error()));
  if (*cancelled) return fail(swap_refusal(kNotAsAgreed));
  auto block = source.block(id);
  if (!block) return fail(source_error(block.error()));
  if (!*block)
    return fail(WalletError::with_text(WalletError::Kind::Network, "the network did not return a block"));
  const consensus::Block& b = **block;
  // The id ties the header to the block asked for, and the merkle root ties the transactions to
  // that header. Without both, the outputs read below could belong to some other block.
  if (b.id() != id || consensus::block::merkle_root(b) != b.header.merkle_root)
    return fail(WalletError::with_text(WalletError::Kind::BadChainData, "block does not match its header"));
  for (const Transaction& t : b.transactions) {
    if (tx::txid(t) != coin.txid) continue;
    if (t.inputs.empty() || coin.index >= t.outputs.size()) break;
    const TxOutput& o = t.outputs[coin.index];
    // The amount must match exactly, so a lock that pays more than agreed is refused as well. Each
    // break leads to the refusal after the loop.
    if (!o.kind.is<OutputKind::Pay>() || o.lock != tx::lock_id_v2(policy) || o.amount != agreed) break;
    return {};
  }
  return fail(swap_refusal(kNotAsAgreed));
}

WalletResult<SwapSpend> build_swap_spend(Wallet& w, uint32_t n, const SpendPolicy& policy,
                                         const OutPoint& coin, const SwapSpendKind& kind,
                                         std::optional<uint64_t> agreed, std::optional<uint64_t> fee_rate,
                                         ChainSource& source) {
  // The given rate must lie in 1 to 1000, both ends included; without one the default of 2
  // applies.
  if (fee_rate && (*fee_rate < 1 || *fee_rate > kMaxSwapFeeRate))
    return fail(WalletError::of(WalletError::Kind::FeeRateRange));
  const uint64_t rate = fee_rate.value_or(kDefaultSwapFeeRate);
  const auto row = TW_TRY(store::swaps::spendable_coin(w.db(), coin));
  if (!row) return fail(swap_refusal("that swap coin hasn't been seen at a watched lock"));
  if (row->spent_height) return fail(swap_refusal("that swap coin is already spent"));
  common::codec::Reader reader(row->output);
  auto output = TxOutput::decode(reader);
  if (!output) return fail(WalletError::damaged(output.error().text()));
  // Bytes left over after the decoded output mean the stored row is damaged, even though the
  // output itself could be read.
  if (!reader.empty()) return fail(WalletError::damaged(common::codec::CodecError::trailing_bytes().text()));
  if (tx::lock_id_v2(policy) != output->lock)
    return fail(swap_refusal("that coin isn't at this swap's lock"));
  const uint64_t coin_height = static_cast<uint64_t>(std::max<int64_t>(row->height, 0));
  if (kind.secret) {
    if (!agreed) return fail(swap_refusal("a claim needs the agreed amount to check"));
    TW_TRY(check_their_lock_coin(w, source, coin, coin_height, policy, *agreed));
  } else {
    // A refund must fit the next block. For a coin at height 500 with a timeout of 100, ready is
    // 600: tip 599 passes, tip 598 is refused. Saturating sums keep huge values from wrapping to
    // an early height.
    const uint64_t ready = saturating::add(coin_height, uint64_t{policy.timeout});
    const uint64_t tip = TW_TRY(w.tip());
    if (saturating::add(tip, uint64_t{1}) < ready)
      return fail(swap_refusal("the refund can be made from block " + std::to_string(ready)));
  }
  auto key = store::wallet::derive_chain_key(w.keys(), store::KeyChain::Swap, n);
  if (!key) return fail(WalletError::from(key.error()));
  const Hash32 payout = TW_TRY(w.change_address());
  // A complete signed draft with a fee of 1 is built to measure the encoded size. At rate 2, a
  // draft of 300 bytes gives a fee of 600, and the spend is then built and signed again with it.
  auto first = build_lock_spend(coin, *output, policy, payout, 1, kind.secret, *key, w.params());
  if (!first) return fail(WalletError::from(first.error()));
  // A product too large for 64 bits becomes the maximum, which build_lock_spend refuses as a fee
  // no smaller than the coin.
  const uint64_t fee = saturating::mul(tx::encoded_size(*first), rate);
  auto t = build_lock_spend(coin, *output, policy, payout, fee, kind.secret, *key, w.params());
  if (!t) return fail(WalletError::from(t.error()));
  SwapSpend s;
  s.payout = t->outputs[0].amount;
  s.tx = std::move(*t);
  s.fee = fee;
  s.claim = kind.secret.has_value();
  return s;
}

// The history entry is written after the source has accepted the transaction, so a refused spend
// leaves no entry.
WalletResult<Hash32> send_swap_spend(const SwapSpend& spend, ChainSource& source, SwapHistory& history) {
  auto id = source.submit_tx(spend.tx);
  if (!id) return fail(source_error(id.error()));
  TW_TRY(history.record_sent(*id, spend.tx, spend.payout, spend.fee, "swap"));
  return *id;
}

// The two outputs may come in either order, but amounts aren't added up: with least at 1000, two
// outputs of 500 don't count.
bool pays_offer_fee(const Transaction& t, const Hash32& destination, const Hash32& fee_id, uint64_t least) {
  bool paid = false, noted = false;
  for (const TxOutput& o : t.outputs) {
    if (o.lock == destination && o.kind.is<OutputKind::Pay>() && o.amount >= least) paid = true;
    if (const auto* d = o.kind.get<OutputKind::Data>();
        d && d->payload().size() == 32 && std::equal(fee_id.begin(), fee_id.end(), d->payload().begin()))
      noted = true;
  }
  return paid && noted;
}

WalletResult<PreparedPayment> pay_offer_fee(Wallet& w, SwapPayer& payer, const Hash32& note, uint64_t fee) {
  if (fee == 0) return fail(WalletError::of(WalletError::Kind::ZeroAmount));
  // Every offer needs a TLWK hash lock, so none is posted where the chain wouldn't check it.
  if (!hash_locks_checked(w.params(), TW_TRY(w.tip()))) return fail(swap_refusal(kNoHashLocksText));
  auto data = OutputKind::data(ByteView(note.data(), note.size()));
  const Hash32 to = w.params().dev_fund_lock_id;
  // The fund's lock is the network's own: no large-payment check for it.
  const uint64_t hold = TW_TRY(payer.fund_and_admit(fee, kOfferFeeExtraBytes, to, true));
  auto t = payer.sign(hold, to, fee, TxOutput{0, Hash32{}, std::move(*data)});
  if (!t) payer.release(hold);
  return t;
}

// Funding comes first because its fee is part of what the safety rules must admit. An old funding
// is dropped at the start and the new one kept after admission, so a failure here leaves nothing
// for sign to use.
WalletResult<uint64_t> LedgerSwapPayer::fund_and_admit(uint64_t amount, uint64_t extra_bytes,
                                                       const Hash32& to, bool known) {
  funded_.reset();
  Funding f = TW_TRY(ledger_.fund_transaction(amount, extra_bytes, options_));
  const uint64_t chain_time = TW_TRY(safety_.chain_time());
  const uint64_t last_day = TW_TRY(ledger_.sent_last_day(chain_time));
  // A sum that overflows counts as the largest amount, so it can't slip under a limit as a small
  // wrapped number.
  const uint64_t out = checked::add(amount, f.fee).value_or(UINT64_MAX);
  const uint64_t hold = TW_TRY(safety_.admit_send({out, to, known, unix_now(), last_day}));
  funded_ = std::move(f);
  return hold;
}

WalletResult<PreparedPayment> LedgerSwapPayer::sign(uint64_t hold, const Hash32& to, uint64_t amount,
                                                    const TxOutput& extra) {
  if (!funded_) return fail(WalletError::damaged("a swap payment was signed before it was funded"));
  // The funding is used up before signing starts, so a second sign, even after a failed one, needs
  // a new fund_and_admit.
  Funding f = std::move(*funded_);
  funded_.reset();
  auto p =
      ledger_.sign_own_payment(to, amount, std::move(f.coins), f.fee, f.change, {extra}, hold, std::nullopt);
  if (p) p->chosen_coins = options_.chosen.size();
  return p;
}

void LedgerSwapPayer::release(uint64_t hold) { (void)safety_.release_spend(hold, std::nullopt); }

WalletResult<void> LedgerSwapHistory::record_sent(const Hash32& txid, const Transaction& t, uint64_t payout,
                                                  uint64_t fee, const std::string& label) {
  Ledger::SentRecord r;
  // Payout plus fee is the value of the spent coin: a payout of 4500 and a fee of 500 are recorded
  // as 5000 sent and 4500 received.
  r.sent = saturating::add(payout, fee);
  r.received = payout;
  r.fee = fee;
  r.label = label;
  return ledger_.record_sent_transaction(txid, t, r);
}

}  // namespace tallwick::wallet_core::ledger
