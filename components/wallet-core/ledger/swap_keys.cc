/*
 * Picks swap numbers and derives from each one a key, a secret and the hash lock that pays a swap.
 * A reservation first offers numbers that were handed out earlier and never locked. If none is
 * free, it takes the larger of the next numbers known to the database and to the safety state,
 * records the hand-out, then raises both counters. Key and secret depend on nothing but the key
 * set and the number, so a number used twice would repeat both.
 */
#include "components/wallet-core/ledger/swap_keys.h"

#include <sodium.h>

#include <algorithm>

#include "components/common/hash.h"
#include "components/wallet-core/keys/hd.h"
#include "components/wallet-core/store/chain_records.h"
#include "components/wallet-core/store/swap_records.h"

namespace tallwick::wallet_core::ledger {
namespace {

namespace tx = consensus::tx;

constexpr const char* kUsedBefore = "that swap number was used before; start the swap again for a new one";
constexpr const char* kOutOfRange = "the wallet's swap counter is out of range";

WalletError swap_refusal(const char* text) { return WalletError::with_text(WalletError::Kind::Swap, text); }

WalletResult<std::optional<Bytes>> meta_on(Db& db, std::string_view key) {
  return store::meta_value(db, key);
}

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes le64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return b;
}

Secret<64> seed_of(const KeySet& keys) { return Secret<64>(keys.seed); }

}  // namespace

// Reads the four little-endian bytes that le32 writes: {1, 1, 0, 0} gives 257. A value of any
// other length counts as absent, not as an error.
WalletResult<std::optional<uint32_t>> stored_swap_next(Db& db) {
  const std::optional<Bytes> v = TW_TRY(meta_on(db, "swap_next"));
  if (!v || v->size() != 4) return std::optional<uint32_t>();
  return std::optional<uint32_t>(uint32_t((*v)[0]) | uint32_t((*v)[1]) << 8 | uint32_t((*v)[2]) << 16 |
                                 uint32_t((*v)[3]) << 24);
}

WalletResult<void> set_swap_next(Db& db, uint32_t n) {
  // n has to lie below the limit, so the stored n + 1 can reach 2^20 but not pass it.
  if (n >= kSwapNumberLimit) return fail(swap_refusal("that swap number is out of range"));
  const std::optional<uint32_t> cur = TW_TRY(stored_swap_next(db));
  // Keeps the counter from falling: with 9 stored, using 7 leaves 9, while using 9 stores 10.
  if (cur && *cur > n) return {};
  return store::put_meta(db, "swap_next", le32(n + 1));
}

WalletResult<uint32_t> max_swap_note_counter(Db& db) {
  const std::optional<int64_t> top = TW_TRY(store::swaps::top_note_counter(db));
  const uint32_t next = TW_TRY(stored_swap_next(db)).value_or(0);
  uint64_t past_notes = 0;
  // Clamping before the + 1 keeps odd rows in range: a negative counter counts as 0, and a huge
  // one ends at UINT32_MAX, which the cap below cuts to 2^20. With notes up to 4 and swap_next at
  // 3, the result is 5.
  if (top) past_notes = std::clamp<int64_t>(*top, 0, int64_t{UINT32_MAX} - 1) + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(next, past_notes), kSwapNumberLimit));
}

WalletResult<void> raise_swap_next(Wallet& w, SwapSafety& safety, uint32_t n) {
  TW_TRY(set_swap_next(w.db(), n));
  return safety.raise_next(n);
}

WalletResult<uint32_t> next_swap_number(Wallet& w, SwapSafety& safety) {
  const uint32_t b = TW_TRY(max_swap_note_counter(w.db()));
  const uint32_t l = TW_TRY(safety.next_swap_number());
  // Held in 64 bits so that adding the gap below can't wrap.
  uint64_t c = std::max(b, l);
  const bool restored = TW_TRY(w.restored());
  const bool floor_set = TW_TRY(meta_on(w.db(), "swap_floor_set")).has_value();
  // Numbers that left no note can't be found again after a restore, hence one jump ahead;
  // swap_floor_set keeps later calls from jumping again.
  if (restored && !floor_set) {
    TW_TRY(w.put_meta("swap_floor_set", le64(1)));
    c = std::min<uint64_t>(c + kRestoreFloorGap, UINT32_MAX);
    if (c >= kSwapNumberLimit) return fail(WalletError::damaged(kOutOfRange));
    // Raising stores n + 1, so c - 1 brings a lower counter up to c itself and c stays free to
    // hand out. With notes 0 to 12 and nothing higher known, c is 13 + 100 = 113.
    TW_TRY(raise_swap_next(w, safety, static_cast<uint32_t>(c - 1)));
    return static_cast<uint32_t>(c);
  }
  if (c >= kSwapNumberLimit) return fail(WalletError::damaged(kOutOfRange));
  return static_cast<uint32_t>(c);
}

WalletResult<std::optional<Hash32>> known_swap_secret(Db& db, const Hash32& hash) {
  const std::optional<Bytes> v = TW_TRY(store::swaps::secret_of(db, hash));
  // A stored value that doesn't hash back to `hash` is treated as not known.
  if (!v || v->size() != 32 || common::hash::sha256(*v) != hash) return std::optional<Hash32>();
  Hash32 s;
  std::copy(v->begin(), v->end(), s.begin());
  return std::optional<Hash32>(s);
}

// A number is spent if any one of three traces exists: the safety state lists it as locked, its
// secret was revealed, or a recovery note carries it.
WalletResult<void> check_swap_number_unused(Wallet& w, SwapSafety& safety, uint32_t n) {
  if (TW_TRY(safety.swap_number_taken(n))) return fail(swap_refusal(kUsedBefore));
  if (TW_TRY(known_swap_secret(w.db(), swap_secret(w.keys(), n)))) return fail(swap_refusal(kUsedBefore));
  if (TW_TRY(store::swaps::note_with_counter(w.db(), n))) return fail(swap_refusal(kUsedBefore));
  return {};
}

WalletResult<uint32_t> reserve_swap_number(Wallet& w, SwapSafety& safety, const std::set<uint32_t>& in_use,
                                           uint64_t now) {
  std::vector<uint32_t> earlier = TW_TRY(safety.unlocked_swap_numbers());
  std::sort(earlier.begin(), earlier.end());
  for (uint32_t n : earlier) {
    // in_use holds numbers that a swap already has, though they haven't locked yet.
    if (in_use.contains(n)) continue;
    if (check_swap_number_unused(w, safety, n)) return n;
  }
  const uint32_t f = TW_TRY(next_swap_number(w, safety));
  // The hand-out comes first because the safety state may refuse it; a refusal then leaves
  // swap_next as it was.
  TW_TRY(safety.hand_out_swap_number(f, now));
  TW_TRY(raise_swap_next(w, safety, f));
  return f;
}

WalletResult<Key33> swap_public_key(const KeySet& keys, uint32_t n) {
  auto secret = store::wallet::derive_chain_key(keys, store::KeyChain::Swap, n);
  if (!secret) return fail(WalletError::from(secret.error()));
  auto pub = store::wallet::public_key_of(*secret);
  if (!pub) return fail(WalletError::from(pub.error()));
  return *pub;
}

Secret<32> swap_preimage(const KeySet& keys, uint32_t n) {
  return hd::swap_secret(seed_of(keys), keys.network, n);
}

// Returns the hash, which may be shown to the other side; swap_preimage returns the secret behind
// it.
Hash32 swap_secret(const KeySet& keys, uint32_t n) {
  const Secret<32> s = swap_preimage(keys, n);
  return common::hash::sha256(s.view());
}

Result<SpendPolicy, store::KeyError> build_hash_lock(const Hash32& hash, const Key33& claim_key,
                                                     const Key33& refund_key, uint32_t delay) {
  SpendPolicy p;
  p.hash = hash;
  p.claim = tx::single_key_condition(claim_key);
  p.timeout = delay;
  p.refund = tx::single_key_condition(refund_key);
  // Refuses a policy that fails the consensus check before anything can be paid into it.
  if (!tx::check_policy(p)) return fail(store::KeyError(store::KeyError::Kind::UnspendableHashLock));
  return p;
}

// Makes no check of amount, hash or wait, so it can also rebuild a lock from a recovered note; new
// payments go through own_swap_lock.
Result<SpendPolicy, store::KeyError> swap_lock_for_index(const KeySet& keys, uint32_t n,
                                                         const SwapLockTerms& terms) {
  auto secret = store::wallet::derive_chain_key(keys, store::KeyChain::Swap, n);
  if (!secret) return fail(secret.error());
  const Key33 refund = TW_TRY(store::wallet::public_key_of(*secret));
  return build_hash_lock(terms.hash, terms.their_key, refund, terms.timeout);
}

WalletResult<SpendPolicy> swap_lock(const KeySet& keys, uint32_t n, const SwapLockTerms& terms) {
  auto p = swap_lock_for_index(keys, n, terms);
  if (!p) return fail(WalletError::from(p.error()));
  return *p;
}

WalletResult<SpendPolicy> own_swap_lock(const KeySet& keys, uint32_t n, const SwapLockTerms& terms) {
  if (terms.amount >= swap_note::kAmountLimit) return fail(swap_refusal("that swap amount is too large"));
  // When the other side chose the secret, its hash can't be compared with ours, so the check
  // applies to our own secrets alone.
  if (!terms.secret_is_theirs && swap_secret(keys, n) != terms.hash)
    return fail(swap_refusal("that swap's hash is not this wallet's secret for it"));
  SpendPolicy lock = TW_TRY(swap_lock(keys, n, terms));
  // The policy check lets a zero wait through, so it is refused here.
  if (terms.timeout == 0) return fail(swap_refusal("a swap lock needs a refund wait"));
  return lock;
}

}  // namespace tallwick::wallet_core::ledger
